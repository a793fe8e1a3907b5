/*
 * Converts the state record and its tail to checksummed text and back, and reads or writes that
 * text through a file descriptor. The file starts with two slots of fixed size, each able to hold
 * a whole record, and the tail's lines follow. A record write raises the sequence and goes to the
 * slot the sequence's parity picks, so the other slot still holds the record before it if the
 * write is torn. Reading goes through blockStateParse, which tries the oldest layout, then the
 * current one, then version 2, and reports what was torn when none fits. Parsers fill a local copy
 * and assign it at the end, so a refused slot or tail leaves the caller's value alone.
 */
#include "blockState.hpp"

#include "fileDescriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <unistd.h>

namespace {

constexpr std::string_view slotMagic = "captorpipe-state";
// Indexed by the numeric value of StatePhase when writing and searched for it when reading, so the
// order must follow the enum. The words are also stored in files, so changing one makes existing
// records unreadable.
constexpr std::string_view phaseNames[] = {"idle", "appending", "ended"};

// Writes a space, then the value as a sign and magnitude, not as two's complement: -1 becomes "
// -1", and the lowest 64-bit value " -8000000000000000". takeHex is its inverse.
template <class Number> void appendHex(std::string& text, Number value) {
    char digits[24];
    text += ' ';
    using Unsigned = std::make_unsigned_t<Number>;
    if constexpr (std::is_signed_v<Number>) {
        if (value < 0) {
            text += '-';
            // The magnitude of the most negative value still fits the unsigned type.
            const Unsigned magnitude = Unsigned(0) - static_cast<Unsigned>(value);
            text.append(digits, std::to_chars(digits, digits + sizeof digits, magnitude, 16).ptr);
            return;
        }
    }
    text.append(
        digits,
        std::to_chars(digits, digits + sizeof digits, static_cast<Unsigned>(value), 16).ptr);
}

void appendDecimal(std::string& text, std::uint64_t value) {
    char digits[24];
    text += ' ';
    text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Reads the next space-separated field of text.
bool takeField(std::string_view& text, std::string_view& field) {
    // The space before the field is consumed and the one after it stays, so calls can be chained:
    // " 1f 2" yields "1f" and leaves " 2". Two spaces in a row give an empty field, which fails.
    // After a failure the text may already be shortened, so callers must give up on it.
    if (text.empty() || text.front() != ' ') {
        return false;
    }
    text.remove_prefix(1);
    const std::size_t end = std::min(text.find(' '), text.size());
    field = text.substr(0, end);
    text.remove_prefix(end);
    return !field.empty();
}

template <class Number> bool takeHex(std::string_view& text, Number& value) {
    std::string_view field;
    if (!takeField(text, field)) {
        return false;
    }
    bool negative = false;
    if constexpr (std::is_signed_v<Number>) {
        if (field.front() == '-') {
            negative = true;
            field.remove_prefix(1);
        }
    }
    std::make_unsigned_t<Number> magnitude = 0;
    // The magnitude is parsed as unsigned, for which from_chars accepts no minus sign, so "--1" is
    // refused.
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), magnitude, 16);
    if (error != std::errc() || end != field.data() + field.size() || field.empty()) {
        return false;
    }
    if constexpr (std::is_signed_v<Number>) {
        if (negative) {
            // The negation wraps in the unsigned type. For a 32-bit int, "-80000000" gives the
            // lowest value, while "-80000001" wraps to 7fffffff; that is positive, so the check on
            // the next line refuses it.
            value = static_cast<Number>(0 - magnitude);
            return value <= 0;
        }
        // Without this bound "80000000" read into a 32-bit int would turn negative instead of
        // being refused.
        if (magnitude >
            static_cast<std::make_unsigned_t<Number>>(std::numeric_limits<Number>::max())) {
            return false;
        }
    }
    value = static_cast<Number>(magnitude);
    return true;
}

template <class Number> bool takeDecimal(std::string_view& text, Number& value) {
    std::string_view field;
    if (!takeField(text, field)) {
        return false;
    }
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The whole field must be digits: "12x" stops early and fails, and a number too large for the
    // type is reported by from_chars as an error.
    return error == std::errc() && end == field.data() + field.size();
}

// The record's text before its checksum.
std::string recordBody(const StateRecord& record) {
    // The order of the fields here is the format: takeCommon and then blockStateParseSlot read
    // them back in the same order, so a change must be made on both sides and needs a new
    // stateFormatVersion.
    std::string text(slotMagic);
    appendDecimal(text, stateFormatVersion);
    appendHex(text, record.sequence);
    text += ' ';
    text += phaseNames[static_cast<int>(record.phase)];
    appendHex(text, record.first);
    appendHex(text, record.last);
    appendHex(text, record.durableThrough);
    appendHex(text, record.run);
    appendHex(text, record.durableEnd);
    appendHex(text, record.batchEnd);
    appendHex(text, record.samples);
    // The count and the names let a reader whose table has other files step over the marks it does
    // not know.
    appendDecimal(text, resultFileCount);
    for (int i = 0; i < resultFileCount; ++i) {
        const FileMark& mark = record.marks[i];
        text += ' ';
        text += resultTable[i].name;
        appendHex(text, mark.ino);
        appendHex(text, mark.size);
        appendHex(text, mark.lines);
        appendHex(text, mark.mtimeNs);
    }
    // Only after a failure, so that the records of every other run read as before.
    if (record.keptThrough != 0) {
        text += " kept";
        appendHex(text, record.keptThrough);
        appendHex(text, record.keptEnd);
    }
    return text;
}

// The slots of version 2: 256 bytes each, the files the three of that release's table, by
// position.
constexpr std::size_t v2SlotSize = 256;
// Also the offset at which that version's tail begins: 512.
constexpr std::size_t v2RecordArea = 2 * v2SlotSize;
constexpr const char* v2Files[] = {"powerData.csv", "averageData.csv", "blockIndex.csv"};

// A slot's text without its padding and checksum: its body, once the checksum holds and the
// magic starts it; false otherwise.
bool slotBody(std::string_view text, std::size_t size, std::string_view& body) {
    // The line feed is the slot's last byte, so a slot whose end was not written is refused before
    // its checksum is looked at.
    if (text.size() != size || text.back() != '\n') {
        return false;
    }
    text.remove_suffix(1);
    // The checksum ends in a hex digit, so stripping spaces from the end removes padding only.
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    // Nine characters are the space and the eight checksum digits.
    if (text.size() < 9 || text[text.size() - 9] != ' ') {
        return false;
    }
    std::uint32_t crc = 0;
    std::string_view crcText = text.substr(text.size() - 8);
    auto [end, error] = std::from_chars(crcText.data(), crcText.data() + crcText.size(), crc, 16);
    if (error != std::errc() || end != crcText.data() + crcText.size()) {
        return false;
    }
    body = text.substr(0, text.size() - 9);
    if (blockStateChecksum(body) != crc || body.substr(0, slotMagic.size()) != slotMagic) {
        return false;
    }
    // What is left begins with the space before the version, as takeField requires.
    body.remove_prefix(slotMagic.size());
    return true;
}

// The fields both versions share, after the magic: the version, then the sequence to the input
// offsets.
bool takeCommon(std::string_view& body, int wanted, StateRecord& read) {
    int version = 0;
    std::string_view phase;
    // An intact slot of another version is refused here, since its later fields would be read
    // wrongly.
    if (!takeDecimal(body, version) || version != wanted || !takeHex(body, read.sequence) ||
        !takeField(body, phase)) {
        return false;
    }
    const auto named = std::find(std::begin(phaseNames), std::end(phaseNames), phase);
    if (named == std::end(phaseNames)) {
        return false;
    }
    read.phase = static_cast<StatePhase>(named - std::begin(phaseNames));
    return takeHex(body, read.first) && takeHex(body, read.last) &&
           takeHex(body, read.durableThrough) && takeHex(body, read.run) &&
           takeHex(body, read.durableEnd) && takeHex(body, read.batchEnd);
}

// The mark of the file named name, if the table has it; files of another table are skipped.
void takeMark(StateRecord& read, std::string_view name, const FileMark& mark) {
    // The mark is stored at the file's place in the current table, whatever its place in the text
    // was. A table file the text does not mention keeps its default mark.
    for (int i = 0; i < resultFileCount; ++i) {
        if (name == resultTable[i].name) {
            read.marks[i] = mark;
        }
    }
}

// This layout has no sample count, and no line count or modification time in its marks, so those
// members keep their defaults in the record returned.
bool parseV2Slot(std::string_view text, StateRecord& record) {
    std::string_view body;
    StateRecord read;
    int files = 0;
    if (!slotBody(text, v2SlotSize, body) || !takeCommon(body, 2, read) ||
        !takeDecimal(body, files) || files != static_cast<int>(std::size(v2Files))) {
        return false;
    }
    for (const char* name : v2Files) {
        FileMark mark;
        if (!takeHex(body, mark.ino) || !takeHex(body, mark.size)) {
            return false;
        }
        takeMark(read, name, mark);
    }
    if (!body.empty()) {
        return false;
    }
    record = read;
    return true;
}

// Keeps a name on one line of the tail: a line feed becomes a backslash and an n, and a backslash
// is doubled so that unescape can tell the two apart. Spaces stay as they are, so an escaped name
// has to be the last item on its line.
void appendEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

bool unescape(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A backslash with nothing after it cannot come from appendEscaped, so the text is
        // refused; out then holds only the part decoded so far.
        if (++i == text.size()) {
            return false;
        }
        if (text[i] == '\\') {
            out += '\\';
        } else if (text[i] == 'n') {
            out += '\n';
        } else {
            return false;
        }
    }
    return true;
}

// The previous version's file: a 128-byte record of one block with device, inode and size of
// the power and the average file, then "owner <dev> <ino> <path>".
constexpr std::size_t previousRecordSize = 128;

// Returns true once the text has this layout's shape, even if the numbers in it do not parse. In
// that case recorded stays false, and the caller must check it before using the record.
bool parsePreviousVersion(std::string_view text, StateFile& state) {
    if (text.size() < previousRecordSize || text.substr(0, 5) != "block" ||
        text[previousRecordSize - 1] != '\n') {
        return false;
    }
    state.previousVersion = true;
    // Takes bytes 5 to 126: 128 less the five of "block" and the line feed at the end.
    std::string_view line = text.substr(5, previousRecordSize - 6);
    while (!line.empty() && line.back() == ' ') {
        line.remove_suffix(1);
    }
    StateRecord record;
    bool parsed = takeDecimal(line, record.first);
    for (int i = 0; parsed && i < 2; ++i) {
        std::uint64_t device = 0;
        // The device number is read only to get past it. The marks are placed by position, not by
        // name as in parseV2Slot, so this depends on the order of the first two entries of
        // resultTable.
        parsed = takeDecimal(line, device) && takeDecimal(line, record.marks[i].ino) &&
                 takeDecimal(line, record.marks[i].size);
    }
    if (parsed && line.empty()) {
        record.last = record.first;
        // This layout has no phase: a block number other than 0 means that block was being
        // appended, and 0 means none was.
        record.phase = record.first != 0 ? StatePhase::appending : StatePhase::idle;
        state.record = record;
        state.recorded = true;
    }
    std::string_view rest = text.substr(previousRecordSize);
    if (rest.substr(0, 5) == "owner" && !rest.empty() && rest.back() == '\n') {
        rest.remove_suffix(1);
        rest.remove_prefix(5);
        StateTail tail;
        if (takeDecimal(rest, tail.ownerDev) && takeDecimal(rest, tail.ownerIno) &&
            rest.size() >= 2 && rest.front() == ' ') {
            // The path is taken as it stands, without unescape, and may contain spaces.
            tail.ownerPath = rest.substr(1);
            tail.hasOwner = true;
            state.tail = tail;
            state.tailRead = true;
        }
    }
    return true;
}

} // namespace

// The common CRC-32, worked out bit by bit without a table: "123456789" gives cbf43926 and an
// empty text gives 0. Stored files depend on it, so its result must not change.
std::uint32_t blockStateChecksum(std::string_view text) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : text) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // The subtraction gives a mask of all ones when the low bit is set and zero otherwise,
            // so the polynomial is applied without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Builds a record whose fields each take the most characters and measures its text. For signed
// 64-bit fields that is the lowest value, 17 characters with its sign against 16 for the highest.
// The block numbers are taken to be non-negative, and a keptThrough other than 0 brings in the
// optional part.
std::size_t blockStateWidestRecord() {
    StateRecord widest;
    widest.sequence = std::numeric_limits<std::uint64_t>::max();
    widest.phase = StatePhase::appending;
    widest.first = widest.last = widest.durableThrough = std::numeric_limits<int>::max();
    widest.run = std::numeric_limits<std::int64_t>::min();
    widest.durableEnd = widest.batchEnd = std::numeric_limits<std::uint64_t>::max();
    widest.samples = std::numeric_limits<std::int64_t>::min();
    widest.keptThrough = std::numeric_limits<int>::max();
    widest.keptEnd = std::numeric_limits<std::uint64_t>::max();
    for (FileMark& mark : widest.marks) {
        mark.ino = std::numeric_limits<std::uint64_t>::max();
        mark.size = mark.lines = mark.mtimeNs = std::numeric_limits<std::int64_t>::min();
    }
    // The body, " " and eight hex digits of checksum, and the line feed.
    return recordBody(widest).size() + 1 + 8 + 1;
}

std::string blockStateSlotText(const StateRecord& record) {
    std::string text = recordBody(record);
    char digits[8];
    const std::uint32_t crc = blockStateChecksum(text);
    // Fills all eight digits from the last to the first, keeping leading zeros: 0x1f becomes
    // "0000001f". slotBody finds the checksum by this fixed width, which to_chars would not keep.
    for (int i = 7, shift = 0; i >= 0; --i, shift += 4) {
        digits[i] = "0123456789abcdef"[(crc >> shift) & 0xF];
    }
    text += ' ';
    text.append(digits, sizeof digits);
    // Pads with spaces up to the final line feed. resize would equally cut a longer text, so
    // blockStateWidestRecord must not exceed stateSlotSize.
    text.resize(stateSlotSize - 1, ' ');
    text += '\n';
    return text;
}

bool blockStateParseSlot(std::string_view text, StateRecord& record) {
    std::string_view body;
    StateRecord read;
    int files = 0;
    if (!slotBody(text, stateSlotSize, body) || !takeCommon(body, stateFormatVersion, read) ||
        !takeHex(body, read.samples) || !takeDecimal(body, files) || files < 0) {
        return false;
    }
    // Marks are matched by name, so the table may have gained, lost or reordered files since the
    // record was written. A mark for an unknown file must still parse in full, or the fields after
    // it would be out of step.
    for (int i = 0; i < files; ++i) {
        std::string_view name;
        FileMark mark;
        if (!takeField(body, name) || !takeHex(body, mark.ino) || !takeHex(body, mark.size) ||
            !takeHex(body, mark.lines) || !takeHex(body, mark.mtimeNs)) {
            return false;
        }
        takeMark(read, name, mark);
    }
    // The part is optional, and only the word tells that it is there. The writer leaves it out for
    // a keptThrough of 0, so a value of 0 or less is refused.
    if (body.substr(0, 5) == " kept") {
        body.remove_prefix(5);
        if (!takeHex(body, read.keptThrough) || !takeHex(body, read.keptEnd) ||
            read.keptThrough <= 0) {
            return false;
        }
    }
    if (!body.empty()) {
        return false;
    }
    record = read;
    return true;
}

// Writes one line for each thing that is set and ends with a checksum of all the lines before it.
// A tail with nothing set is still a line, "check 0", so it can be told from one that is absent or
// torn.
std::string blockStateTailText(const StateTail& tail) {
    std::string text;
    if (tail.hasOwner) {
        text += "owner";
        appendDecimal(text, tail.ownerDev);
        appendDecimal(text, tail.ownerIno);
        text += ' ';
        appendEscaped(text, tail.ownerPath);
        text += '\n';
    }
    if (tail.hasInput) {
        text += "input ";
        text += originKindName(tail.kind);
        text += ' ';
        appendEscaped(text, tail.inputName);
        text += '\n';
        // Written only along with an input line, as is the start offset below.
        if (tail.resync) {
            text += "resync\n";
        }
        if (tail.inputStart != 0) {
            text += "from";
            appendDecimal(text, tail.inputStart);
            text += '\n';
        }
    }
    if (!tail.recording.empty()) {
        text += "recording ";
        appendEscaped(text, tail.recording);
        text += '\n';
    }
    // 0 is a real value here and gets its line; a negative one stands for none.
    if (tail.markersFrom >= 0) {
        text += "markers";
        appendDecimal(text, static_cast<std::uint64_t>(tail.markersFrom));
        text += '\n';
    }
    if (!tail.unrepaired.empty()) {
        text += "unrepaired ";
        appendEscaped(text, tail.unrepaired);
        text += '\n';
    }
    if (tail.hasPlace) {
        text += "place";
        appendDecimal(text, tail.placeOffset);
        appendDecimal(text, static_cast<std::uint64_t>(tail.placeThrough));
        appendDecimal(text, static_cast<std::uint64_t>(tail.placeRecovered));
        text += ' ';
        appendEscaped(text, tail.placeInput);
        text += '\n';
    }
    std::string check = "check";
    appendHex(check, blockStateChecksum(text));
    return text + check + '\n';
}

bool blockStateParseTail(std::string_view text, StateTail& tail) {
    // The last match is used because a path earlier in the tail may contain the same word. It must
    // also start a line, which text inside a name cannot do, as line feeds are escaped.
    const std::size_t checkAt = text.rfind("check ");
    if (checkAt == std::string_view::npos || (checkAt != 0 && text[checkAt - 1] != '\n') ||
        text.back() != '\n') {
        return false;
    }
    // Keeps the space takeHex needs and drops the final line feed: "check 0" and its line feed
    // leave " 0". Anything after the checksum makes the field invalid, so the text must end
    // exactly with the tail.
    std::string_view check = text.substr(checkAt + 5, text.size() - checkAt - 6);
    std::uint32_t crc = 0;
    if (!takeHex(check, crc) || !check.empty() ||
        blockStateChecksum(text.substr(0, checkAt)) != crc) {
        return false;
    }
    StateTail read;
    std::string_view lines = text.substr(0, checkAt);
    while (!lines.empty()) {
        // A line feed is always found: the text before the check line is either empty or ends with
        // one.
        const std::size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end + 1);
        if (line.substr(0, 6) == "owner ") {
            // Removes the word but not the space after it, which takeDecimal expects; the numeric
            // lines below do the same.
            line.remove_prefix(5);
            if (!takeDecimal(line, read.ownerDev) || !takeDecimal(line, read.ownerIno) ||
                line.size() < 2 || !unescape(line.substr(1), read.ownerPath)) {
                return false;
            }
            read.hasOwner = true;
        } else if (line.substr(0, 6) == "input ") {
            // Here the space goes too, since the kind is cut out by hand. It ends at the first
            // space, and the rest, which may contain spaces, is the name.
            line.remove_prefix(6);
            const std::size_t space = line.find(' ');
            if (space == std::string_view::npos ||
                !originKindFromName(line.substr(0, space), read.kind) ||
                !unescape(line.substr(space + 1), read.inputName)) {
                return false;
            }
            read.hasInput = true;
        } else if (line == "resync") {
            read.resync = true;
        } else if (line.substr(0, 5) == "from ") {
            line.remove_prefix(4);
            if (!takeDecimal(line, read.inputStart) || !line.empty()) {
                return false;
            }
        } else if (line.substr(0, 10) == "recording ") {
            if (!unescape(line.substr(10), read.recording)) {
                return false;
            }
        } else if (line.substr(0, 8) == "markers ") {
            line.remove_prefix(7);
            std::uint64_t from = 0;
            if (!takeDecimal(line, from) || !line.empty()) {
                return false;
            }
            read.markersFrom = static_cast<std::int64_t>(from);
        } else if (line.substr(0, 11) == "unrepaired ") {
            if (!unescape(line.substr(11), read.unrepaired)) {
                return false;
            }
        } else if (line.substr(0, 6) == "place ") {
            line.remove_prefix(5);
            if (!takeDecimal(line, read.placeOffset) || !takeDecimal(line, read.placeThrough) ||
                !takeDecimal(line, read.placeRecovered) || line.size() < 2 ||
                !unescape(line.substr(1), read.placeInput)) {
                return false;
            }
            read.hasPlace = true;
        } else {
            // One unknown line refuses the whole tail, so a new kind of line cannot be read by
            // code that lacks a branch for it.
            return false;
        }
    }
    tail = read;
    return true;
}

namespace {

// The two slots and the tail of a layout with slots of slotSize bytes; false when neither slot
// holds a record of that layout's version.
bool parseSlots(std::string_view text, std::size_t slotSize,
                bool (*parseSlot)(std::string_view, StateRecord&), StateFile& state) {
    StateRecord slots[2];
    bool valid[2] = {};
    for (int i = 0; i < 2; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * slotSize;
        // In a file cut short, a slot that is not there in full counts as invalid, and the other
        // can still be used.
        if (text.size() >= at + slotSize) {
            valid[i] = parseSlot(text.substr(at, slotSize), slots[i]);
        }
    }
    if (!valid[0] && !valid[1]) {
        return false;
    }
    // The higher sequence wins when both slots are valid. Equal ones, as blockStateWriteAll leaves
    // them, hold the same record, and slot 0 is taken.
    const int latest =
        valid[0] && valid[1] ? (slots[1].sequence > slots[0].sequence ? 1 : 0) : (valid[0] ? 0 : 1);
    state.record = slots[latest];
    state.recorded = true;
    // The other slot holds bytes but no record: the write that tore it was the latest.
    const int other = 1 - latest;
    // The start is limited to the text's size because substr throws when it lies beyond the end.
    const std::string_view otherText =
        text.substr(std::min(text.size(), static_cast<std::size_t>(other) * slotSize), slotSize);
    // A slot of only zero bytes and spaces counts as never written, not as torn. The length 2 is
    // given because the literal begins with a zero byte, at which a plain conversion would stop.
    state.latestTorn = !valid[other] && otherText.find_first_not_of(std::string_view("\0 ", 2)) !=
                                            std::string_view::npos;
    // A file that ends with the slots has no tail, which sets neither flag; bytes that are there
    // but do not parse set tailTorn.
    if (text.size() > 2 * slotSize) {
        state.tailRead = blockStateParseTail(text.substr(2 * slotSize), state.tail);
        state.tailTorn = !state.tailRead;
    }
    return true;
}

} // namespace

// Resets state first, so nothing from an earlier read survives; an empty text leaves it at its
// defaults. The layouts cannot be confused, since the oldest starts with "block" and a slot with
// slotMagic.
void blockStateParse(std::string_view text, StateFile& state) {
    state = StateFile{};
    if (text.empty()) {
        return;
    }
    if (parsePreviousVersion(text, state)) {
        // 0 here means that the layout was recognised but its record could not be read.
        state.version = state.recorded ? 1 : 0;
        return;
    }
    if (parseSlots(text, stateSlotSize, blockStateParseSlot, state)) {
        state.version = stateFormatVersion;
        return;
    }
    if (parseSlots(text, v2SlotSize, parseV2Slot, state)) {
        state.version = 2;
        return;
    }
    // No layout gave a record. A record area of zero bytes alone is not called torn.
    state.torn = text.substr(0, std::min(text.size(), stateRecordArea))
                     .find_first_not_of(std::string_view("\0", 1)) != std::string_view::npos;
    // The tail may still be whole: it says whose the folder is.
    for (const std::size_t area : {stateRecordArea, v2RecordArea}) {
        // With no valid slot the layout is unknown, so the tail is tried at both offsets, and its
        // checksum decides which one is right.
        StateTail tail;
        if (text.size() > area && blockStateParseTail(text.substr(area), tail)) {
            state.tail = tail;
            state.tailRead = true;
            return;
        }
    }
    state.tailTorn = text.size() > v2RecordArea;
}

// Reads by position, so the descriptor's own offset neither matters nor moves. On a read error it
// returns false with errno from pread and leaves state untouched; an interrupted read is repeated.
bool blockStateRead(int fd, StateFile& state) {
    std::string text;
    char buffer[8192];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
        if (text.size() > (1u << 20)) {
            break; // no state file of ours is this long
        }
    }
    blockStateParse(text, state);
    return true;
}

// Replaces one slot and leaves the tail alone. Going from sequence 6 to 7 writes slot 1, while
// slot 0 keeps record 6 in case this write is torn. The sequence is raised in the caller's record,
// so the same record must be passed on to the next write. Without sync, success does not mean that
// the data is on stable storage.
bool blockStateWriteRecord(int fd, StateRecord& record, bool sync, OutputFiles& files) {
    record.sequence += 1;
    const std::string text = blockStateSlotText(record);
    const off_t at = static_cast<off_t>((record.sequence % 2) * stateSlotSize);
    if (!files.writeAllAt(fd, text, at)) {
        return false;
    }
    return !sync || files.dataSync(fd) == 0;
}

// Rewrites the whole file from its start, as a changed tail requires, and always syncs. Unlike
// blockStateWriteRecord, it overwrites both slots at once, so no earlier record remains to fall
// back on while it runs.
bool blockStateWriteAll(int fd, StateRecord& record, const StateTail& tail, OutputFiles& files) {
    record.sequence += 1;
    const std::string slot = blockStateSlotText(record);
    // Both slots hold the record, so that neither holds an older one.
    std::string text = slot + slot + blockStateTailText(tail);
    // The cut comes after the write: if the new tail is shorter, the end of the old one would
    // otherwise follow it, and blockStateParseTail would refuse the whole.
    if (!files.writeAllAt(fd, text, 0) ||
        files.truncate(fd, static_cast<off_t>(text.size())) != 0) {
        return false;
    }
    return files.dataSync(fd) == 0;
}
