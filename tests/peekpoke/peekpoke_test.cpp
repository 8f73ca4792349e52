// The memory tool's number parsing and dump lines; the command line itself
// is tested end to end by peekpoke_cli.sh.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "peekpoke/peekpoke.h"

namespace {

using peekpoke::dump_line;
using peekpoke::parse_hex;

TEST(PeekpokeNumbers, HexOnlyWholeAndInRange) {
    struct Case {
        const char* text;
        std::uint64_t max;
        bool ok;
        std::uint64_t value;
    };
    // The limit is inclusive: ffffffff passes with m32, and 100000000 is the first value refused.
    const std::uint64_t m64 = ~std::uint64_t(0), m32 = 0xFFFFFFFF;
    const Case cases[] = {
        {"1000", m64, true, 0x1000},
        {"0x1000", m64, true, 0x1000},
        {"0XfFe0F000", m64, true, 0xFFE0F000},
        {"ffffffffffffffff", m64, true, m64},
        {"ffffffff", m32, true, m32},
        {"0", m64, true, 0},
        {"0x0", m64, true, 0},
        {"", m64, false, 0},
        {"0x", m64, false, 0},
        {"10zz", m64, false, 0},
        {"zz", m64, false, 0},
        {"-1", m64, false, 0},
        {"+1", m64, false, 0},
        {" 1", m64, false, 0},
        {"1 ", m64, false, 0},
        {"0x0x1", m64, false, 0},
        {"10000000000000000", m64, false, 0},  // 65 bits
        {"100000000", m32, false, 0},          // a count above 32 bits
    };
    for (const Case& c : cases) {
        // A marker that none of the cases parse to. It must still be there after a refusal, so the
        // test also requires parse_hex to leave its output alone on failure.
        std::uint64_t v = 0xDEAD;
        EXPECT_EQ(parse_hex(c.text, c.max, v), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, c.ok ? c.value : 0xDEAD) << '"' << c.text << '"';
    }
}

// Memory bytes of a unit value as this host stores it.
std::vector<std::uint64_t> units_of(const std::string& bytes, unsigned width) {
    std::vector<std::uint64_t> out;
    // Bytes at the end that don't fill a whole unit are dropped.
    for (std::size_t i = 0; i + width <= bytes.size(); i += width) {
        std::uint64_t v = 0;
        for (unsigned b = 0; b < width; ++b) {
            // For "AB" with width 2 a little-endian host gives 0x4241 and a big-endian one 0x4142.
            unsigned shift = std::endian::native == std::endian::big ? 8 * (width - 1 - b) : 8 * b;
            // The cast to an unsigned byte keeps a char of 0x80 or more from being sign-extended
            // over the higher bytes.
            v |= std::uint64_t(std::uint8_t(bytes[i + b])) << shift;
        }
        out.push_back(v);
    }
    return out;
}

// Blanks stand for the units outside the range, in the hex and the character
// columns; the characters are the values' bytes in memory order.
TEST(PeekpokeDump, LinesFromTheValuesRead) {
    struct Case {
        std::uint64_t line;
        // width is the bytes per unit, and first is the index within the line of the first unit
        // supplied.
        unsigned width, first;
        std::vector<std::uint64_t> units;
        std::string want;
    };
    const std::string abcd = "ABCD";
    // A line covers 16 bytes, and each unit takes 2 * width digits plus a space. With width 2
    // there are eight units of five columns, so two values leave 6 * 5 blanks and then 12 blank
    // characters. Bytes 0x0A, 0x00 and 0x7F appear as dots, while 0x20 stays a space.
    const Case cases[] = {
        {0x1000, 2, 0, units_of(abcd, 2),
         std::string("\n0000000000001000: ") + (std::endian::native == std::endian::big ? "4142 4344 " : "4241 4443 ") +
             std::string(6 * 5, ' ') + "ABCD" + std::string(12, ' ')},
        {0xFF0, 1, 14, {0x41, 0x0A},
         "\n0000000000000ff0: " + std::string(14 * 3, ' ') + "41 0a " + std::string(14, ' ') + "A."},
        {0x2000, 8, 1, {0x4142434445464748},
         "\n0000000000002000: " + std::string(17, ' ') + "4142434445464748 " + std::string(8, ' ') +
             (std::endian::native == std::endian::big ? "ABCDEFGH" : "HGFEDCBA")},
        {0x30, 4, 1, {0x7E7F2020, 0x00000031},
         "\n0000000000000030: " + std::string(9, ' ') + "7e7f2020 00000031 " + std::string(9, ' ') +
             std::string(4, ' ') + (std::endian::native == std::endian::big ? "~.  ...1" : "  .~1...") +
             std::string(4, ' ')},
    };
    // The expected text starts with the newline and has none at the end, and trailing blanks count
    // in the comparison.
    for (const Case& c : cases) EXPECT_EQ(dump_line(c.line, c.width, c.first, c.units), c.want);
}

}  // namespace
