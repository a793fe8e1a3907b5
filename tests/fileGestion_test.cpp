/*
 * Checks the decimal text that appendFixed produces, the result lines that writeDataInFile
 * appends, and the way power and average write those lines. The formatting tests compare text with
 * printf's "%f" and with std::to_chars at six decimals, over chosen edge cases, random bit
 * patterns and a comma-decimal locale. The file tests run inside a temporary directory, because
 * result files are named by relative paths. The last test feeds blocks of raw data to each
 * statistic and checks its return value, its result file and its error output together.
 */
#include "fileGestion.hpp"

#include "average.hpp"
#include "power.hpp"
#include "settings.hpp"
#include "testUtil.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using testUtil::readFile;

// The longest finite double needs 309 integer digits, a sign, a point, six decimals and the
// terminator, 318 characters in all, so 400 cannot truncate.
std::string printfFixed(double value) {
    char text[400];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// Comparing text rather than numbers also pins the sign of zero and the spelling of infinity:
// -1e-7 must give "-0.000000". The ties show both directions of rounding to even: 0.0078125 gives
// 0.007812, while 0.0234375 gives 0.023438.
TEST(FileGestion, FixedMatchesPrintf) {
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             2.5,
                             -3.0,
                             3.992,
                             250.5,
                             0.0078125, // halfway at six decimals: ties go to even
                             0.0234375,
                             -0.0000005,
                             1e-7,
                             -1e-7,
                             123456789.123456789,
                             70368744177664.0 * 499 * 0.004 * 0.5,
                             1e20,
                             -1e300,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (double value : values) {
        // A fresh string for each value is needed, since appendFixed adds to what the string
        // already holds.
        std::string text;
        appendFixed(text, value);
        EXPECT_EQ(text, printfFixed(value)) << value;
    }
}

// The integer way and the general one meet where value * 10^6 nears 2^64 and where a value is
// too small for a sixth decimal; ties at six decimals are multiples of 2^-7 with an odd
// numerator. Random bit patterns everywhere between, both signs.
TEST(FileGestion, FixedMatchesToCharsAcrossExponents) {
    const auto general = [](double value) {
        char text[400];
        return std::string(
            text, std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6).ptr);
    };
    // Boundaries come with their neighbouring doubles, so a comparison off by one step shows up.
    // From 2^52 upwards doubles have no fraction; the one just below is 4503599627370495.5. Around
    // 5e-7 the text changes between 0.000000 and 0.000001.
    std::vector<double> values = {std::nextafter(18446744073709.551615, 0.0),
                                  18446744073709.551615,
                                  std::nextafter(18446744073709.551615, 1e300),
                                  4503599627370496.0, // 2^52
                                  std::nextafter(4503599627370496.0, 0.0),
                                  5e-7,
                                  std::nextafter(5e-7, 0.0),
                                  std::nextafter(5e-7, 1.0),
                                  std::ldexp(1.0, -21),
                                  std::ldexp(1.0, -127),
                                  std::ldexp(1.0, -128),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::quiet_NaN()};
    for (std::uint64_t odd = 1; odd < 4000; odd += 2) {
        values.push_back(std::ldexp(static_cast<double>(odd), -7));
        // Scaled by 10^6, these leave an odd number of sixteenths, so they are never exact ties,
        // unlike the values pushed just before them.
        values.push_back(std::ldexp(static_cast<double>(odd) * 5 * 5 * 5, -10));
    }
    // The fixed seed gives the same values on every run, so a reported mismatch can be reproduced.
    std::mt19937_64 random(20270103);
    for (int i = 0; i < 200000; ++i) {
        // Exponents from about 2^-60 to 2^60, and a tenth anywhere.
        std::uint64_t bits = random();
        if (i % 10 != 0) {
            const std::uint64_t exponent = 1023 - 60 + random() % 121;
            // Only the 11 exponent bits are replaced; the random sign and mantissa stay. Untouched
            // patterns, one in ten, may also be subnormal, infinite or NaN.
            bits = (bits & ~(std::uint64_t{0x7FF} << 52)) | exponent << 52;
        }
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
    }
    int mismatches = 0;
    for (double value : values) {
        std::string text;
        appendFixed(text, value);
        // The right side of && runs only on a mismatch, so the counter stays exact while just the
        // first five are printed. Comparing text lets NaN match, which comparing values would not.
        if (text != general(value) && ++mismatches <= 5) {
            ADD_FAILURE() << std::hexfloat << value << ": " << text << " against "
                          << general(value);
        }
    }
    EXPECT_EQ(mismatches, 0);
    for (double value : {0.0078125, 0.0234375, 18446744073709.551615, 123.4567895}) {
        std::string text;
        appendFixed(text, -value);
        EXPECT_EQ(text, printfFixed(-value));
    }
}

TEST(FileGestion, FixedIgnoresTheLocale) {
    // A locale with a decimal comma, compiled for the test when the system has none.
    testUtil::TempDir dir;
    if (std::setlocale(LC_ALL, "fr_FR.UTF-8") == nullptr) {
        // The locale is compiled into the temporary directory under the name "fr"; LOCPATH then
        // makes setlocale look there, so the later call asks for "fr".
        const std::string build =
            "localedef -i fr_FR -f UTF-8 " + (dir.path / "fr").string() + " >/dev/null 2>&1";
        if (std::system(build.c_str()) != 0) {
            GTEST_SKIP() << "no locale with a decimal comma can be made here";
        }
        ::setenv("LOCPATH", dir.path.c_str(), 1);
        ASSERT_NE(std::setlocale(LC_ALL, "fr"), nullptr);
    }
    // Without this check the test could pass under a locale that uses a decimal point and prove
    // nothing.
    ASSERT_EQ(printfFixed(2.5), "2,500000"); // the locale is in force
    std::string text;
    appendFixed(text, 2.5);
    // The locale is process-wide, so it is put back before the expectation, but only after
    // appendFixed has run under it.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    EXPECT_EQ(text, "2.500000");
}

// Member order matters: dir is built first because cd takes its path, and cd is destroyed before
// dir.
struct InTempDir : testing::Test {
    testUtil::TempDir dir;
    testUtil::ScopedChdir cd{dir.path};
};

using WriteDataInFile = InTempDir;

TEST_F(WriteDataInFile, AppendsOneLinePerCall) {
    const double three[] = {1.0, 2.5, -3.0};
    EXPECT_TRUE(writeDataInFile("averageData.csv", three, 3));
    const double one[] = {0.25};
    EXPECT_TRUE(writeDataInFile("averageData.csv", one, 1));
    EXPECT_EQ(readFile("averageData.csv"), "1.000000 , 2.500000 , -3.000000\n0.250000\n");

    // With a count of zero the call still succeeds and creates the file, but writes nothing, not
    // even a newline.
    EXPECT_TRUE(writeDataInFile("empty.csv", one, 0));
    EXPECT_TRUE(std::filesystem::exists("empty.csv"));
    EXPECT_EQ(readFile("empty.csv"), "");
}

TEST_F(WriteDataInFile, ReportsAFileItCannotWrite) {
    std::filesystem::create_directory("directory.csv");
    // Nobody reads it: an open that waited for a reader would never return.
    ASSERT_EQ(::mkfifo("fifo.csv", 0666), 0);
    struct Case {
        const char* file;
        const char* message;
    };
    // The cases fail at different stages: /dev/full opens normally and refuses the data only when
    // it is written, so a check on opening alone would miss it.
    const Case cases[] = {
        {"directory.csv", "captorpipe: directory.csv: Is a directory\n"},
        {"fifo.csv", "captorpipe: fifo.csv: a FIFO or a socket; result lines are only written to "
                     "files\n"},
        {"/dev/full", "captorpipe: /dev/full: No space left on device\n"},
    };
    const double values[] = {1.0, 2.0};
    for (const Case& c : cases) {
        // The capture must exist before the call, and a new one per case keeps the messages apart.
        testUtil::StderrCapture err;
        EXPECT_FALSE(writeDataInFile(c.file, values, 2));
        EXPECT_EQ(err.release(), c.message);
    }
    // A device that takes the line is written as a file would be.
    EXPECT_TRUE(writeDataInFile("/dev/null", values, 2));
}

// Each statistic appends its line to its own result file, for a complete block only, and says
// why when the line cannot be written.
TEST_F(InTempDir, EachStatisticWritesItsLineForACompleteBlockOnly) {
    const double step = 1.0 / recordsPerSecond;
    // With 500 rows at 0.004 s per step, the block lasts 2 s and the factor is 0.5.
    const double factor = 1.0 / (nRow * step);
    struct Case {
        const char* name;
        // One signature lets the same loop drive both statistics; captureless lambdas convert to
        // this pointer, and the one for average ignores step and factor.
        int (*statistic)(const char* fileName, double step, double factor);
        const char* resultFile;
        RawDataArray block;
        std::string line;
    };
    const Case cases[] = {
        {"power",
         [](const char* file, double s, double f) { return power(file, nRow, nCol, s, f); },
         powerDataFileName, testUtil::constantBlock(2),
         testUtil::uniformResultLine("3.992000")}, // 4 x 499 intervals x 0.004 x 0.5
        {"average", [](const char* file, double, double) { return average(file, nRow, nCol); },
         averageDataFileName, testUtil::rampBlock(),
         "250.500000 , -2.000000 , 196608.000000 , -4.000000 , 327680.000000 , -6.000000 , "
         "458752.000000 , -8.000000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Result lines are appended, so a leftover file would break the exact comparison below.
        std::filesystem::remove(c.resultFile);
        testUtil::writeFile("RawData1.csv", testUtil::blockText(c.block));
        EXPECT_EQ(c.statistic("RawData1.csv", step, factor), 1);
        EXPECT_EQ(readFile(c.resultFile), c.line);

        // A zero timestamp, a missing row, a missing file: no line.
        RawDataArray zeroStamp = c.block;
        // The row count stays complete here, so only the zero in column 0 can cause the refusal.
        zeroStamp[17][0] = 0;
        RawDataArray shortBlock = c.block;
        shortBlock.rowCount = nRow - 1;
        testUtil::writeFile("RawData2.csv", testUtil::blockText(zeroStamp));
        testUtil::writeFile("RawData3.csv", testUtil::blockText(shortBlock));
        for (const char* incomplete : {"RawData2.csv", "RawData3.csv", "missing.csv"}) {
            EXPECT_EQ(c.statistic(incomplete, step, factor), 0) << incomplete;
        }
        // Still exactly one line, so the three refused inputs appended nothing.
        EXPECT_EQ(readFile(c.resultFile), c.line);

        std::filesystem::remove(c.resultFile);
        // A directory in place of the result file makes writing fail while RawData1.csv is still
        // complete, which separates -1, a failed write, from 0, an incomplete block.
        std::filesystem::create_directory(c.resultFile);
        testUtil::StderrCapture err;
        EXPECT_EQ(c.statistic("RawData1.csv", step, factor), -1);
        EXPECT_EQ(err.release(), "captorpipe: " + std::string(c.resultFile) + ": Is a directory\n");
        std::filesystem::remove(c.resultFile);
    }
}

} // namespace
