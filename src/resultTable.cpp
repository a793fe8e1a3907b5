/*
 * Writes a block's line for the result files and looks up rows and origin names. The line writers
 * share one signature so that resultTable can hold them as function pointers; they append to the
 * caller's string and keep no state. Both numbered writers put the block's line number first,
 * because keepNumberedInStep parses that field to find lines past the end.
 */
#include "resultTable.hpp"

#include "average.hpp"
#include "errorOutput.hpp"
#include "power.hpp"
#include "settings.hpp"

#include <charconv>
#include <cstring>

namespace {

// 24 characters hold the longest 64-bit number, which takes 20 with its sign.
void appendInteger(std::string& out, std::int64_t value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

} // namespace

bool powerLine(const BlockLineFacts& facts, std::string& out) {
    ResultRecord record{};
    powerCalculation(facts.array, record, facts.rowCount, facts.colCount, facts.step, facts.factor);
    out += resultLineText(record.data(), captorCount);
    return true;
}

bool averageLine(const BlockLineFacts& facts, std::string& out) {
    ResultRecord record{};
    averageCalculation(facts.array, record, facts.rowCount, facts.colCount);
    out += resultLineText(record.data(), captorCount);
    return true;
}

bool blockIndexLine(const BlockLineFacts& facts, std::string& out) {
    // Decided before anything is appended, so out is unchanged when the block gets no line.
    if (!facts.origin.known || facts.origin.run == 0) {
        return false;
    }
    appendInteger(out, facts.line);
    out += ',';
    appendInteger(out, facts.origin.run);
    out += ',';
    appendInteger(out, facts.number);
    out += ',';
    appendInteger(out, facts.array[0][0]);
    out += ',';
    // rowCount must be at least 1 here, or the index falls before the array.
    appendInteger(out, facts.array[facts.rowCount - 1][0]);
    out += ',';
    out += originKindName(facts.origin.kind);
    out += ',';
    // UTF-8 throughout, so that a reader with no encoding given reads every line of it.
    appendQuotedField(out, utf8Escaped(facts.origin.name));
    out += '\n';
    return true;
}

bool bandPowerLine(const BlockLineFacts& facts, std::string& out) {
    BandPowers powers{};
    bandPowerCalculation(facts.array, powers, facts.rowCount, facts.colCount, freqEch);
    appendInteger(out, facts.line);
    for (double power : powers) {
        out += ',';
        appendFixed(out, power);
    }
    out += '\n';
    return true;
}

// The comparison is exact, case included.
int resultTableFind(const char* name) {
    for (int i = 0; i < resultFileCount; ++i) {
        if (std::strcmp(resultTable[i].name, name) == 0) {
            return i;
        }
    }
    return -1;
}

const char* originKindName(OriginKind kind) {
    switch (kind) {
    case OriginKind::device:
        return "device";
    case OriginKind::pipe:
        return "pipe";
    case OriginKind::file:
        return "file";
    }
    // Reached only by a value outside the enumerators.
    return "pipe";
}

// Compares with originKindName's own texts, so the two directions agree; a new kind must also join
// this list. kind is untouched on false.
bool originKindFromName(std::string_view name, OriginKind& kind) {
    for (OriginKind k : {OriginKind::device, OriginKind::pipe, OriginKind::file}) {
        if (name == originKindName(k)) {
            kind = k;
            return true;
        }
    }
    return false;
}

// The text a"b becomes "a""b", and an empty text becomes "".
void appendQuotedField(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}
