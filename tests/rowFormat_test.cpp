/*
 * Checks formatted rows against text built independently with to_chars, byte for byte. A pool of
 * captor values is packed seven to a record, with captor 8 derived from the first of them, and
 * encoded; the row written from those bytes must equal the timestamp and the decoded values joined
 * by commas.
 */
#include "rowFormat.hpp"

#include "recordLayout.hpp"

#include <charconv>
#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The row of every 24-bit captor value near a change of digit count, and of a stretch of small
// ones, is what to_chars writes; so is the timestamp, of either sign.
TEST(RowFormat, RowsAreWrittenAsToCharsWritesThem) {
    std::vector<std::int32_t> values;
    for (std::int32_t power = 1; power <= 10000000; power *= 10) {
        for (std::int32_t near : {power - 1, power, power + 1}) {
            values.push_back(near);
            values.push_back(-near);
        }
    }
    for (std::int32_t v = -70000; v <= 70000; v += 7) {
        values.push_back(v);
    }
    values.insert(values.end(), {0, 8388607, -8388608, 8388606, -8388607});
    // The stamps are cycled through one format object, so neighbouring rows differ in sign and
    // length, up to the 20 characters of INT64_MIN.
    const std::int64_t stamps[] = {1766412000123, -1, 0, 7, -2147483648LL, INT64_MIN, INT64_MAX};
    RowFormat format = rowFormatFromSettings();
    auto number = [](std::int64_t n) {
        char text[maxNumberText];
        return std::string(text, std::to_chars(text, text + sizeof text, n).ptr);
    };
    std::size_t stampAt = 0;
    for (std::size_t i = 0; i < values.size(); i += 7) {
        std::int32_t row[8] = {};
        for (int captor = 1; captor <= 7; ++captor) {
            // The modulo fills the last row: with 20054 values it starts at 20048, and captor 7
            // wraps to values[0].
            row[captor - 1] = values[(i + static_cast<std::size_t>(captor) - 1) % values.size()];
        }
        // The remainder lies within -127 to 127, so the product fits 24 bits with its low two
        // bytes zero.
        row[7] = (values[i] % 128) * 65536; // captor 8: its high byte only
        unsigned char bytes[rawRecordSize + 2] = {};
        for (int captor = 1; captor <= 8; ++captor) {
            encodeCaptor(bytes, captor, row[captor - 1]);
        }
        const std::int64_t stamp = stamps[stampAt++ % std::size(stamps)];
        std::string expected = number(stamp);
        for (int captor = 1; captor <= 8; ++captor) {
            // Decoded from the bytes rather than taken from row, since pool values near 10000000
            // exceed the 24-bit maximum of 8388607 and cannot survive encoding.
            expected += ',' + number(decodeCaptor(bytes, captor));
        }
        expected += '\n';
        char out[maxRowSize];
        const char* end = formatRow(format, out, stamp, bytes);
        ASSERT_EQ(std::string(static_cast<const char*>(out), end), expected) << "row " << i;
    }
}

} // namespace
