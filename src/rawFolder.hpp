// The raw data folder held for one process: ../RawDataFiles and the working directory locked, and
// the folder's state file open, for as long as the folder is held.
#pragma once

#include <string>
#include <string_view>

inline constexpr std::string_view rawFolderName = "../RawDataFiles";
/// A dot-file in the raw data folder: the working directory its blocks belong to, and the block
/// whose result lines are being appended.
inline constexpr std::string_view blockStateName = "../RawDataFiles/.captorpipe-state";

enum class FolderOpen {
    ok,
    /// The folder is missing or cannot be opened, or its state file cannot be created.
    cantOpen,
    /// Another process holds it.
    inUse,
    /// It cannot be locked.
    failed,
};

/// Opens ../RawDataFiles and locks it for this process (the lock goes with the process, however
/// it ends), then opens its state file. On failure says why on standard error.
FolderOpen rawFolderOpen();
/// Unlocks and closes; nothing when the folder is not open.
void rawFolderClose();

/// The folder's and its state file's descriptors while the folder is open, -1 otherwise.
int rawFolderFd();
int rawFolderStateFd();

/// The working directory's path; false with errno set when it cannot be found. Says nothing.
bool workingDirectoryPath(std::string& path);

/// "RawData<N>.csv": the entry of raw data file number N in the folder. With
/// rawDataFileNumber, the only code that builds or reads a raw data file's name.
std::string rawDataFileName(int number);
/// The path acquisition writes raw data file number N at: the folder, then its entry.
std::string rawDataFilePath(int number);
/// The number N of an entry named exactly as rawDataFileName names it (no folder, no leading
/// zero, N from 1), or 0.
int rawDataFileNumber(std::string_view entryName);

/// Where the *at calls find a raw data file named as acquisition names it: in the folder held
/// open, so that a folder renamed meanwhile keeps its own files; by its name when none is open.
struct RawFileAt {
    int dirFd;
    const char* name;
};
RawFileAt rawFolderEntry(const char* rawName);

/// Holds the folder open for a scope.
struct RawFolderHold {
    RawFolderHold() = default;
    RawFolderHold(const RawFolderHold&) = delete;
    RawFolderHold& operator=(const RawFolderHold&) = delete;
    ~RawFolderHold() { rawFolderClose(); }
};
