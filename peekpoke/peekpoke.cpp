/*
 * Runs one command against physical memory: peekpoke_main secures the standard descriptors,
 * run_command looks the name up in a table and checks the argument count, and the handler parses
 * its numbers and works on a mapped window. Reads go through mem_read and dump_line; writes and
 * fills share fill. The window lives in a dev_mem local to one command, obtained from map_dev_mem
 * and given back by unmap_dev_mem. Arguments are parsed before mapping, so a malformed number
 * leaves memory untouched. Standard output is flushed and checked last.
 */
#include "peekpoke/peekpoke.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

namespace peekpoke {
namespace {

// Physical addresses above 4 GiB must reach the mapping on the 32-bit card.
static_assert(sizeof(off_t) == 8, "peekpoke needs 64-bit file offsets");

// Each argc is enforced before the handler runs, so handlers index argv without checks of their
// own. The width is not stored here: width_of takes it from the name, so name and help text must
// agree.
constexpr std::array<mem_op, 15> mem_op_handler{{
    {"r", 3, mem_read, "r   [ addr ] [ size ]         - read physical memory, width is 4-byte"},
    {"r.b", 3, mem_read, "r.b [ addr ] [ size ]         - read physical memory, width is 1-byte"},
    {"r.w", 3, mem_read, "r.w [ addr ] [ size ]         - read physical memory, width is 2-byte"},
    {"r.l", 3, mem_read, "r.l [ addr ] [ size ]         - read physical memory, width is 4-byte"},
    {"r.d", 3, mem_read, "r.d [ addr ] [ size ]         - read physical memory, width is 8-byte"},
    {"w", 3, mem_write, "w   [ addr ] [ data ]         - write physical memory, width is 4-byte"},
    {"w.b", 3, mem_write, "w.b [ addr ] [ data ]         - write physical memory, width is 1-byte"},
    {"w.w", 3, mem_write, "w.w [ addr ] [ data ]         - write physical memory, width is 2-byte"},
    {"w.l", 3, mem_write, "w.l [ addr ] [ data ]         - write physical memory, width is 4-byte"},
    {"w.d", 3, mem_write, "w.d [ addr ] [ data ]         - write physical memory, width is 8-byte"},
    {"f", 4, mem_fill, "f   [ addr ] [ data ] [ num ] - fill physical memory, width is 4-byte"},
    {"f.b", 4, mem_fill, "f.b [ addr ] [ data ] [ num ] - fill physical memory, width is 1-byte"},
    {"f.w", 4, mem_fill, "f.w [ addr ] [ data ] [ num ] - fill physical memory, width is 2-byte"},
    {"f.l", 4, mem_fill, "f.l [ addr ] [ data ] [ num ] - fill physical memory, width is 4-byte"},
    {"f.d", 4, mem_fill, "f.d [ addr ] [ data ] [ num ] - fill physical memory, width is 8-byte"},
}};

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

const char* mem_file() {
    const char* e = std::getenv("DEV_MEM");
    return e ? e : "/dev/mem";
}

// The third character of the command names the width.
unsigned width_of(const char* cmd) {
    if (cmd[0] == '\0' || cmd[1] != '.') return 4;
    switch (cmd[2]) {
    case 'b': return 1;
    case 'w': return 2;
    case 'd': return 8;
    default: return 4;
    }
}

void usage(std::FILE* to) {
    std::fputs("Usage:\n", to);
    for (const mem_op& op : mem_op_handler) std::fprintf(to, "peekpoke %s\n", op.help);
}

// A malformed or out-of-range argument: the reason, then how to call.
bool number(const char* text, std::uint64_t max, std::uint64_t& out) {
    if (parse_hex(text, max, out)) return true;
    std::fprintf(stderr, "ERROR: bad number '%s'\n", text);
    usage(stderr);
    return false;
}

// Volatile makes the compiler perform the access as written instead of dropping or merging it,
// which matters for device registers. p must be aligned for T: mem_read rounds its address down
// and fill refuses an unaligned one.
template <class T>
T load(const volatile std::uint8_t* p) {
    return *reinterpret_cast<const volatile T*>(p);
}
template <class T>
void store(volatile std::uint8_t* p, T v) {
    *reinterpret_cast<volatile T*>(p) = v;
}

// Offset of the more significant word of a 64-bit unit.
constexpr std::size_t kHighWord = std::endian::native == std::endian::big ? 0 : 4;
constexpr bool kWide = sizeof(void*) >= sizeof(std::uint64_t);

// One access of the unit's width. Without 64-bit accesses an 8-byte unit
// is two word accesses, the more significant first.
std::uint64_t read_unit(const volatile std::uint8_t* p, unsigned width) {
    switch (width) {
    case 1: return load<std::uint8_t>(p);
    case 2: return load<std::uint16_t>(p);
    case 4: return load<std::uint32_t>(p);
    default: break;
    }
    // The switch leaves width 8. Where kWide is false, the halves are read in separate statements,
    // because operands of one expression could be evaluated in either order. Halves 0x00000001 and
    // 0x00000002 give 0x0000000100000002.
    if constexpr (kWide) return load<std::uint64_t>(p);
    std::uint64_t hi = load<std::uint32_t>(p + kHighWord);
    std::uint64_t lo = load<std::uint32_t>(p + (4 - kHighWord));
    return hi << 32 | lo;
}

void write_unit(volatile std::uint8_t* p, unsigned width, std::uint64_t v) {
    switch (width) {
    case 1: return store(p, std::uint8_t(v));
    case 2: return store(p, std::uint16_t(v));
    case 4: return store(p, std::uint32_t(v));
    default: break;
    }
    if constexpr (kWide) return store(p, v);
    store(p + kHighWord, std::uint32_t(v >> 32));
    store(p + (4 - kHighWord), std::uint32_t(v));
}

// A closed standard descriptor would be the next open's: the memory file
// would take the dump or the messages. Each closed one is held on /dev/null,
// opened the wrong way round, so that using it fails instead.
bool hold_standard_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        // open returns the lowest free descriptor, and the loop goes upward with the lower ones
        // already in use, so got normally equals fd. Any other descriptor is closed before
        // failing.
        if (got == fd) continue;
        if (got >= 0) ::close(got);
        return false;
    }
    return true;
}

// Output that never arrived is a failure: a dump cut short must not pass.
bool output_written() {
    // fflush reports on data still buffered; ferror also catches a write that failed earlier,
    // while the dump was being printed.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    std::fprintf(stderr, "ERROR: cannot write to standard output: %s\n", std::strerror(errno));
    return false;
}

int run_command(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("ERROR: too few argument!\n", stderr);
        usage(stderr);
        return -1;
    }
    if (std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0 ||
        std::strcmp(argv[1], "-h") == 0) {
        usage(stdout);
        return 0;
    }
    for (const mem_op& op : mem_op_handler) {
        if (std::strcmp(op.name, argv[1]) != 0) continue;
        // Both counts include the command name but not the program name: peekpoke r 1000 10 has
        // argc 4, and 3 matches the table.
        if (argc - 1 != op.argc) {
            std::fputs("ERROR: too many or few argument!\n", stderr);
            usage(stderr);
            return -1;
        }
        return op.handler(argc - 1, argv + 1) < 0 ? -1 : 0;
    }
    std::fprintf(stderr, "ERROR: unknown command %s\n", argv[1]);
    usage(stderr);
    return -1;
}

int fill(unsigned width, std::uint64_t addr, std::uint64_t data, std::uint64_t count) {
    // With width 4, address 0x1002 leaves 2 and is refused. This comes before the zero count, so
    // an unaligned address fails even with nothing to fill.
    if (addr % width != 0) {
        std::printf("ERROR: unaligned address: %016llx\n", static_cast<unsigned long long>(addr));
        return -1;
    }
    // map_dev_mem refuses a length of zero, so an empty fill succeeds here without opening the
    // memory file.
    if (count == 0) return 0;
    dev_mem m;
    const std::uint64_t len = width * count;  // count is 32-bit: no overflow
    void* page = map_dev_mem(m, mem_file(), addr, len);
    if (!page) return -1;
    // The mapping begins at a page boundary, so the offset inside the page is added back: with 4
    // KiB pages, address 0x12345678 lies 0x678 bytes into the window at 0x12345000.
    volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(page) + (addr - m.offset);
    for (std::uint64_t i = 0; i < count; ++i) write_unit(p + i * width, width, data);
    unmap_dev_mem(m);
    return 0;
}

}  // namespace

bool parse_hex(const char* text, std::uint64_t max, std::uint64_t& out) {
    std::string_view s(text);
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty()) return false;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    // Parsing must reach the end of the text, so 12g fails although 12 was read. On failure out
    // keeps its old value.
    if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
    out = v;
    return true;
}

char print_char(std::uint8_t c) { return c >= 0x20 && c < 0x7F ? char(c) : '.'; }

std::string dump_line(std::uint64_t line_addr, unsigned width, unsigned first,
                      std::span<const std::uint64_t> units) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "\n%016llx: ", static_cast<unsigned long long>(line_addr));
    std::string s = buf;
    std::array<char, 16> chars;
    chars.fill(' ');
    const unsigned slots = 16 / width;
    for (unsigned k = 0; k < slots; ++k) {
        // The first test keeps the subtraction from wrapping. With width 4, first 1 and two units,
        // slots 0 and 3 are blank; the padding equals a printed unit, so the columns stay aligned.
        if (k < first || k - first >= units.size()) {
            s.append(2 * width + 1, ' ');
            continue;
        }
        const std::uint64_t v = units[k - first];
        std::snprintf(buf, sizeof buf, "%0*llx ", int(2 * width), static_cast<unsigned long long>(v));
        s += buf;
        for (unsigned b = 0; b < width; ++b) {
            // On a little-endian machine the lowest byte of the value came from the lowest
            // address: 0x44434241 prints as 44434241 in the number column but as ABCD in the
            // characters.
            unsigned shift = std::endian::native == std::endian::big ? 8 * (width - 1 - b) : 8 * b;
            chars[k * width + b] = print_char(std::uint8_t(v >> shift));
        }
    }
    s.append(chars.begin(), chars.end());
    return s;
}

void* map_dev_mem(dev_mem& m, const char* path, std::uint64_t phys, std::uint64_t len) {
    const std::uint64_t page = std::uint64_t(::sysconf(_SC_PAGESIZE));
    // Zero is tested first so that len - 1 cannot wrap. Comparing with the room left above phys
    // avoids a sum that might overflow.
    if (len == 0 || len - 1 > kMax64 - phys) {
        std::fprintf(stderr, "ERROR: range %016llx + %llx wraps\n", static_cast<unsigned long long>(phys),
                     static_cast<unsigned long long>(len));
        return nullptr;
    }
    const std::uint64_t last = phys + (len - 1);
    const std::uint64_t start = phys & ~(page - 1);
    // With 4 KiB pages, phys 0x1FFC and len 8 give last 0x2003, start 0x1000 and last_page_byte
    // 0x2FFF, so the window is two pages, 0x2000 bytes.
    const std::uint64_t last_page_byte = last | (page - 1);
    if (last_page_byte > std::uint64_t(std::numeric_limits<off_t>::max()) ||
        last_page_byte - start >= std::numeric_limits<std::size_t>::max()) {
        std::fprintf(stderr, "ERROR: range %016llx + %llx is too large to map\n",
                     static_cast<unsigned long long>(phys), static_cast<unsigned long long>(len));
        return nullptr;
    }
    const std::size_t window = std::size_t(last_page_byte - start + 1);
    // The same window is handed back without a new open. The path is not compared, so one dev_mem
    // belongs with one file.
    if (m.addr && m.offset == start && m.length == window) return m.addr;
    unmap_dev_mem(m);

    // The shared writable mapping below needs O_RDWR, even when the command only reads.
    int fd = ::open(path, O_RDWR | O_SYNC);
    if (fd < 0) {
        std::fprintf(stderr, "open '%s' failed\n", path);
        return nullptr;
    }
    struct stat st;
    // The size is checked for regular files only. A 4096-byte file admits last 0xFFF but not
    // 0x1000.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_size <= 0 || last >= std::uint64_t(st.st_size))) {
        std::fprintf(stderr, "ERROR: range %016llx + %llx ends beyond '%s' (%lld bytes)\n",
                     static_cast<unsigned long long>(phys), static_cast<unsigned long long>(len), path,
                     static_cast<long long>(st.st_size));
        ::close(fd);
        return nullptr;
    }
    void* a = ::mmap(nullptr, window, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(start));
    if (a == MAP_FAILED) {
        std::fprintf(stderr, "mmap '%s' failed\n", path);
        ::close(fd);
        return nullptr;
    }
    m = dev_mem{fd, start, window, a};
    return a;
}

void unmap_dev_mem(dev_mem& m) {
    if (m.addr) ::munmap(m.addr, m.length);
    if (m.fd >= 0) ::close(m.fd);
    m = dev_mem{};
}

int mem_read(int, char** argv) {
    const unsigned width = width_of(argv[0]);
    std::uint64_t addr = 0, size = 0;
    if (!number(argv[1], kMax64, addr) || !number(argv[2], kMax32, size)) return -1;
    // Address and size are rounded separately to whole units: width 4, address 0x1006 and size 5
    // give start 0x1004 and len 8.
    const std::uint64_t start = addr & ~std::uint64_t(width - 1);
    const std::uint64_t len = (size + width - 1) & ~std::uint64_t(width - 1);
    if (len == 0) {
        std::fputs("\n", stdout);
        return 0;
    }
    dev_mem m;
    void* page = map_dev_mem(m, mem_file(), start, len);
    if (!page) return -1;
    const volatile std::uint8_t* base = static_cast<const volatile std::uint8_t*>(page) + (start - m.offset);
    const std::uint64_t last = start + (len - 1);
    // Each unit is read once; the line is printed from the values read.
    for (std::uint64_t line = start & ~std::uint64_t(15);; line += 16) {
        const std::uint64_t from = std::max(start, line);
        const std::uint64_t to = std::min(last, line + 15);
        const unsigned first = unsigned((from - line) / width);
        const unsigned n = unsigned((to - from + 1) / width);
        std::array<std::uint64_t, 16> units{};
        for (unsigned k = 0; k < n; ++k) units[k] = read_unit(base + (from - start) + k * width, width);
        std::fputs(dump_line(line, width, first, std::span(units.data(), n)).c_str(), stdout);
        // Subtracting, instead of comparing line + 16 with last, keeps the end test right near the
        // top of the address space.
        if (last - line < 16) break;
    }
    std::fputs("\n", stdout);
    unmap_dev_mem(m);
    return 0;
}

int mem_write(int, char** argv) {
    std::uint64_t addr = 0, data = 0;
    if (!number(argv[1], kMax64, addr) || !number(argv[2], kMax64, data)) return -1;
    return fill(width_of(argv[0]), addr, data, 1);
}

int mem_fill(int, char** argv) {
    std::uint64_t addr = 0, data = 0, count = 0;
    if (!number(argv[1], kMax64, addr) || !number(argv[2], kMax64, data) || !number(argv[3], kMax32, count))
        return -1;
    // count is hexadecimal and counts units, not bytes: f.d with 10 fills sixteen units, 128
    // bytes.
    return fill(width_of(argv[0]), addr, data, count);
}

int peekpoke_main(int argc, char** argv) {
    // Before anything is opened; without its standard descriptors the tool
    // cannot tell anyone, so it only fails.
    if (!hold_standard_fds()) return -1;
    const int r = run_command(argc, argv);
    return output_written() ? r : -1;
}

}  // namespace peekpoke
