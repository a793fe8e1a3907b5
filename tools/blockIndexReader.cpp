#include "blockIndexReader.hpp"

#include <charconv>
#include <iterator>

namespace {

struct Field {
    std::string text;
    bool quoted = false;
};

// One record of text from at, as RFC 4180 reads it: fields separated by commas, a quoted field
// with its inner quotes doubled and possibly line feeds, the record ended by a line feed or the
// end of the text. at is left past the record and lines counts the line feeds passed. False with
// why in *err when a quote is misplaced or never closed.
bool readRecord(std::string_view text, std::size_t& at, std::vector<Field>& fields,
                std::int64_t& lines, std::string* err) {
    fields.assign(1, Field{});
    while (at < text.size()) {
        const char c = text[at++];
        Field& field = fields.back();
        if (c == '\n') {
            ++lines;
            return true;
        }
        if (c == ',') {
            fields.emplace_back();
        } else if (c != '"') {
            if (field.quoted) {
                *err = "text after the closing quote of field " + std::to_string(fields.size());
                return false;
            }
            field.text += c;
        } else if (field.quoted || !field.text.empty()) {
            *err = "a quote inside unquoted field " + std::to_string(fields.size());
            return false;
        } else {
            field.quoted = true;
            for (;;) {
                if (at == text.size()) {
                    *err = "a quoted field that is never closed";
                    return false;
                }
                const char inner = text[at++];
                if (inner == '"') {
                    if (at < text.size() && text[at] == '"') {
                        field.text += '"';
                        ++at;
                        continue;
                    }
                    break;
                }
                lines += inner == '\n' ? 1 : 0;
                field.text += inner;
            }
        }
    }
    return true;
}

// A number of digits only, at least minimum; false when field is not one.
bool readNumber(const Field& field, std::int64_t minimum, std::int64_t& value) {
    const std::string& text = field.text;
    if (field.quoted || text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= minimum;
}

bool readEntry(const std::vector<Field>& fields, BlockIndexEntry& entry, std::string* err) {
    if (fields.size() != 7) {
        *err = std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") +
               ", not the 7 of " + std::string(blockIndexHeader);
        return false;
    }
    const char* names[] = {"line", "run", "block", "first", "last"};
    std::int64_t* values[] = {&entry.line, &entry.run, &entry.block, &entry.first, &entry.last};
    const std::int64_t minimum[] = {1, 0, 1, 0, 0};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        if (!readNumber(fields[i], minimum[i], *values[i])) {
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
    const Field& kind = fields[5];
    if (!kind.quoted && kind.text == "device") {
        entry.kind = InputKind::device;
    } else if (!kind.quoted && kind.text == "pipe") {
        entry.kind = InputKind::pipe;
    } else if (!kind.quoted && kind.text == "file") {
        entry.kind = InputKind::file;
    } else {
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

std::string_view inputKindName(InputKind kind) {
    switch (kind) {
    case InputKind::device:
        return "device";
    case InputKind::pipe:
        return "pipe";
    case InputKind::file:
        break;
    }
    return "file";
}

bool blockIndexRead(std::istream& in, std::vector<BlockIndexEntry>& entries, std::int64_t* badLine,
                    std::string* err) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (text.empty()) {
        return true;
    }
    std::size_t at = 0;
    std::int64_t lines = 0;
    if (text.compare(0, blockIndexHeader.size() + 1, std::string(blockIndexHeader) + "\n") != 0) {
        *badLine = 1;
        *err = "not the header line " + std::string(blockIndexHeader);
        return false;
    }
    at = blockIndexHeader.size() + 1;
    lines = 1;
    std::vector<Field> fields;
    while (at < text.size()) {
        *badLine = lines + 1;
        BlockIndexEntry entry;
        entry.indexLine = *badLine;
        if (!readRecord(text, at, fields, lines, err) || !readEntry(fields, entry, err)) {
            return false;
        }
        if (!entries.empty() && entry.line <= entries.back().line) {
            *err = "line " + std::to_string(entry.line) + " after line " +
                   std::to_string(entries.back().line) + ": not in the order of the result files";
            return false;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}
