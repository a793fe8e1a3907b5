// The messages captorpipe publishes, as bytes: each a topic frame, a JSON object and, for the
// samples, a frame of little-endian int32. Encoding only; the socket is publisher's.
//
// Numbers are exact: integers as integers, and a block's values as the very text of its result
// lines (the "%f" digits), so that a subscriber reads what the files hold to the last digit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// The version of the message format the README documents.
inline constexpr int publishFormatVersion = 1;

enum class PublishTopic { samples, block, marker, event };
inline constexpr int publishTopicCount = 4;
/// "samples", "block", "marker", "event": the first frame of each message.
std::string_view publishTopicName(PublishTopic topic);

/// Acquisition's samples since the last message: each record's captors, captor 1 first.
struct PublishBatch {
    std::vector<std::int32_t> values;
    /// The run (UTC milliseconds of its first record; 0 until it came) and the index in the run
    /// of the next sample to send.
    std::int64_t run = 0;
    std::uint64_t next = 0;
    /// The events among them, each before the sample it names, in order.
    std::vector<std::pair<std::uint64_t, std::string>> events;
};

/// Appends a record's captors to values, as the recording holds them.
void publishDecodeRecord(const unsigned char* record, std::vector<std::int32_t>& values);

/// {"run": RUN, "first": K, "count": N, "captors": 8, "rate": RATE}
std::string publishSamplesHeader(std::int64_t run, std::uint64_t first, std::uint64_t count,
                                 int rate);
/// The values as little-endian int32, in their order, into out (replaced).
void publishSamplesFrame(std::span<const std::int32_t> values, std::string& out);

/// A block's message from the text of its result lines, each as its file holds it (its line feed
/// optional): the power and average lines' values, and the band power line's after its line
/// number when bandLine is not empty. {"line": L, "run": RUN, "block": B, "first": MS, "last": MS,
/// "mean": [...], "power": [...], "band": [...]}. A value that is no JSON number (which "%f"
/// writes only for an infinity or a NaN) is null.
std::string publishBlockMessage(std::int64_t line, std::int64_t run, int block,
                                std::int64_t firstMillis, std::int64_t lastMillis,
                                std::string_view powerLine, std::string_view averageLine,
                                std::string_view bandLine);

/// {"run": RUN, "sample": K, "text": TEXT}, TEXT as a JSON string: its bytes that are not
/// well-formed UTF-8 each as U+FFFD.
std::string publishMarkerMessage(std::int64_t run, std::uint64_t sample, std::string_view text);

/// {"run": RUN, "kind": KIND, then the fields given, each an integer}.
struct PublishField {
    std::string_view name;
    std::int64_t value;
};
std::string publishEventMessage(std::int64_t run, std::string_view kind,
                                std::span<const PublishField> fields = {});

/// Appends text as a JSON string, quotes included.
void publishAppendJsonString(std::string& out, std::string_view text);
/// Whether text is a number as JSON writes one.
bool publishIsJsonNumber(std::string_view text);
