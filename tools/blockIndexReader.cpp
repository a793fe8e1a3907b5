/*
 * Turns the bytes of a block index into checked entries, one at a time. next drives the work: it
 * has readHeader match the header once, readRecord split a record into fields, and readEntry
 * convert them, then checks the line order itself. Bytes come through peek and get, which refill
 * one buffer from the source. The first failure or the end is final, and badLine and readFailed
 * tell the cases apart; blockIndexRead wraps this loop for a stream.
 */
#include "blockIndexReader.hpp"

#include <charconv>
#include <cstring>
#include <iterator>

namespace {

// The header line without its line feed, as messages quote it.
std::string headerLine() {
    const std::string_view header = blockIndexHeader;
    // The header constant ends with its line feed, which is dropped here but matched in
    // readHeader.
    return std::string(header.substr(0, header.size() - 1));
}

// A number of digits only, at least minimum; false when text is not one.
bool readNumber(const std::string& text, bool quoted, std::int64_t minimum, std::int64_t& value) {
    // The first character is checked because from_chars would accept a minus sign. The test of end
    // below refuses "12a", and a number too large for 64 bits gives an error.
    if (quoted || text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= minimum;
}

// count is passed apart from fields, which may hold leftover elements of a longer record. entry is
// filled as the checks go, so after a failure it may be partly overwritten.
template <typename Fields>
bool readEntry(const Fields& fields, std::size_t count, BlockIndexEntry& entry, std::string* err) {
    if (count != 7) {
        *err = std::to_string(count) + (count == 1 ? " field" : " fields") + ", not the 7 of " +
               headerLine();
        return false;
    }
    const char* names[] = {"line", "run", "block", "first", "last"};
    std::int64_t* values[] = {&entry.line, &entry.run, &entry.block, &entry.first, &entry.last};
    const std::int64_t minimum[] = {1, 0, 1, 0, 0};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        if (!readNumber(fields[i].text, fields[i].quoted, minimum[i], *values[i])) {
            *err = std::string(names[i]) + " is \"" + fields[i].text + "\", not a number" +
                   (minimum[i] > 0 ? " from 1" : "");
            return false;
        }
    }
    if (entry.last < entry.first) {
        *err = "last " + std::to_string(entry.last) + " is before first " +
               std::to_string(entry.first);
        return false;
    }
    const auto& kind = fields[5];
    if (kind.quoted || !originKindFromName(kind.text, entry.kind)) {
        *err = "kind is \"" + kind.text + "\", not device, pipe or file";
        return false;
    }
    if (!fields[6].quoted) {
        *err = "the input's name is not quoted";
        return false;
    }
    entry.input = fields[6].text;
    return true;
}

} // namespace

BlockIndexReader::BlockIndexReader(Source source) : source_(std::move(source)) {}

int BlockIndexReader::peek() {
    // The source is asked only when the buffer is used up, and not again after it has answered 0
    // or less.
    if (at_ == end_ && !atEnd_) {
        const std::ptrdiff_t got = source_(buffer_.data(), buffer_.size());
        at_ = 0;
        end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
        atEnd_ = got <= 0;
        readFailed_ = got < 0;
    }
    // The cast keeps byte 0xFF at 255, distinct from the -1 that means no more bytes.
    return at_ == end_ ? -1 : static_cast<unsigned char>(buffer_[at_]);
}

int BlockIndexReader::get() {
    const int c = peek();
    at_ += c < 0 ? 0 : 1;
    return c;
}

bool BlockIndexReader::readHeader() {
    started_ = true;
    if (peek() < 0) {
        return false; // an empty index, or a read error
    }
    for (const char c : std::string_view(blockIndexHeader)) {
        if (get() != static_cast<unsigned char>(c)) {
            if (!readFailed_) {
                badLine_ = 1;
                error_ = "not the header line " + headerLine();
            }
            return false;
        }
    }
    lines_ = 1;
    return true;
}

// One record, as RFC 4180 reads it: fields separated by commas, a quoted field with its inner
// quotes doubled and possibly line feeds, the record ended by a line feed or the end of the text.
// The fields are kept from one record to the next, so that their room is reused. False with why
// in error_ when a quote is misplaced or never closed.
bool BlockIndexReader::readRecord() {
    fieldCount_ = 1;
    const auto field = [&]() -> Field& {
        if (fields_.size() < fieldCount_) {
            fields_.resize(fieldCount_);
        }
        return fields_[fieldCount_ - 1];
    };
    field() = {};
    for (int c = get(); c >= 0; c = get()) {
        if (c == '\n') {
            ++lines_;
            return true;
        }
        if (c == ',') {
            ++fieldCount_;
            field().text.clear();
            field().quoted = false;
        } else if (c != '"') {
            // Once a quoted field is closed, only a comma or line feed may follow. A carriage
            // return there is refused too, as it is ordinary text to this reader.
            if (field().quoted) {
                error_ = "text after the closing quote of field " + std::to_string(fieldCount_);
                return false;
            }
            field().text += static_cast<char>(c);
        } else if (field().quoted || !field().text.empty()) {
            error_ = "a quote inside unquoted field " + std::to_string(fieldCount_);
            return false;
        } else {
            field().quoted = true;
            for (;;) {
                const int inner = get();
                if (inner < 0) {
                    error_ = "a quoted field that is never closed";
                    return false;
                }
                if (inner == '"') {
                    // Peeking tells a doubled quote from the closing one without consuming what
                    // follows: "a""b" in the file becomes a"b.
                    if (peek() == '"') {
                        field().text += '"';
                        get();
                        continue;
                    }
                    break;
                }
                lines_ += inner == '\n' ? 1 : 0;
                field().text += static_cast<char>(inner);
            }
        }
    }
    // The end of the text completes a last record that has no line feed; a read error does not.
    return !readFailed_;
}

bool BlockIndexReader::next(BlockIndexEntry& entry) {
    if (failed_ || (!started_ && !readHeader())) {
        failed_ = true;
        return false;
    }
    if (peek() < 0) {
        failed_ = true; // the end, or a read error
        return false;
    }
    badLine_ = lines_ + 1;
    entry.indexLine = badLine_;
    if (!readRecord()) {
        failed_ = true;
        return false;
    }
    if (!readEntry(fields_, fieldCount_, entry, &error_)) {
        failed_ = true;
        return false;
    }
    // Entry lines start at 1, so 0 means there is no entry before. Gaps are accepted: 9 may follow
    // 5, but a second 5 may not.
    if (previous_ > 0 && entry.line <= previous_) {
        error_ = "line " + std::to_string(entry.line) + " after line " + std::to_string(previous_) +
                 ": not in the order of the result files";
        failed_ = true;
        return false;
    }
    previous_ = entry.line;
    badLine_ = 0;
    return true;
}

bool blockIndexRead(std::istream& in, std::vector<BlockIndexEntry>& entries, std::int64_t* badLine,
                    std::string* err) {
    BlockIndexReader reader([&](char* buffer, std::size_t size) -> std::ptrdiff_t {
        in.read(buffer, static_cast<std::streamsize>(size));
        // A short last chunk sets the stream's fail bit as well, so only bad() counts as a read
        // error and gcount gives the bytes to use.
        return in.bad() ? -1 : static_cast<std::ptrdiff_t>(in.gcount());
    });
    BlockIndexEntry entry;
    while (reader.next(entry)) {
        entries.push_back(entry);
    }
    // Neither sign set means the end was reached. Otherwise the entries before the failure stay in
    // the vector.
    if (reader.badLine() != 0 || reader.readFailed()) {
        *badLine = reader.badLine();
        *err = reader.readFailed() ? std::string(std::strerror(errno)) : reader.error();
        return false;
    }
    return true;
}
