// The reporter: the program's name, and the messages and the status line on standard error, which
// never hold the program up for long.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// How long a message may wait for standard error to take it.
enum class MessageWait {
    /// At most messageWaitMillis, and not at all after a message was dropped: for a program that
    /// must never be held up by a stalled standard error.
    bounded,
    /// Until it is written, as a plain write to standard error would.
    untilTaken,
};

/// Names the program in its messages ("captorpipe" until it is called) and sets how long they may
/// wait. Each program's main calls it once, before any thread starts.
void errorOutputSetProgram(std::string_view name, MessageWait wait = MessageWait::bounded);

/// text as it may be shown on a terminal or written into a document: every byte of a control
/// character (C0, DEL, and the C1 controls' UTF-8 forms) and every byte that is not part of a
/// well-formed UTF-8 sequence is written \xHH (two lower-case hex digits), and a backslash as \\;
/// the rest, printable ASCII and well-formed UTF-8, is kept. Text with none of those comes back
/// as it was, and the escaped form is never longer than four times the text. File names reach
/// messages this way; the file itself is still opened by its real name.
std::string escapeName(std::string_view text);

/// text as well-formed UTF-8, for a file that holds names: escaped as escapeName() does, the
/// control characters excepted, which stay as they are (a byte not part of a well-formed UTF-8
/// sequence as \xHH, a backslash as \\), so that an escape reads back as the byte it stands for.
std::string utf8Escaped(std::string_view text);

/// The length of the well-formed UTF-8 sequence that starts text (no overlong form, no surrogate,
/// nothing past U+10FFFF), 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text);

/// text as one word of a shell command that a user can copy from a message: as it is when it
/// holds nothing the shell reads as its own, in single quotes otherwise, and in the $'...' form
/// with escapeName()'s escapes when it holds a control byte or a backslash, so that no control
/// byte reaches the terminal and the command still names the file.
std::string shellQuoted(std::string_view text);

/// Prints "<program>: <message>" on standard error, escaped as escapeName() does: whatever a
/// name in it holds, no control byte reaches the terminal. The message goes through errorOutputFd()
/// and waits at most messageWaitMillis for standard error to take it; then it is dropped.
void reportError(std::string_view message);
/// Prints "<program>: <file>: <reason>" as reportError does, the reason from strerror(err).
void reportFileError(std::string_view file, int err);
void reportFileError(std::string_view file, std::string_view reason);

/// The longest a message waits for standard error.
inline constexpr int messageWaitMillis = 1000;

/// Gives the program a descriptor of its own on standard error that never blocks: a terminal or a
/// pipe is opened again through /proc/self/fd/2 with O_NONBLOCK, which leaves the shell's
/// descriptor as it was. A file is written through descriptor 2 itself, since it never blocks and
/// a new open would not share its offset. Call once, before the threads start.
void errorOutputOpen();
/// The descriptor messages and the status line are written to; 2 until errorOutputOpen().
int errorOutputFd();
/// Whether standard error was a terminal when errorOutputOpen() ran.
bool errorOutputIsTerminal();
/// Whether that terminal takes no escape sequence (TERM=dumb or unset); set by errorOutputOpen().
bool errorOutputIsDumb();
/// What a message writes first on a terminal, to take the place of the status line there: "\r"
/// and ESC[K, or on a dumb terminal "\r", the line's width in spaces and "\r" again. The status
/// line keeps the width up to date (errorOutputSetWidth); the default is 80 columns.
std::string errorOutputEraseLine();
/// The terminal's width in columns, for errorOutputEraseLine(); at least 1.
void errorOutputSetWidth(int columns);

/// Writes text to standard error as messages are: waiting at most messageWaitMillis, and not at
/// all while an earlier message could not be written. fd, when given, stands for standard error.
void errorOutputWrite(std::string_view text, int fd = -1);
/// Writes text to fd only if it takes it at once and no message is being written meanwhile;
/// false when it was skipped or cut. For the status line, which the next redraw replaces.
bool errorOutputTryWrite(int fd, std::string_view text);

/// Writes data to fd, waiting at most waitMillis in all for it to take the bytes; what it has not
/// taken by then is dropped. A descriptor that may block is polled before each write. False when
/// some of data was not written; errno tells nothing then, since running out of time sets none.
bool writeWithin(int fd, std::string_view data, int waitMillis);
