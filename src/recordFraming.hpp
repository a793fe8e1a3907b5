// Framing the raw record stream into records: a sync marker where a record would begin is
// skipped and one out of step is noted, or, with resync, the records are realigned on the markers.
#pragma once

#include "rawInput.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

enum class RawRead { record, syncCut, end, idle };

/// The next record, valid until the next call, and the time its first rawRecordSize
/// bytes were all there.
/// syncCut: a sync marker whose record never completed; its bytes are gone. idle: wakeAt came
/// before the next record; call again for it.
RawRead rawInputNext(RawInput& input, const unsigned char*& record, std::int64_t& stamp);

/// The next record when it is plainly one, already buffered: not after a marker's first signs,
/// and not a marker itself. Takes it as rawInputNext would; nullptr, and nothing taken, when
/// rawInputNext has more to do.
const unsigned char* rawInputNextBuffered(RawInput& input);

/// Reads count pieces of records records each from fd, which is at a record's start, as
/// acquisition reads them (resync as given, already in step), in one pass, and appends to ends
/// how far each piece goes in bytes from where fd was; false, with the ends found so far, when
/// the input ends first or cannot be read (errno set, or 0 at its end).
bool rawInputRecordEnds(int fd, bool resync, std::uint64_t records, std::size_t count,
                        std::vector<std::uint64_t>& ends);
