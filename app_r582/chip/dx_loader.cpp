/*
 * Moves files into chip memory and starts the chip's processors. DxLoadEx records the processor
 * and address in the handle's d7cfg, and DxWriteFromFile reads that record to decide whether
 * D7mips must first run a start stub, then writes the payload. D7Run later starts whatever is
 * recorded, so it needs a configuration that no failed load has dropped. File bytes travel as
 * big-endian words under swap mode 1, while jump code is written under mode 0, which a load leaves
 * behind. Beside this stand the product ini parser, a number parser and do_word, a text-driven
 * memory monitor built on it.
 */
#include "app_r582/chip/dx_loader.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "app_r582/chip/dx_memory.h"
#include "platform/common/fileroot.h"
#include "protocol/r582_wire.h"

// Number 6 is not used. load_image has its own names for some of these numbers (2 is "Mips0"
// there), so compare processors by number rather than by name.
const cpu_s cpu_tbl[9] = {
    {"APPMIPS", 1, CPU_TYPE_MIPS}, {"AUD0", 2, CPU_TYPE_MIPS}, {"AUD1", 3, CPU_TYPE_MIPS},
    {"SMIPS", 4, CPU_TYPE_MIPS},   {"PMM", 5, CPU_TYPE_PMM},   {"SP1", 7, CPU_TYPE_SPARC},
    {"VP1", 8, CPU_TYPE_SPARC},    {"SP0", 9, CPU_TYPE_SPARC}, {"VP0", 10, CPU_TYPE_SPARC},
};

namespace {

// Drops the top two address bits, so that 0x9A2FF000 and 0x1A2FF000 count as the same place.
constexpr std::uint32_t kMask = 0x3FFFFFFF;
// Start of the register window after masking: 0xBE488004 becomes 0x3E488004 and lies inside.
constexpr std::uint32_t kCnsBase = 0x3E000000;
constexpr std::uint32_t kCnsEnd = 0x3F000000;  // the register window's end
// Limits the number of reads, not the time; how long the wait lasts depends on how fast the device
// answers.
constexpr int kStubPolls = 524287;

bool in_cns(std::uint32_t addr) { return ((addr & kMask) & 0xFF000000) == kCnsBase; }

// Shared by every thread; callers are meant to take turns, the lock makes it so.
std::mutex g_conf_mu;
_COMM_SYS_CONF_INFO_ comm_sys_conf_info{};
// Row kept by get_cpu, null until the first match. It points into cpu_tbl, which lives as long as
// the program, so it is not to be deleted.
std::atomic<const cpu_s*> cpu_pnt{nullptr};

// Fills the numbers with all ones and sets just the first character of each text field; the rest
// stays zero. The record that D7_set_cfg allocates starts from zeros instead.
_parm_ make_default_parm() {
    _parm_ p{};
    p.init = p.addr = p.length = p.pciin = p.pciout = p.initseq = p.startseq = p.time = 0xFFFFFFFF;
    p.input_filename[0] = p.output_filename[0] = p.word[0] = p.cpu[0] = p.name[0] = char(0xFF);
    return p;
}
_parm_ parm = make_default_parm();

void unable_to_open(const char* path) { std::fprintf(stderr, "Unable to open file: \"%s\"\n", path); }

std::FILE* open_file(const char* path) {
    if (!path) return nullptr;
    return std::fopen(r582::plat::host_path(path).c_str(), "rb");
}

// Leaves the file at its first byte, so callers can read on directly. A negative result means the
// size is unknown, and callers have to test for it before doing arithmetic with it.
long file_size(std::FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    long z = std::ftell(f);
    std::rewind(f);
    return z;
}

// File bytes as the card's processor holds them in memory: big-endian words,
// the last one zero-padded.
std::vector<std::uint32_t> words_of(const std::uint8_t* p, std::size_t n) {
    // Bytes 12 34 56 78 9A become 0x12345678 and 0x9A000000. No bytes give an empty vector.
    std::vector<std::uint32_t> w((n + 3) / 4, 0);
    for (std::size_t i = 0; i < n; i += 4) {
        std::uint8_t b[4] = {};
        std::memcpy(b, p + i, std::min<std::size_t>(4, n - i));
        w[i / 4] = r582::load_u32(b, r582::WordOrder::big);
    }
    return w;
}

// Reads the whole of a small text file (at most `max` bytes).
enum class ReadText { ok, no_file, empty, no_memory };
// A file longer than max is cut without notice, and a read that yields nothing counts as empty.
// *out is assigned only for ReadText::ok.
ReadText read_text(const char* path, int max, std::string* out) {
    std::FILE* f = open_file(path);
    if (!f) return ReadText::no_file;
    std::vector<char> buf;
    try {
        buf.resize(std::size_t(max));
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        return ReadText::no_memory;
    }
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    std::fclose(f);
    if (n == 0) return ReadText::empty;
    out->assign(buf.data(), n);
    return ReadText::ok;
}

// Reads `n` header bytes from the start of a file; false for a shorter file.
dxErrCode read_head(const char* path, std::uint8_t* buf, std::size_t n) {
    std::FILE* f = open_file(path);
    if (!f) {
        unable_to_open(path);
        return DX_ERR_BAD_PARAMETER;
    }
    std::size_t got = std::fread(buf, 1, n, f);
    std::fclose(f);
    // An address taken from a header cut short would be whatever the buffer held.
    if (got < n) {
        std::fprintf(stderr, "Image file too short: \"%s\"\n", path);
        return DX_ERR_BAD_PARAMETER;
    }
    return DX_SUCCESS;
}

// Reads and decodes the file before taking the lock, so a missing or short file leaves the
// previous configuration in place and no thread waits on file access.
dxErrCode read_comm_sys_conf(const char* path) {
    std::uint8_t b[DX_IMAGE_PAYLOAD];
    if (dxErrCode r = read_head(path, b, sizeof b)) return r;
    std::uint32_t w[9];
    for (int i = 0; i < 9; ++i) w[i] = r582::load_u32(b + DX_IMAGE_HEADER + 4 * i, r582::WordOrder::big);
    std::lock_guard lk(g_conf_mu);
    // The nine words are assigned by position, so the order of the structure's members has to
    // match the order in the file.
    comm_sys_conf_info = {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8]};
    return DX_SUCCESS;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int parse_rows(const std::string& text, product_ini_row* rows) {
    return DxParserProductIni(text.data(), rows, int(text.size()));
}

// rows must have room for DX_PRODUCT_INI_ROWS entries however short the file is, because the
// parser clears that many. *n is set only on success.
dxErrCode read_product_ini(const char* path, product_ini_row* rows, int* n) {
    std::string text;
    switch (read_text(path, DX_PRODUCT_INI_MAX, &text)) {
    case ReadText::no_file: unable_to_open(path); return DX_ERR_BAD_PARAMETER;
    case ReadText::empty: std::fprintf(stderr, "Fail to read the ini file: \"%s\"\n", path); return DX_ERR_UNKNOWN;
    case ReadText::no_memory: return DX_ERR_MEMORY_ALLOCATION_FAILED;
    case ReadText::ok: break;
    }
    *n = parse_rows(text, rows);
    return DX_SUCCESS;
}

}  // namespace

// ---- product ini ----

int DxParserProductIni(const char* text, product_ini_row* rows, int len) {
    if (!rows) return 0;
    // The cleared table also ends every string: a token takes at most DX_PRODUCT_INI_TEXT - 1
    // characters, so the last byte of a field stays zero.
    std::memset(rows, 0, sizeof(product_ini_row) * DX_PRODUCT_INI_ROWS);
    if (!text || len <= 0) return 0;
    int r = 0, p = 0;
    bool value = false;
    auto at_end = [&] { return p >= len || text[p] == '\0'; };
    while (!at_end() && r < DX_PRODUCT_INI_ROWS) {
        while (!at_end() && blank(text[p])) ++p;
        if (at_end()) break;
        // "=" counts only at the start of a token. "Product = Z12U" and "Product =Z12U" both give
        // a row, but "Product=Z12U" is read as one long key. Line ends are plain blanks, so a
        // value may stand on the line after its key.
        if (text[p] == '=') {
            ++p;
            value = true;
            continue;
        }
        // A token is written over the field from its start (a second key
        // token before "=" leaves the first one's tail), cut to 63 characters.
        char* dst = value ? rows[r].value : rows[r].key;
        int k = 0;
        // Goes on to the end of the token even when the field is full, so that the cut-off tail is
        // not taken for the next token.
        for (; !at_end() && !blank(text[p]); ++p)
            if (k < DX_PRODUCT_INI_TEXT - 1) dst[k++] = text[p];
        if (value) {
            // A row counts only once its value has been stored; a key left without one at the end
            // of the text is not in the result.
            ++r;
            value = false;
        }
    }
    return r;
}

dxErrCode DxReadProductIniRows(const char* path, product_ini_row* rows, int* n) {
    if (!rows || !n) return DX_ERR_BAD_PARAMETER;
    return read_product_ini(path, rows, n);
}

dxErrCode DxGetProductIniLoadAddr(std::uint32_t* addr) {
    if (!addr) return DX_ERR_BAD_PARAMETER;
    *addr = 0x9A2FF000;
    return DX_SUCCESS;
}

dxErrCode DxLoadProductIni(DX_HANDLE h, std::uint32_t addr, const char* path) {
    if (!h) return DX_ERR_BAD_PARAMETER;
    product_ini_row rows[DX_PRODUCT_INI_ROWS];
    int n = 0;
    if (dxErrCode r = read_product_ini(path, rows, &n)) return r;
    // The mode is changed only when it was 0 and put back only in that case, so the caller finds
    // the mode it had. The file has been parsed by now, so a bad path never touches the mode.
    const bool set_swap = DxGetEndianSwap(h) == 0;
    if (set_swap) DxSetEndianSwap(h, 1);
    dxErrCode result = DX_SUCCESS;
    // The word's address comes from the row's position, not from its key: the fourth row goes to
    // addr + 12. Reordering the ini file therefore moves the values in chip memory.
    for (int i = 0; i < n; ++i) {
        std::uint32_t w;
        if (std::strcmp(rows[i].key, "Product") == 0) {
            // Takes the first four characters as a little-endian number: "Z12U" gives 0x5532315A.
            // A shorter value is filled up with the zeros the parser left in the row.
            w = __builtin_bswap32(r582::load_u32(reinterpret_cast<const std::uint8_t*>(rows[i].value),
                                                 r582::WordOrder::big));
        } else {
            // 64 bits, then cut: the card's 32-bit long would stop at 0x7FFFFFFF.
            w = std::uint32_t(std::strtoull(rows[i].value, nullptr, 16));
        }
        // The first failure is the result; the rows behind it are not written.
        if ((result = DxWrite(h, addr + 4 * std::uint32_t(i), 4, &w)) != DX_SUCCESS) break;
    }
    if (set_swap) DxSetEndianSwap(h, 0);
    return result;
}

int DxIsR12Product(DX_HANDLE, const char* path) {
    // The result is 1 for a match, 0 for none and negative when the file could not be used, so
    // callers have to compare with 1 instead of testing for non-zero.
    std::string text;
    switch (read_text(path, DX_PRODUCT_INI_MAX, &text)) {
    case ReadText::no_file: unable_to_open(path); return -2;
    case ReadText::empty: std::fprintf(stderr, "Fail to read the ini file: \"%s\"\n", path); return -1;
    case ReadText::no_memory: return -3;
    case ReadText::ok: break;
    }
    product_ini_row rows[DX_PRODUCT_INI_ROWS];
    int n = parse_rows(text, rows);
    for (int i = 0; i < n; ++i)
        if (std::strcmp(rows[i].key, "Product") == 0 &&
            (std::strcmp(rows[i].value, "Z12U") == 0 || std::strcmp(rows[i].value, "V12A") == 0)) {
            std::fprintf(stderr, "This is %s\n", rows[i].value);
            return 1;
        }
    return 0;
}

dxErrCode DxGetProductBootIni(DX_HANDLE, char* out, const char* path) {
    if (!out) return DX_ERR_BAD_PARAMETER;
    product_ini_row rows[DX_PRODUCT_INI_ROWS];
    int n = 0;
    if (dxErrCode r = read_product_ini(path, rows, &n)) return r;
    // out needs DX_PRODUCT_INI_TEXT bytes. With several BootIni rows the last one wins; with none,
    // out is left as it was and the call still succeeds, so callers should preset it.
    for (int i = 0; i < n; ++i)
        if (std::strcmp(rows[i].key, "BootIni") == 0) std::memcpy(out, rows[i].value, DX_PRODUCT_INI_TEXT);
    return DX_SUCCESS;
}

// ---- image files ----

_COMM_SYS_CONF_INFO_ DxCommSysConf() {
    // Returns a copy made under the lock, so a caller never sees words of two configurations
    // mixed.
    std::lock_guard lk(g_conf_mu);
    return comm_sys_conf_info;
}

dxErrCode DxGetImgLoadAddr(std::uint32_t* addr, const char* path) {
    if (!addr) return DX_ERR_BAD_PARAMETER;
    std::fprintf(stderr, "%s: image name =%s\n", "DxGetImgLoadAddr", path ? path : "");
    // The load address is the big-endian word at byte 16 of the header. *addr stays unchanged when
    // the header cannot be read.
    std::uint8_t b[DX_IMAGE_HEADER];
    if (dxErrCode r = read_head(path, b, sizeof b)) return r;
    *addr = r582::load_u32(b + 16, r582::WordOrder::big);
    return DX_SUCCESS;
}

dxErrCode DxGetDllLoadAddr(std::uint32_t* addr, const char* path) {
    if (!addr) return DX_ERR_BAD_PARAMETER;
    std::fprintf(stderr, "%s: image name =%s\n", "DxGetDllLoadAddr", path ? path : "");
    // Asking for the address also replaces the shared configuration that DxCommSysConf returns,
    // just as DxInitCommSysConf does.
    if (dxErrCode r = read_comm_sys_conf(path)) return r;
    *addr = DxCommSysConf().dll_start;
    return DX_SUCCESS;
}

dxErrCode DxInitCommSysConf(const char* path) {
    std::fprintf(stderr, "%s: comm conf image name =%s\n", "DxInitCommSysConf", path ? path : "");
    return read_comm_sys_conf(path);
}

namespace {

dxErrCode load_image(DX_HANDLE h, int n, std::uint32_t addr, const char* path) {
    const char* name;
    int type = CPU_TYPE_MIPS;
    switch (n) {
    // Number 0 shares the name and type of number 9 but loads the file whole, with no header
    // skipped. It has no row in kStartRegs, so a D7Run after such a load prints a message and
    // starts nothing.
    case 0:
    case 9: name = "SP0", type = CPU_TYPE_SPARC; break;
    case 1: name = "APPMIPS"; break;
    case 2: name = "Mips0"; break;
    case 3: name = "AUD1"; break;
    case 4: name = "SMIPS"; break;
    case 7: name = "SP1", type = CPU_TYPE_SPARC; break;
    default:
        // An unlisted number is only reported; the load goes on with the MIPS type, which makes
        // DxWriteFromFile run the start stub.
        std::fputs("Unkonw cpu\n", stderr);
        name = "Unknow cpu";
    }
    // Has to come before DxWriteFromFile, which takes the processor and its type from this record.
    if (dxErrCode r = DxSetCpuRunCfg(h, name, n, addr, type)) return r;
    std::FILE* f = open_file(path);
    if (!f) {
        unable_to_open(path);
        return DX_ERR_BAD_PARAMETER;
    }
    long z = file_size(f);
    long len = n == 0 ? z : z - long(DX_IMAGE_PAYLOAD);
    // An image without its whole header has no payload; a negative length
    // would load the file over most of the address space.
    if (z < 0 || len < 0) {
        std::fprintf(stderr, "Image file too short: \"%s\"\n", path);
        std::fclose(f);
        return DX_ERR_BAD_PARAMETER;
    }
    const std::uint64_t start = addr & kMask;
    // The sum is made in 64 bits so that a long file cannot wrap round and pass the test. An image
    // that ends exactly at DX_DRAM_END is accepted.
    if (start < DX_DRAM_BASE || start + std::uint64_t(len) > DX_DRAM_END) {
        std::fprintf(stderr, "Load address 0x%08x of \"%s\" is outside chip memory\n", addr, path);
        std::fclose(f);
        return DX_ERR_INVALID_ADDRESS;
    }
    // DxWriteFromFile reads from the current position, so the header has to be passed here.
    if (n != 0) std::fseek(f, long(DX_IMAGE_PAYLOAD), SEEK_SET);
    DxSetEndianSwap(h, 1);
    dxErrCode r = DxWriteFromFile(h, addr, addr + std::uint32_t(len), f);
    std::fclose(f);
    // Left at 0: the jump stubs are written in this mode.
    DxSetEndianSwap(h, 0);
    return r;
}

}  // namespace

// A failure also drops the record of an earlier good load on this handle. The emptied d7cfg makes
// D7_get_cfg, and with it D7Run, return DX_ERR_BAD_PARAMETER until a new configuration is
// recorded.
dxErrCode DxLoadEx(DX_HANDLE h, int n, std::uint32_t addr, const char* path) {
    if (!h) return DX_ERR_BAD_PARAMETER;
    const dxErrCode r = load_image(h, n, addr, path);
    if (r != DX_SUCCESS) {
        // The configuration is recorded first, for the stub's choice; a failed
        // load must not leave D7Run a start to make.
        delete h->d7cfg.cpup;
        delete h->d7cfg.parmp;
        h->d7cfg = _cfg_{};
    }
    return r;
}

dxErrCode DxWriteFromFile(DX_HANDLE h, std::uint32_t start, std::uint32_t end, std::FILE* f) {
    if (!h || !f || end < start) return DX_ERR_BAD_PARAMETER;
    _cfg_* cfg = nullptr;
    if (dxErrCode r = D7_get_cfg(h, &cfg)) return r;
    // The stub has to be loaded, started and finished before the payload is written. This stands
    // ahead of the test for zero length, so an empty payload still runs the stub.
    if (cfg->cpup->type == CPU_TYPE_MIPS)
        if (dxErrCode r = D7mips(h, DX_MIPS_INIT_IMAGE, cfg->cpup, start)) return r;
    const std::size_t n = end - start;
    if (n == 0) return DX_SUCCESS;
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(n);
    } catch (const std::bad_alloc&) {
        return DX_ERR_MEMORY_ALLOCATION_FAILED;
    }
    // The whole payload is read before the chip is touched with it, so a short file fails here
    // without leaving half an image in memory.
    if (std::fread(bytes.data(), 1, n, f) != n) {
        std::fputs("Fail to read the image file\n", stderr);
        return DX_ERR_UNKNOWN;
    }
    // Whole words, the last one zero-padded: a library need not be word-sized.
    std::vector<std::uint32_t> w = words_of(bytes.data(), n);
    return DxWrite(h, start, std::uint32_t(n), w.data());
}

dxErrCode DxReadToFile(DX_HANDLE h, std::uint32_t start, std::uint32_t end, std::FILE* f) {
    if (!h || !f || end < start) return DX_ERR_BAD_PARAMETER;
    const std::uint32_t n = end - start;
    if (n == 0) return DX_SUCCESS;
    std::vector<std::uint32_t> w;
    try {
        w.resize((n + 3) / 4);
    } catch (const std::bad_alloc&) {
        return DX_ERR_MEMORY_ALLOCATION_FAILED;
    }
    if (dxErrCode r = DxRead(h, start, n, w.data())) return r;
    std::vector<std::uint8_t> bytes(w.size() * 4);
    // Reverse of words_of. For 5 bytes, two words are read and turned into 8 bytes, of which the
    // first 5 go to the file.
    for (std::size_t i = 0; i < w.size(); ++i) r582::store_u32(bytes.data() + 4 * i, r582::WordOrder::big, w[i]);
    return std::fwrite(bytes.data(), 1, n, f) == n ? DX_SUCCESS : DX_ERR_UNKNOWN;
}

// ---- starting processors ----

dxErrCode D7mips(DX_HANDLE h, const char* stub_path, cpu_s* cpu, std::uint32_t) {
    if (!h || !cpu) return DX_ERR_BAD_PARAMETER;
    std::FILE* f = open_file(stub_path);
    if (!f) {
        unable_to_open(stub_path);
        return DX_ERR_BAD_PARAMETER;
    }
    const long z = file_size(f);
    std::uint8_t head[32] = {};
    const std::size_t got = z > 0 ? std::fread(head, 1, sizeof head, f) : 0;
    // The start address is the word at byte 8: a shorter file has none.
    if (z < 12 || got < 12) {
        std::fprintf(stderr, "Image file too short: \"%s\"\n", stub_path);
        std::fclose(f);
        return DX_ERR_BAD_PARAMETER;
    }
    // This one word says both where the stub is written and where the processor starts. For
    // numbers 1 to 4, _D7run accepts it only as a multiple of 0x1000.
    const std::uint32_t s = r582::load_u32(head + 8, r582::WordOrder::big);
    // Only the stub itself says where it goes; a boot vector outside the DRAM
    // window is fine, the chip's registers or a wrap past the top are not.
    const std::uint64_t from = s & kMask, to = from + ((std::uint64_t(z) + 3) & ~std::uint64_t(3));
    // to is one past the last byte, rounded up to whole words: 13 bytes count as 16. A stub ending
    // exactly at kCnsBase, or exactly at the top of the masked space, is accepted.
    if (to > std::uint64_t(kMask) + 1 || (from < kCnsEnd && to > kCnsBase)) {
        std::fprintf(stderr, "Start stub at 0x%08x of \"%s\" would cover chip registers or run past the address space\n",
                     s, stub_path);
        std::fclose(f);
        return DX_ERR_INVALID_ADDRESS;
    }
    std::rewind(f);
    const std::uint32_t bar = h->hDev && h->dwAddrSpace < h->hDev->dwNumAddrSpaces
                                  ? h->hDev->pAddrDesc[h->dwAddrSpace].dwBytes
                                  : 0;
    // The chunk is the smallest of the address space's size, 0x20000 and the file rounded up to
    // words; a 0x2345-byte stub in a large space gives 0x2348. Keeping it a multiple of 4 means
    // that zero padding can appear only after the last byte of the file. Since the file has at
    // least 12 bytes, 0 can only mean that the address space has no size.
    std::uint32_t c = (bar + 3) & ~3u;
    if (c > 0x20000) c = 0x20000;
    if (c > ((std::uint32_t(z) + 3) & ~3u)) c = (std::uint32_t(z) + 3) & ~3u;
    if (c == 0) {
        std::fclose(f);
        return DX_ERR_DEVICE_MISSING_RESOURCES;
    }
    std::vector<std::uint8_t> buf;
    try {
        buf.resize(c);
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        return DX_ERR_MEMORY_ALLOCATION_FAILED;
    }
    // Writing uses the masked address, while the start and the polling below use s as the stub
    // gives it.
    std::uint32_t at = s & kMask;
    for (;;) {
        std::size_t n = std::fread(buf.data(), 1, c, f);
        if (n == 0) break;
        std::vector<std::uint32_t> w = words_of(buf.data(), n);
        if (dxErrCode r = DxWrite(h, at, std::uint32_t(n), w.data())) {
            std::fclose(f);
            return r;
        }
        at += std::uint32_t(n);
    }
    std::fclose(f);
    _D7run(h, cpu, s, 0);
    // The stub reports that it is done by turning its own first word to zero. That word therefore
    // has to be non-zero in the file, or the first read would already end the wait. A failed read
    // ends it at once with that error.
    for (int i = 0; i < kStubPolls; ++i) {
        std::uint32_t v = 1;
        if (dxErrCode r = DxRead(h, s, 4, &v)) return r;
        if (v == 0) return DX_SUCCESS;
    }
    std::fputs("CPU halted by JTAG ???\n", stderr);
    return DX_ERR_TIMEOUT;
}

dxErrCode D7Run(DX_HANDLE h) {
    _cfg_* cfg = nullptr;
    if (dxErrCode r = D7_get_cfg(h, &cfg)) return r;
    return _D7run(h, cfg->cpup, cfg->parmp->addr, cfg->disp);
}

namespace {

// What _D7run needs to start one processor. An align of 0 means no alignment test, and those rows
// also have no vector register, because these processors begin at address 0 through a jump written
// there.
struct StartRegs {
    int num;
    std::uint32_t align, vector, reset, release;
};
constexpr StartRegs kStartRegs[] = {
    {1, 0x1000, 0xBE9000C0, 0xBE730F38, 0xBE488368},  {2, 0x1000, 0xBE6200C0, 0xBE730F20, 0xBE488328},
    {3, 0x1000, 0xBE4400C0, 0xBE730F10, 0xBE4882D8},  {4, 0x1000, 0xBE6300C0, 0xBE730F30, 0xBE48832C},
    {5, 0x100000, 0xBE8000C0, 0xBE820014, 0xBE488364}, {7, 0, 0, 0xBE730F60, 0xBE488250},
    {8, 0, 0, 0xBE730F70, 0xBE488254},                 {9, 0, 0, 0xBE730F48, 0xBE488220},
    {10, 0, 0, 0xBE730F58, 0xBE488224},
};

// Register accesses of a start: the first failure ends it.
struct Regs {
    DX_HANDLE h;
    // Once this holds an error, later reads return 0 and later writes are skipped, so _D7run can
    // write its sequence straight down and look at the result once at the end.
    dxErrCode first = DX_SUCCESS;
    std::uint32_t read(std::uint32_t a) {
        std::uint32_t v = 0;
        if (first == DX_SUCCESS) first = DxRead(h, a, 4, &v);
        return v;
    }
    void write(std::uint32_t a, std::uint32_t v) {
        if (first == DX_SUCCESS) first = DxWrite(h, a, 4, &v);
    }
    // The read makes a posted PCI write reach the chip before the next step follows.
    void write_back(std::uint32_t a, std::uint32_t v) {
        write(a, v);
        read(a);
    }
};

}  // namespace

// Makes the start address known to the processor, pulses its reset and then writes zero to its
// release register. print changes only the messages. A number without a row starts nothing, yet
// returns DX_SUCCESS, so success alone does not prove that a processor runs.
dxErrCode _D7run(DX_HANDLE h, cpu_s* cpu, std::uint32_t s, std::uint32_t print) {
    if (!h || !cpu) return DX_ERR_BAD_PARAMETER;
    const StartRegs* sr = nullptr;
    for (const StartRegs& r : kStartRegs)
        if (r.num == cpu->num) sr = &r;
    if (!sr) {
        std::fprintf(stderr, "\tWhat do you want to run... %s?\n", cpu->name);
        return DX_SUCCESS;
    }
    const char* name = cpu->name;
    // For number 1 a start of 0x80001800 leaves 0x800 over and is refused before any register is
    // touched.
    if (sr->align && s % sr->align) {
        std::fprintf(stderr,
                     "%s() %s start address must be %d%cb aligned, you have start address=%08x, will NOT RUN...\n",
                     "_D7run", name, sr->num == 5 ? 1024 : 4, 'K', s);
        return DX_ERR_BAD_PARAMETER;
    }
    Regs regs{h};
    if (sr->num <= 5) {
        if (print) {
            if (sr->num <= 4)
                std::fprintf(stderr, "\tReset@%s... BootV@%08x Reset@%08x\n", name, sr->vector, sr->reset);
            else {
                std::fprintf(stderr, "\tReset@%s... Reset@%08x\n", name, sr->reset);
                if (s != 0xBFC00000)
                    std::fprintf(stderr,
                                 "\t%s start vector is %08x only, but I will allow you to run, don't expect good "
                                 "things\n",
                                 name, 0xBFC00000u);
            }
            std::fprintf(stderr, "\tStart loaded App@%s... @%08x\n", name, s);
        }
        // The type in the record decides here, not the number: with CPU_TYPE_PMM the vector
        // register is left alone, and s is only checked and printed.
        if (cpu->type == CPU_TYPE_MIPS) regs.write_back(sr->vector, s);
    } else {
        if (print) {
            std::fprintf(stderr, "\tReset@%s... BootV@%08x Reset@%08x\n", name, 0u, sr->reset);
            std::fprintf(stderr, "\tStart loaded App@%s... @%08x\n", name, s & kMask);
        }
        // The jump has to be in memory before the reset pulse below, since the processor fetches
        // from address 0 as soon as it runs. It relies on swap mode 0, as DxLoadEx leaves it.
        if (dxErrCode r = sparc_jump_code(h, 1, 0, s & kMask)) return r;
    }
    // Only bit 0 changes: 0x10 is written as 0x11 and then as 0x10 again. If this read fails, the
    // 0 it returns is never written, because the writes after it are skipped.
    const std::uint32_t reset = regs.read(sr->reset);
    regs.write_back(sr->reset, reset | 1);
    regs.write_back(sr->reset, reset & ~1u);
    regs.write_back(sr->release, 0);
    return regs.first;
}

// The address is split into its upper 22 and lower 10 bits: s = 0x12345678 gives 0x23048D15 and
// 0xA2146278 before the byte reversal. The nop fills the delay slot, which a SPARC executes before
// the jump takes effect.
dxErrCode sparc_jump_code(DX_HANDLE h, std::uint32_t bar1, std::uint32_t bar2, std::uint32_t s) {
    // sethi %hi(s), %l1; or %l1, %lo(s), %l1; jmp %l1; nop - each word
    // byte-reversed, so that chip memory holds it most significant byte first
    // under swap mode 0.
    std::uint32_t w[4] = {0x23000000u | s >> 10, 0xA2146000u | (s & 0x3FF), 0x81C44000u, 0x01000000u};
    for (std::uint32_t& x : w) x = __builtin_bswap32(x);
    return load_code(h, bar1, bar2, w, 4, 0);
}

dxErrCode load_code(DX_HANDLE h, std::uint32_t, std::uint32_t, std::uint32_t* words, int count, std::uint32_t addr) {
    if (!h || !words || count <= 0) return DX_ERR_BAD_PARAMETER;
    if (dxErrCode r = DxWrite(h, addr, 4 * std::uint32_t(count), words)) return r;
    // The value read is not compared; the read is there to push the written words out to the chip
    // before the caller goes on, and to report a failing device.
    std::uint32_t back = 0;
    return DxRead(h, addr, 4, &back);
}

// The local structures may go out of scope because D7_set_cfg copies what it needs. Of the name
// only the pointer is kept, so it must outlive the record; load_image passes string literals.
dxErrCode DxSetCpuRunCfg(DX_HANDLE h, const char* name, int num, std::uint32_t addr, int type) {
    cpu_s cpu{name, num, type};
    _parm_ p{};
    p.addr = addr;
    _cfg_ cfg{&cpu, &p, 1};
    return D7_set_cfg(h, &cfg);
}

dxErrCode D7_set_cfg(DX_HANDLE h, const _cfg_* cfg) {
    if (!h || !cfg || !cfg->cpup || !cfg->parmp) return DX_ERR_BAD_PARAMETER;
    // The handle owns both objects. They are allocated on first use and reused afterwards, so a
    // pointer from D7_get_cfg follows later changes until DxLoadEx deletes them on a failed load.
    // If one allocation fails, D7_get_cfg refuses the half-made record.
    _cfg_& c = h->d7cfg;
    if (!c.cpup) c.cpup = new (std::nothrow) cpu_s{};
    if (!c.parmp) c.parmp = new (std::nothrow) _parm_{};
    if (!c.cpup || !c.parmp) return DX_ERR_MEMORY_ALLOCATION_FAILED;
    std::fprintf(stderr, "cpup = 0x%x, parmp = 0x%x\n", unsigned(reinterpret_cast<std::uintptr_t>(c.cpup)),
                 unsigned(reinterpret_cast<std::uintptr_t>(c.parmp)));
    // Only the address is taken from the caller's parameters; the other fields keep the handle's
    // own values.
    c.parmp->addr = cfg->parmp->addr;
    *c.cpup = *cfg->cpup;
    c.disp = 1;
    return DX_SUCCESS;
}

dxErrCode D7_get_cfg(DX_HANDLE h, _cfg_** cfg) {
    if (!h || !cfg) return DX_ERR_BAD_PARAMETER;
    if (!h->d7cfg.cpup || !h->d7cfg.parmp) return DX_ERR_BAD_PARAMETER;
    *cfg = &h->d7cfg;
    return DX_SUCCESS;
}

dxErrCode get_cpu(const char* name, cpu_s** out) {
    if (!out) return DX_ERR_BAD_PARAMETER;
    // The first row found is kept and returned from then on, whatever the name.
    if (const cpu_s* kept = cpu_pnt.load()) {
        *out = const_cast<cpu_s*>(kept);
        return DX_SUCCESS;
    }
    for (const cpu_s& c : cpu_tbl)
        if (name && std::strcmp(c.name, name) == 0) {
            const cpu_s* expected = nullptr;
            // If two threads arrive together, the exchange lets one row win, and the load after it
            // gives the loser that same row.
            cpu_pnt.compare_exchange_strong(expected, &c);
            *out = const_cast<cpu_s*>(cpu_pnt.load());
            return DX_SUCCESS;
        }
    return DX_ERR_BAD_PARAMETER;
}

dxErrCode testID(DX_HANDLE h) {
    if (!h) return DX_ERR_BAD_PARAMETER;
    std::uint32_t id = 0;
    WDC_PciReadCfg(h->hDev, 0, &id, 4);
    const unsigned vendor = id & 0xFFFF, device = id >> 16;
    std::fprintf(stderr, "\tVID:DID %04x:%04x\n", vendor, device);
    // The vendor is the low half of the first configuration word and the device the high half, so
    // 0x70001B03 is accepted. An id still at 0 ends as DX_ERR_WRONG_CHIP_TYPE.
    return vendor == 0x1B03 && device == 0x7000 ? DX_SUCCESS : DX_ERR_WRONG_CHIP_TYPE;
}

// Every caller gets the same object and no lock guards it, so threads that change it have to
// arrange turns themselves.
_parm_* get_parm() { return &parm; }

// ---- number parser ----

namespace {

enum class Base { oct, hex, dec, bad };

// "017" is octal, "0x1F" hexadecimal and "089" decimal, because 8 and 9 rule out octal. "1F" is
// refused for want of the prefix. The tests look at the very first character, so "-0x10" is
// refused too.
Base base_of(const char* t) {
    if (t[0] == '0' && !std::strpbrk(t, "89aAbBcCdDeEfFxX")) return Base::oct;
    if (std::strpbrk(t, "aAbBcCdDeEfFxX")) {
        if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) return Base::hex;
        std::fputs("What the heck is this number????\n", stderr);
        return Base::bad;
    }
    return Base::dec;
}

// Leading digits in the base, like the C library's scan of one number.
bool scan(const char* t, Base b, std::uint64_t* v) {
    const int radix = b == Base::oct ? 8 : b == Base::hex ? 16 : 10;
    const char* p = t;
    while (*p == ' ' || *p == '\t') ++p;
    bool neg = false;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    if (b == Base::hex && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    std::uint64_t x = 0;
    int digits = 0;
    // Stops at the first character that is no digit of the base and ignores what follows, so
    // "12,5" gives 12. Too large a number wraps modulo 2^64 without an error.
    for (;; ++p, ++digits) {
        int d = *p >= '0' && *p <= '9' ? *p - '0'
                : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10
                                         : 99;
        if (d >= radix) break;
        x = x * std::uint64_t(radix) + std::uint64_t(d);
    }
    // A prefix or sign with nothing behind it, such as "0x", is no number.
    if (!digits) return false;
    *v = neg ? 0 - x : x;
    return true;
}

}  // namespace

// Returns 1 for a number and 0 otherwise, leaving *out alone in the second case. Only the low 32
// bits are kept: "-4" gives 0xFFFFFFFC and "4294967296" gives 0.
int sscanfK(const char* text, std::uint32_t* out) {
    if (!text || !out) return 0;
    Base b = base_of(text);
    std::uint64_t v = 0;
    if (b == Base::bad || !scan(text, b, &v)) return 0;
    *out = std::uint32_t(v);
    return 1;
}

// As sscanfK, but with all 64 bits kept: "0xFFFFFFFFFFFFFFFF" gives -1.
int sscanfKL(const char* text, std::int64_t* out) {
    if (!text || !out) return 0;
    Base b = base_of(text);
    std::uint64_t v = 0;
    if (b == Base::bad || !scan(text, b, &v)) return 0;
    *out = std::int64_t(v);
    return 1;
}

// ---- memory monitor ----

namespace {

// end is exclusive and has a meaning only while range is true; otherwise start names a single
// word.
struct Range {
    std::uint32_t start = 0, end = 0;
    bool range = false;
};

// A run of blanks separates only once, so no token is ever empty and blank text gives an empty
// list.
std::vector<std::string> split_blanks(const char* t) {
    std::vector<std::string> out;
    std::string cur;
    for (; *t; ++t) {
        if (blank(*t)) {
            if (!cur.empty()) out.push_back(cur), cur.clear();
        } else {
            cur += *t;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

bool number(const std::string& s, std::uint32_t* v) { return !s.empty() && sscanfK(s.c_str(), v) == 1; }

void dump(DX_HANDLE h, const Range& r, bool plain) {
    // Both ends are rounded down to words, so an end of 0x1006 stops before the word at 0x1004.
    const std::uint32_t a0 = r.start & ~3u, a1 = r.end & ~3u;
    if (plain) {
        std::printf("@%08x\n", a0 & kMask);
        for (std::uint32_t a = a0; a < a1; a += 4) {
            std::uint32_t v = 0;
            DxRead(h, a, 4, &v);
            std::printf("%08x\n", v);
        }
        return;
    }
    std::string chars;
    std::uint32_t a = a0;
    // A start inside a 16-byte row is padded to keep the columns in line: 0x1008 prints the row
    // address 0x00001000, two gaps as wide as a word, and eight spaces in the character column.
    if (a & 15) {
        std::printf("\n0x%08x\t", a & ~15u);
        for (std::uint32_t k = a & ~15u; k < a; k += 4) {
            std::fputs("           ", stdout);
            chars += "    ";
        }
    }
    for (; a < a1; a += 4) {
        if (!(a & 15)) {
            // The characters collected for the finished row are printed only now, when the next
            // row begins; the last row gets its own after the loop.
            std::printf("  %s\n0x%08x\t", chars.c_str(), a);
            chars.clear();
        }
        std::uint32_t v = 0;
        DxRead(h, a, 4, &v);
        // Memory words are byte-reversed, matching what do_word does when it writes them, so a
        // value entered there is shown the same here. Register words are shown as read.
        if (!in_cns(a)) v = __builtin_bswap32(v);
        std::printf("0x%08x ", v);
        for (int sh = 24; sh >= 0; sh -= 8) {
            const int c = int((v >> sh) & 0xFF);
            chars += c >= 32 && c <= 125 ? char(c) : '.';
        }
    }
    for (std::uint32_t k = a; k & 15; k += 4) std::fputs("           ", stdout);
    std::printf("  %s\n", chars.c_str());
}

}  // namespace

// Runs one monitor command from p->word: an address or range, then optional values. Without values
// it reads, with values it writes. "0x1000+0x20" dumps 32 bytes, "0x1000 1 2" writes two words,
// and "0x1000.0x1010 5" fills four.
dxErrCode do_word(DX_HANDLE h, _parm_* p) {
    if (!h || !p) return DX_ERR_BAD_PARAMETER;
    std::vector<std::string> tok = split_blanks(p->word);
    if (tok.empty()) return DX_ERR_BAD_PARAMETER;
    // The first token may carry the range: start.end, start+length, start-length.
    Range r;
    std::size_t next = 1;
    std::string first = tok[0], second;
    char sep = 0;
    // The search begins at the second character, so that a leading sign stays part of the number.
    std::size_t at = first.find_first_of(".+-", 1);
    if (at != std::string::npos) {
        sep = first[at];
        second = first.substr(at + 1);
        first.resize(at);
        if (second.empty() && tok.size() > 1) second = tok[next++];
    } else if (tok.size() > 2 && (tok[1] == "." || tok[1] == "+" || tok[1] == "-")) {
        // A separator standing alone between blanks makes a range: "0x1000 - 5" is one, while
        // "0x1000 -5" writes the value 0xFFFFFFFB to 0x1000.
        sep = tok[1][0];
        second = tok[2];
        next = 3;
    }
    if (!number(first, &r.start)) return DX_ERR_BAD_PARAMETER;
    if (sep) {
        std::uint32_t v = 0;
        if (!number(second, &v)) return DX_ERR_BAD_PARAMETER;
        r.range = true;
        // "0x1000-0x100" covers 0xF00 up to 0x1000. A sum or difference that wraps past 32 bits
        // leaves end below start and is caught by the test that follows.
        if (sep == '.') r.end = v;
        else if (sep == '+') r.end = r.start + v;
        else r.end = r.start, r.start = r.start - v;
        // The monitor reports a reversed range instead of ending the process.
        if (r.end < r.start) {
            std::fprintf(stderr, "Bad range: End address=%08x less than start address=%08x\n", r.end, r.start);
            return DX_ERR_BAD_PARAMETER;
        }
    }
    std::vector<std::uint32_t> values;
    // All values are parsed before the first write, so a bad token leaves the chip unchanged.
    for (; next < tok.size(); ++next) {
        std::uint32_t v = 0;
        if (!number(tok[next], &v)) return DX_ERR_BAD_PARAMETER;
        values.push_back(v);
    }
    if (values.empty()) {
        if (r.range) {
            dump(h, r, p->edit & 1);
        } else {
            // A single word is printed as read, without the byte reversal of the dump.
            std::uint32_t v = 0;
            if (dxErrCode e = DxRead(h, r.start & ~3u, 4, &v)) return e;
            std::printf("0x%08x\n", v);
        }
        return DX_SUCCESS;
    }
    if (!r.range) {
        std::uint32_t a = r.start & ~3u;
        // The first address decides for the whole run of values, so a run is not meant to cross
        // the edge of the register window.
        const bool reverse = !in_cns(a);
        for (std::uint32_t v : values) {
            std::uint32_t w = reverse ? __builtin_bswap32(v) : v;
            if (dxErrCode e = DxWrite(h, a, 4, &w)) return e;
            a += 4;
        }
        return DX_SUCCESS;
    }
    std::vector<bool> reversed(values.size(), false);
    std::size_t k = 0;
    // Both ends are rounded down to words: 0x1003 to 0x1009 covers the two words at 0x1000 and
    // 0x1004.
    for (std::uint32_t a = r.start & ~3u; a < (r.end & ~3u);) {
        const std::uint32_t m = a & kMask;
        if (m < kCnsBase && !(m & 0xFFF) && (r.end & ~3u) - a >= 0x1000) {
            std::vector<std::uint32_t> page(0x400, __builtin_bswap32(values[0]));
            if (dxErrCode e = DxWrite(h, a, 0x1000, page.data())) return e;
            a += 0x1000;
            continue;
        }
        // In word-by-word writing the values repeat in turn: three words filled with 1 and 2 get
        // 1, 2, 1.
        const std::size_t i = k++ % values.size();
        // Each value is reversed once, at its first use outside the window.
        if (!in_cns(a) && !reversed[i]) {
            values[i] = __builtin_bswap32(values[i]);
            reversed[i] = true;
        }
        if (dxErrCode e = DxWrite(h, a, 4, &values[i])) return e;
        a += 4;
    }
    return DX_SUCCESS;
}
