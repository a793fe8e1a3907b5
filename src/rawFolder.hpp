// The raw data folder held for one process: ../RawDataFiles and the working directory locked, and
// the folder's state file open, for as long as the folder is held. Only what no other user can
// have changed is trusted: see the DESIGN comment in rawFolder.cpp.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

inline constexpr std::string_view rawFolderName = "../RawDataFiles";
/// A dot-file in the raw data folder: the working directory its blocks belong to, and the block
/// whose result lines are being appended.
inline constexpr std::string_view blockStateName = "../RawDataFiles/.captorpipe-state";

enum class FolderOpen {
    ok,
    /// The folder is missing or cannot be opened, or its state file cannot be created.
    cantOpen,
    /// Other users can write to the folder and it has no sticky bit: any of them could remove or
    /// rename its files. Nothing was read or locked.
    unsafe,
    /// Another process holds it.
    inUse,
    /// It cannot be locked.
    failed,
};

/// Opens ../RawDataFiles, refuses it when it is unsafe, and locks it for this process (the lock
/// goes with the process, however it ends), then opens its state file, creating it with mode
/// 0600. On failure says why on standard error. A state file of this user's own whose mode is
/// wider than 0600 is narrowed to 0600, and said. One that is not to be trusted is said, with the
/// reason, and left as it is: never read, never written (see rawFolderStateTrusted).
FolderOpen rawFolderOpen();
/// Unlocks and closes; nothing when the folder is not open.
void rawFolderClose();

/// The folder's descriptor while the folder is open, -1 otherwise.
int rawFolderFd();
/// The state file's descriptor while the folder is open, -1 otherwise. When the state file is not
/// trusted, a private stand-in with nothing on disk: records written there work for the run and
/// are gone with the process, and it starts empty, as an absent state file would.
int rawFolderStateFd();
/// Whether the state file in the folder was opened as the state: false while the folder is open
/// with a state file that is not this user's own regular file, or that another user could have
/// written (another user owns it, it is a symbolic link or not a regular file, or others or a
/// group with another member can write it). The blocks waiting in the folder then have no record
/// that can be believed. True when the folder is not open.
bool rawFolderStateTrusted();
/// The state file in use, as messages name it: blockStateName, or the user's own beside it,
/// "../RawDataFiles/.captorpipe-state.<uid>", once the shared one was found another user's.
std::string_view rawFolderStateName();
/// Whether users other than this one can make entries in the folder (a sticky folder they can
/// write to): only then can another name of a raw data file (a co-user's hard link) stand in it.
bool rawFolderShared();

/// Why a folder entry of this kind, owner and mode is not to be trusted, as a message's reason
/// ("owned by another user (uid 1001)", "a symbolic link", ...); empty when it is this user's own
/// regular file that no other user can write. groupShared says whether the file's group has a
/// member other than self.
std::string rawFolderDistrust(mode_t mode, uid_t owner, uid_t self, bool groupShared);
/// Whether another user than self belongs to group gid, by the group's member list or as their
/// primary group.
bool rawFolderGroupShared(gid_t gid, uid_t self);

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

/// True the first time it is asked of an entry since the folder was opened: for what is said once
/// of another user's entry, at start and when acquisition meets it. One thread at a time.
bool rawFolderFirstMention(std::string_view entryName);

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
