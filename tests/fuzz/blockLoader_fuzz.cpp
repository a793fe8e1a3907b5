// Any file content loads without harm, and as a plain line-by-line, field-by-field reading
// with strtoll would load it.
#include "fileDescriptor.hpp"
#include "getArray.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The slow reading that the parser is compared with. Each line is cut off first because strtoll
// skips leading white space, line feeds included, and would otherwise take a number from the next
// row.
RawDataArray reference(std::string_view text, int rowCount, int colCount) {
    RawDataArray array = get(rowCount, colCount);
    for (int row = 0; row < rowCount && !text.empty(); ++row) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        for (int field = 0; field < colCount; ++field) {
            std::size_t comma = line.find(',');
            // The copy ends the field with a null character, which strtoll needs and a string_view
            // does not give.
            std::string piece(line.substr(0, comma));
            errno = 0;
            array[row][field] = std::strtoll(piece.c_str(), nullptr, 10);
            if (comma == std::string_view::npos) {
                break;
            }
            line.remove_prefix(comma + 1);
        }
    }
    return array;
}

} // namespace

// The first two bytes choose the size, 0 to 39 rows and 0 to 11 columns, and the rest is the text:
// bytes 42 and 14 give 2 rows of 2 columns.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const int rowCount = data[0] % 40;
    const int colCount = data[1] % 12;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    RawDataArray parsed = get(rowCount, colCount);
    parseRawData(text, parsed, rowCount, colCount);
    const RawDataArray expected = reference(text, rowCount, colCount);
    if (parsed.cells != expected.cells) {
        std::abort();
    }

    // The same content as a file.
    FileDescriptor file(::memfd_create("block", 0));
    if (file.fd < 0 || !writeAll(file.fd, text)) {
        std::abort();
    }
    // Opening this name gives a new file offset at the start, whereas file.fd stands at the end
    // after the write.
    const std::string name = "/proc/self/fd/" + std::to_string(file.fd);
    auto loaded = getRawDataArray(name.c_str(), rowCount, colCount);
    file.close();
    // The loader must return a block exactly when the reference counts as complete, and then with
    // the same cells.
    if (loaded.has_value() != checkArrayFullyFill(expected, rowCount, colCount) ||
        (loaded && loaded->cells != expected.cells)) {
        std::abort();
    }
    return 0;
}
