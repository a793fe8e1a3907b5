// The raw data files an earlier run left in the folder, as the start finds them: listed in the
// order of their numbers, and each one classified without following a link or blocking on what
// took its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

/// What an entry named as a raw data file is. Only the user's own regular files are blocks: the
/// others are never read, renamed or deleted.
enum class Leftover { complete, incomplete, unreadable, malformed, foreign, other };

struct LeftoverFile {
    int number = 0;
    std::string name;
    Leftover state = Leftover::incomplete;
    int error = 0;
    /// For a malformed one: the row that does not parse.
    long badRow = 0;
    uid_t owner = 0;
    /// Its first row's timestamp.
    std::int64_t firstStamp = 0;
    /// The names that lead to it; left alone when another name does.
    nlink_t links = 1;
    bool linked() const { return links > 1; }
};

/// Past this size a file cannot be a block of ours.
inline constexpr std::size_t leftoverLimit = 16 * 1024 * 1024;

/// Complete only with rowCount whole lines, each ended by a line feed and each parsing. Sets
/// the leftover's owner, links, error, badRow and firstStamp as it finds them.
Leftover classifyLeftover(LeftoverFile& leftover, int rowCount, int colCount);
/// The raw data files in the folder, in the order of their numbers. Says why on standard error
/// when the folder cannot be listed.
bool listLeftovers(std::vector<LeftoverFile>& leftovers);

/// The path of a folder entry, for messages.
std::string folderEntryPath(std::string_view name);
/// An error that may pass by itself (no descriptor, no memory): nothing is renamed for it.
bool isResourceError(int err);
