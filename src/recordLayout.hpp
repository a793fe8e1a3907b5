// The raw record: how many captors it carries, where each one's sample sits, and where a sync
// marker may stand in it. Every size and offset of a record, a row and a result line follows from
// the constants here; whatever cannot follow is a static_assert that names what it assumes.
//
// A record is rawRecordSize bytes, numbered from 0, with no separator between records:
//
//   byte     0  1  2  3 |  4  5  6 |  7  8  9 | 10 11 12 | ... | 22 23 24 | 25
//   holds    no captor  | captor 1 | captor 2 | captor 3 | ... | captor 7 | captor 8, high byte
//
// Captor k (1 to captorCount) starts at byte 3k+1: sampleWidth bytes, most significant first, a
// 24-bit two's complement number. The last captor's sample would run two bytes past the record:
// only its high byte is there, so its value is that byte (signed) times 65536.
//
// A sync marker, 17 '#' and a line feed, may stand where a record would begin; the record follows
// it. One that starts anywhere else within a record shows as a '#' at one of markerProbes.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

/// The captors of a record, numbered 1 to captorCount.
inline constexpr int captorCount = 8;

/// The bytes of one captor's sample.
inline constexpr int sampleWidth = 3;
/// The bits of a sample: a captor value lies in [-2^(sampleBits-1), 2^(sampleBits-1)).
inline constexpr int sampleBits = 8 * sampleWidth;
/// The bytes at the start of a record that carry no captor data.
inline constexpr std::size_t recordHeaderSize = 4;
/// The bytes of the last captor's sample that are in the record: its high byte.
inline constexpr int lastCaptorBytes = 1;

/// Where captor's sample starts in a record.
constexpr std::size_t captorOffset(int captor) {
    return recordHeaderSize + static_cast<std::size_t>(sampleWidth * (captor - 1));
}

/// The bytes of captor's sample that the record holds.
constexpr int captorBytes(int captor) {
    return captor == captorCount ? lastCaptorBytes : sampleWidth;
}

/// A record ends with the last captor's bytes.
inline constexpr std::size_t rawRecordSize = captorOffset(captorCount) + lastCaptorBytes;

static_assert(captorCount >= 1);
static_assert(captorOffset(1) == 3 * 1 + 1 && captorOffset(captorCount) == 3 * captorCount + 1,
              "captor k starts at byte 3k+1, as the table above draws it");
static_assert(captorCount != 8 || rawRecordSize == 26, "eight captors make a 26-byte record");

/// The widest text of a captor value, "-8388608", and of a 64-bit number, "-9223372036854775808".
constexpr std::size_t decimalWidth(std::uint64_t magnitude, bool negative) {
    std::size_t width = negative ? 2 : 1;
    for (; magnitude >= 10; magnitude /= 10) {
        ++width;
    }
    return width;
}
inline constexpr std::size_t maxCaptorText =
    decimalWidth(std::uint64_t{1} << (sampleBits - 1), true);
inline constexpr std::size_t maxStampText = decimalWidth(std::uint64_t{1} << 63, true);
static_assert(maxCaptorText == 8 && maxStampText == 20);

/// May stand where a record would begin; the record then follows it.
inline constexpr std::size_t syncMarkerSigns = 17;
inline constexpr std::string_view syncMarker = "#################\n";
static_assert(syncMarker.size() == syncMarkerSigns + 1 &&
                  syncMarker.find_first_not_of('#') == syncMarkerSigns,
              "a marker is its number signs and a line feed");
static_assert(syncMarker.size() <= rawRecordSize,
              "a marker is recognised in the bytes of one record");

/// The bytes of a record at which every sync marker that starts inside it, at offset 1 to
/// rawRecordSize - 1, has one of its number signs: a record with '#' at none of them holds the
/// start of no marker.
inline constexpr std::size_t markerProbeCount =
    (rawRecordSize - 1 + syncMarkerSigns - 1) / syncMarkerSigns;
inline constexpr std::array<std::size_t, markerProbeCount> markerProbes = [] {
    std::array<std::size_t, markerProbeCount> probes{};
    for (std::size_t i = 0; i < markerProbeCount; ++i) {
        probes[i] = std::min(syncMarkerSigns * (i + 1), rawRecordSize - 1);
    }
    return probes;
}();

/// Whether every start from 1 to rawRecordSize - 1 covers a probe with its number signs.
constexpr bool markerProbesCoverEveryStart() {
    for (std::size_t start = 1; start < rawRecordSize; ++start) {
        bool covered = false;
        for (std::size_t probe : markerProbes) {
            covered = covered || (probe >= start && probe < start + syncMarkerSigns);
        }
        if (!covered) {
            return false;
        }
    }
    return true;
}
static_assert(markerProbesCoverEveryStart());
static_assert(captorCount != 8 ||
                  (markerProbeCount == 2 && markerProbes[0] == 17 && markerProbes[1] == 25),
              "eight captors: a marker inside a record has a sign at byte 17 or byte 25");

/// Captor 1..captorCount of a record, as a big-endian 24-bit two's complement number. The last
/// captor has only its high byte in the record; the rest reads as zero.
inline std::int32_t decodeCaptor(const unsigned char* record, int captor) {
    static_assert(sampleWidth == 3 && lastCaptorBytes == 1, "the decoding reads these bytes");
    static_assert(recordHeaderSize >= 1, "a byte of the record comes before every sample");
    const unsigned char* sample = record + captorOffset(captor);
    if (captor == captorCount) {
        return static_cast<std::int32_t>(static_cast<signed char>(sample[0])) * 65536;
    }
    // The byte before the sample and its three, in one load: that byte is shifted out, and the
    // shift back extends the sign from bit 23.
    std::uint32_t word = 0;
    std::memcpy(&word, sample - 1, sizeof word);
    if constexpr (std::endian::native == std::endian::little) {
        word = __builtin_bswap32(word);
    }
    return static_cast<std::int32_t>(word << 8) >> 8;
}

/// The inverse; for the last captor only value's high byte is stored.
inline void encodeCaptor(unsigned char* record, int captor, std::int32_t value) {
    static_assert(sampleWidth == 3 && lastCaptorBytes == 1, "the encoding writes these bytes");
    auto bits = static_cast<std::uint32_t>(value);
    unsigned char* sample = record + captorOffset(captor);
    sample[0] = static_cast<unsigned char>(bits >> 16);
    if (captor < captorCount) {
        sample[1] = static_cast<unsigned char>(bits >> 8);
        sample[2] = static_cast<unsigned char>(bits);
    }
}
