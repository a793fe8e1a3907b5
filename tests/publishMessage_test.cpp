/*
 * Checks the text and bytes that the publish functions build, by calling them directly and
 * comparing with literals. Raw records are decoded into a vector of integers, which then becomes
 * one binary samples frame; headers, events, blocks and markers are compared as whole JSON
 * strings, so spacing and field order count too. The tests share no state.
 */
#include "publishMessage.hpp"

#include "testUtil.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(PublishMessage, SamplesFrameIsLittleEndianInt32SampleBySampleCaptorOneFirst) {
    // Two records as the stream carries them, with the extremes a captor can hold.
    const std::string records =
        testUtil::record({1, -1, 0x123456, -8388608, 8388607, 256, -2, 127 * 65536}) +
        testUtil::record({-5, 7, 0, 0, 0, 0, 0, -128 * 65536});
    std::vector<std::int32_t> values;
    // Each decode appends its eight values, so after two records the vector holds 16, record after
    // record.
    for (std::size_t at = 0; at < records.size(); at += rawRecordSize) {
        publishDecodeRecord(reinterpret_cast<const unsigned char*>(records.data() + at), values);
    }
    const std::vector<std::int32_t> expected = {
        1,  -1, 0x123456, -8388608, 8388607, 256, -2, 127 * 65536,
        -5, 7,  0,        0,        0,       0,   0,  -128 * 65536};
    ASSERT_EQ(values, expected);
    // The old content must be replaced, not appended to: the size check below would otherwise see
    // 80 bytes instead of 64.
    std::string frame = "left from before";
    publishSamplesFrame(values, frame);
    // An assertion that stops the test, since the reads below index up to byte 63.
    ASSERT_EQ(frame.size(), 16u * 4);
    // Where char is signed, 0xff would read as -1 and never equal the literal, hence the cast.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(frame[i]); };
    // 1, then -1, then 0x123456, each least significant byte first.
    EXPECT_EQ(byte(0), 0x01);
    EXPECT_EQ(byte(3), 0x00);
    for (std::size_t i = 4; i < 8; ++i) {
        EXPECT_EQ(byte(i), 0xff);
    }
    EXPECT_EQ(byte(8), 0x56);
    EXPECT_EQ(byte(9), 0x34);
    EXPECT_EQ(byte(10), 0x12);
    EXPECT_EQ(byte(11), 0x00);
    // -8388608 is 0xff800000; captor 8 of the second record, -128 * 65536, 0xff800000 too.
    EXPECT_EQ(std::string(frame, 12, 4), std::string("\x00\x00\x80\xff", 4));
    // Value 15 starts at byte 15 * 4 = 60.
    EXPECT_EQ(std::string(frame, 60, 4), std::string("\x00\x00\x80\xff", 4));
    // The second record starts at sample 1's place: captor 1 of it is -5.
    EXPECT_EQ(std::string(frame, 32, 4), std::string("\xfb\xff\xff\xff", 4));
}

TEST(PublishMessage, HeadersHoldTheirIntegersExactly) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through one would print
    // ...992.
    EXPECT_EQ(
        publishSamplesHeader(1766412000123, 9007199254740993ull, 10, 250),
        R"({"run": 1766412000123, "first": 9007199254740993, "count": 10, "captors": 8, "rate": 250})");
    const PublishField fields[] = {{"sample", 749}, {"bytes", 23}, {"suspect", -1}};
    EXPECT_EQ(
        publishEventMessage(1766412000123, "resync", fields),
        R"({"run": 1766412000123, "kind": "resync", "sample": 749, "bytes": 23, "suspect": -1})");
    // Without fields the object closes right after the kind, with no trailing comma.
    EXPECT_EQ(publishEventMessage(0, "end"), R"({"run": 0, "kind": "end"})");
}

TEST(PublishMessage, BlockHoldsItsLinesDigitsAsTheFilesDo) {
    const std::string power =
        "250.500000 , 2.000000 , 0.000000 , -1.000000 , 0.000000 , 0.000000 , 0.000000 , "
        "1234567890123456789.123456\n";
    const std::string average = "1.5 , -0.000000 , 3 , 4 , 5 , 6 , 7 , 8\n";
    // The leading 17 is the line number and stays out of the band array; nan and -inf have no JSON
    // form and become null.
    const std::string band = "17,2499582063.423320,104.771154,nan,-inf,0.000001\n";
    // The power line is passed before the average line, though the message puts the mean first.
    // Digits are copied as text: the 19-digit power would lose its tail as a double.
    EXPECT_EQ(publishBlockMessage(17, 1766412000123, 3, 1766412004123, 1766412006119, power,
                                  average, band),
              R"({"line": 17, "run": 1766412000123, "block": 3, "first": 1766412004123, )"
              R"("last": 1766412006119, "mean": [1.5,-0.000000,3,4,5,6,7,8], )"
              R"("power": [250.500000,2.000000,0.000000,-1.000000,0.000000,0.000000,0.000000,)"
              R"(1234567890123456789.123456], )"
              R"("band": [2499582063.423320,104.771154,null,null,0.000001]})");
    // No band power line, no band field; a line without its line feed reads the same.
    EXPECT_EQ(publishBlockMessage(1, 2, 3, 4, 5, "1 , 2", "3 , 4", ""),
              R"({"line": 1, "run": 2, "block": 3, "first": 4, "last": 5, "mean": [3,4], )"
              R"("power": [1,2]})");
}

TEST(PublishMessage, MarkerTextIsAJsonStringWhateverItsBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"eyes closed", R"("eyes closed")"},
        {"say \"go\" \\ now", R"("say \"go\" \\ now")"},
        {std::string("a\tb\nc\x01\x7f", 7), R"("a\u0009b\u000ac\u0001\u007f")"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // Not UTF-8: a lone continuation byte, an overlong slash, a surrogate, a cut sequence.
        {"a\x80z", R"("a\ufffdz")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const auto& [text, json] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(publishMarkerMessage(5, 1000, text),
                  R"({"run": 5, "sample": 1000, "text": )" + json + "}");
    }
}

TEST(PublishMessage, JsonNumbers) {
    for (const char* number : {"0", "-0", "250.500000", "-0.000000", "1e5", "2.5E-3", "10"}) {
        EXPECT_TRUE(publishIsJsonNumber(number)) << number;
    }
    // Several of these, such as nan, 0x10, +1 and a leading space, are accepted by strtod, so
    // parsing successfully is not enough to be JSON.
    for (const char* none : {"", "-", "nan", "-nan", "inf", "-inf", "01", "1.", ".5", "+1", "1e",
                             "0x10", "1 ", " 1"}) {
        EXPECT_FALSE(publishIsJsonNumber(none)) << none;
    }
}

} // namespace
