/*
 * Checks decodeCaptor and encodeCaptor on records built by hand. Captors are numbered from 1, and
 * those before the last hold three bytes, high byte first, starting at index 3k+1. The last has
 * room for its high byte only, so it can represent only multiples of 65536 and is tested apart.
 */
#include "recordLayout.hpp"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <utility>

namespace {

TEST(RecordLayout, DecodesBigEndianTwosComplementSamples) {
    struct Case {
        int b1, b2, b3;
        std::int32_t value;
    };
    // The top bit of the first byte gives the sign: 0x80 0x80 0x80 is 8421504 - 16777216 =
    // -8355712, while 0x00 0x80 0x00 stays positive.
    const Case cases[] = {
        {0x12, 0x34, 0x56, 1193046}, {0x00, 0x00, 0x01, 1},        {0x00, 0x00, 0x80, 128},
        {0x00, 0x80, 0x00, 32768},   {0x80, 0x00, 0x00, -8388608}, {0x7F, 0xFF, 0xFF, 8388607},
        {0xFF, 0xFF, 0xFF, -1},      {0x80, 0x80, 0x80, -8355712},
    };
    for (const Case& c : cases) {
        // Stops before captorCount, whose second and third bytes would fall outside the record.
        for (int captor = 1; captor < captorCount; ++captor) {
            unsigned char rec[rawRecordSize] = {};
            rec[3 * captor + 1] = static_cast<unsigned char>(c.b1);
            rec[3 * captor + 2] = static_cast<unsigned char>(c.b2);
            rec[3 * captor + 3] = static_cast<unsigned char>(c.b3);
            EXPECT_EQ(decodeCaptor(rec, captor), c.value) << "captor " << captor;
            unsigned char back[rawRecordSize] = {};
            encodeCaptor(back, captor, c.value);
            EXPECT_EQ(decodeCaptor(back, captor), c.value);
        }
    }
}

TEST(RecordLayout, TheLastCaptorIsItsHighByteTimes65536) {
    const std::pair<int, std::int32_t> cases[] = {
        {0x00, 0}, {0x01, 65536}, {0x7F, 127 * 65536}, {0x80, -8388608}, {0xFF, -65536}};
    for (auto [byte, value] : cases) {
        unsigned char rec[rawRecordSize] = {};
        // Every other byte is 0xFF, so a decoder that also read a neighbouring byte would show it
        // in the value.
        std::fill(rec, rec + rawRecordSize, 0xFF);
        rec[rawRecordSize - 1] = static_cast<unsigned char>(byte);
        EXPECT_EQ(decodeCaptor(rec, captorCount), value);
        unsigned char back[rawRecordSize] = {};
        encodeCaptor(back, captorCount, value);
        EXPECT_EQ(back[rawRecordSize - 1], byte);
    }
}

// A record whose bytes all differ: each captor reads its own three bytes, captor k from byte
// 3k+1, and the last one its high byte alone, the last byte of the record.
TEST(RecordLayout, EachCaptorReadsItsOwnBytes) {
    unsigned char rec[rawRecordSize];
    for (std::size_t i = 0; i < rawRecordSize; ++i) {
        rec[i] = static_cast<unsigned char>(i + 1);
    }
    for (int captor = 1; captor <= captorCount; ++captor) {
        const int at = 3 * captor + 1;
        // For captor 1, at is 4 and the bytes there are 5, 6 and 7, which gives 329223.
        std::int32_t expected = (at + 1) << 16;
        if (captor < captorCount) {
            expected |= (at + 2) << 8 | (at + 3);
        }
        EXPECT_EQ(decodeCaptor(rec, captor), expected) << "captor " << captor;
    }
    EXPECT_EQ(captorOffset(captorCount) + 1, rawRecordSize);
}

} // namespace
