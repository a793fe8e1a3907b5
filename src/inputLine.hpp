// The input: standard input or a FILE, what kind of thing it is, and the terminal settings a
// device line needs for the run, put back at every exit.
#pragma once

#include "fileDescriptor.hpp"

#include <cstdint>
#include <string>
#include <termios.h>

/// Makes sure descriptors 0, 1 and 2 are open before anything else opens a file, so that no file
/// of the program's own lands on them: a closed one is put on /dev/null. Answers whether standard
/// input was closed.
bool inputLineStandardDescriptors();

enum class InputKind {
    /// The process's controlling terminal: someone typed the command with no input.
    controllingTerminal,
    /// Any other terminal: a serial line or a pseudo-terminal standing for one.
    deviceLine,
    /// A regular file, of known size.
    regularFile,
    /// A pipe, a FIFO, a socket or another device.
    stream,
};

/// The input being read, and the settings to put back on it.
struct InputLine {
    /// What is read: standard input, or file's.
    int fd = -1;
    /// The FILE opened, closed with the line; none for standard input.
    FileDescriptor file;
    /// The name messages give it: "standard input", or the FILE as given.
    std::string name = "standard input";
    InputKind kind = InputKind::stream;
    /// For a regular file, the bytes from the current offset to its end.
    std::uint64_t size = 0;
    /// Set while the line is exclusive (TIOCEXCL) for the run, to be undone at exit.
    bool exclusive = false;
    /// The terminal settings from before the program touched them, while they are to be put back.
    bool mustRestore = false;
    termios previous{};

    InputLine() = default;
    InputLine(const InputLine&) = delete;
    InputLine& operator=(const InputLine&) = delete;
    /// Puts the settings back and closes an opened FILE.
    ~InputLine();
};

/// Opens file for reading (O_NOCTTY; a terminal without waiting for its carrier, a FIFO once it
/// has a writer), then non-blocking, or takes standard input when file is "-" with its flags as
/// they are, and finds out what it is. A device line is claimed for the run before its settings
/// are touched: an flock(LOCK_EX | LOCK_NB) that a second captorpipe meets, root too, and
/// TIOCEXCL, which keeps others than root from opening it; both are let go at exit. False with
/// errno set when it cannot be read (EISDIR for a directory, EBUSY when another process holds
/// the line). Says nothing.
bool inputLineOpenFile(InputLine& line, const std::string& file);

/// Why file ("-": standard input), which could not be opened or claimed with EBUSY, is busy: "in
/// use by another captorpipe (PID 1234, in /home/ana/capture/work)", or by another program.
/// Says nothing.
std::string inputLineBusyReason(const std::string& file);

/// For a device file that could not be opened with EACCES, the reason with what to do: the
/// line's group, and how to join it or to make a membership take effect; the plain reason for any
/// other file. Says nothing.
std::string inputLineDeniedReason(const std::string& file);

/// The other processes that read the device line open in line, which would take a share of its
/// bytes, as "cat (PID 4242)", joined with ", "; empty when none is seen. Says nothing.
std::string inputLineOtherReaders(const InputLine& line);

/// Whether file ("-": standard input) may be a terminal, found without opening it: only a
/// character device may, or a name that does not exist yet, for the open to say why.
bool inputLineMayBeTerminal(const std::string& file);

bool inputLineIsTerminal(const InputLine& line);

/// For a device line: raw mode for the run (no echo, no special characters, 8 bits, no CR or LF
/// translation, reads that wait for at least one byte), and the speed baud when it is not 0. On
/// the controlling terminal, only the speed. False with errno set when the line refuses. Says
/// nothing.
bool inputLinePrepare(InputLine& line, int baud);

/// Puts the settings from before back, once. A line that has hung up may refuse with EIO, which
/// is not an error; any other refusal is said on standard error.
void inputLineRestore(InputLine& line);

/// Puts the settings back from a signal handler, before the process ends at once.
void inputLineRestoreFromSignal();

/// Whether baud is one of the standard line speeds, 0 (which hangs the line up) excluded.
bool inputLineSpeedKnown(int baud);
