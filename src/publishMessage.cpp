/*
 * Builds each message by appending to a string: keys are literals, integers go through appendInt
 * or appendUnsigned, and free text goes through publishAppendJsonString. A block's values are
 * copied as text once publishIsJsonNumber accepts them, never parsed and printed again, so no
 * digit changes. No function keeps state between calls, so threads may encode at once if each has
 * its own output.
 */
#include "publishMessage.hpp"

#include "errorOutput.hpp"
#include "recordLayout.hpp"

#include <charconv>
#include <cstring>

namespace {

// The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of room
// and its error is not checked.
void appendInt(std::string& out, std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Kept apart from appendInt because a count above the int64 maximum would come out negative there.
void appendUnsigned(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The values of a result line from its field first on, as a JSON array: the fields are separated
// by commas, with spaces around them in the power and average lines.
void appendValues(std::string& out, std::string_view line, int first) {
    // A line feed left on would cling to the last value, which would then fail the number test and
    // become null.
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    out += '[';
    int field = 0;
    bool any = false;
    // The test is <= so that an empty last field still counts: "1," gives [1,null] and an empty
    // line gives [null]. After the last field, at is line.size() + 1, which ends the loop.
    for (std::size_t at = 0; at <= line.size(); ++field) {
        std::size_t end = line.find(',', at);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        std::string_view value = line.substr(at, end - at);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        while (!value.empty() && value.back() == ' ') {
            value.remove_suffix(1);
        }
        at = end + 1;
        // at has already moved on, so skipping cannot stall. With first = 1, "12,0.5,0.7" gives
        // [0.5,0.7].
        if (field < first) {
            continue;
        }
        if (any) {
            out += ',';
        }
        any = true;
        if (publishIsJsonNumber(value)) {
            out += value;
        } else {
            out += "null";
        }
    }
    out += ']';
}

} // namespace

std::string_view publishTopicName(PublishTopic topic) {
    switch (topic) {
    case PublishTopic::samples:
        return "samples";
    case PublishTopic::block:
        return "block";
    case PublishTopic::marker:
        return "marker";
    case PublishTopic::event:
        return "event";
    }
    // Reached only by a value outside the enumerators.
    return "event";
}

// Appends without clearing, so successive records build up one batch; emptying values is the
// caller's job.
void publishDecodeRecord(const unsigned char* record, std::vector<std::int32_t>& values) {
    for (int captor = 1; captor <= captorCount; ++captor) {
        values.push_back(decodeCaptor(record, captor));
    }
}

// count is in records, not values: the frame that follows holds count * captorCount integers.
std::string publishSamplesHeader(std::int64_t run, std::uint64_t first, std::uint64_t count,
                                 int rate) {
    std::string out = "{\"run\": ";
    appendInt(out, run);
    out += ", \"first\": ";
    appendUnsigned(out, first);
    out += ", \"count\": ";
    appendUnsigned(out, count);
    out += ", \"captors\": ";
    appendInt(out, captorCount);
    out += ", \"rate\": ";
    appendInt(out, rate);
    out += '}';
    return out;
}

void publishSamplesFrame(std::span<const std::int32_t> values, std::string& out) {
    // Sized before data() is taken, since growing may move the buffer.
    out.resize(values.size() * 4);
    char* to = out.data();
    for (const std::int32_t value : values) {
        // Shifting an unsigned copy gives the same bytes on any host: -2 becomes 0xfffffffe, sent
        // as fe ff ff ff.
        const auto bits = static_cast<std::uint32_t>(value);
        *to++ = static_cast<char>(bits & 0xff);
        *to++ = static_cast<char>((bits >> 8) & 0xff);
        *to++ = static_cast<char>((bits >> 16) & 0xff);
        *to++ = static_cast<char>(bits >> 24);
    }
}

// The power line comes before the average line in the parameters but after it in the JSON; both
// are string_views, so swapped arguments would still compile.
std::string publishBlockMessage(std::int64_t line, std::int64_t run, int block,
                                std::int64_t firstMillis, std::int64_t lastMillis,
                                std::string_view powerLine, std::string_view averageLine,
                                std::string_view bandLine) {
    std::string out = "{\"line\": ";
    appendInt(out, line);
    out += ", \"run\": ";
    appendInt(out, run);
    out += ", \"block\": ";
    appendInt(out, block);
    out += ", \"first\": ";
    appendInt(out, firstMillis);
    out += ", \"last\": ";
    appendInt(out, lastMillis);
    out += ", \"mean\": ";
    appendValues(out, averageLine, 0);
    out += ", \"power\": ";
    appendValues(out, powerLine, 0);
    // Without a band line the key is left out, rather than given an empty array.
    if (!bandLine.empty()) {
        out += ", \"band\": ";
        appendValues(out, bandLine, 1); // after its line number
    }
    out += '}';
    return out;
}

std::string publishMarkerMessage(std::int64_t run, std::uint64_t sample, std::string_view text) {
    std::string out = "{\"run\": ";
    appendInt(out, run);
    out += ", \"sample\": ";
    appendUnsigned(out, sample);
    out += ", \"text\": ";
    publishAppendJsonString(out, text);
    out += '}';
    return out;
}

// Field names are not checked for repeats, so a caller must not pass "run" or "kind".
std::string publishEventMessage(std::int64_t run, std::string_view kind,
                                std::span<const PublishField> fields) {
    std::string out = "{\"run\": ";
    appendInt(out, run);
    out += ", \"kind\": ";
    publishAppendJsonString(out, kind);
    for (const PublishField& field : fields) {
        out += ", ";
        publishAppendJsonString(out, field.name);
        out += ": ";
        appendInt(out, field.value);
    }
    out += '}';
    return out;
}

void publishAppendJsonString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        // Unsigned, because a byte such as 0xc3 could be negative as a plain char and pass for a
        // control character.
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
            ++at;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
            ++at;
        } else if (const std::size_t length = utf8SequenceLength(text.substr(at)); length > 0) {
            out.append(text.substr(at, length));
            at += length;
        } else {
            // Only one byte is skipped, so a valid character right after a bad byte is kept.
            out += "\\ufffd";
            ++at;
        }
    }
    out += '"';
}

// Walks sign, integer part, fraction and exponent in turn; digit answers false past the end, so
// truncated text such as "-" or "1." is refused.
bool publishIsJsonNumber(std::string_view text) {
    std::size_t at = 0;
    const auto digit = [&](std::size_t i) {
        return i < text.size() && text[i] >= '0' && text[i] <= '9';
    };
    if (at < text.size() && text[at] == '-') {
        ++at;
    }
    if (!digit(at)) {
        return false;
    }
    // A leading zero stands alone: "0.5" goes on to its fraction, while "01" stops at the 1 and
    // fails the final test.
    if (text[at] == '0') {
        ++at;
    } else {
        while (digit(at)) {
            ++at;
        }
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digit(at)) {
            return false;
        }
        while (digit(at)) {
            ++at;
        }
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            ++at;
        }
        if (!digit(at)) {
            return false;
        }
        while (digit(at)) {
            ++at;
        }
    }
    return at == text.size();
}
