// Runs inside the test machine as its only program: loads the GPIO driver
// with its windows moved into the shared-memory device, drives it through
// /dev/linegate, unloads and reloads it, and checks the register bytes after
// every step. Prints one line per check and "N passed, N failed" at the end.
//
// Usage: guest MODULE.ko
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Where the windows sit in the shared memory; the host's check uses the same.
constexpr std::size_t kGpioOffset = 0x1000;
// The mux word itself sits 0x64 into this window, so its four bytes are 0x3064 to 0x3067 of the
// shared memory.
constexpr std::size_t kMuxOffset = 0x3000;
// Each entry is the start of one controller's block, and kDir or kDat is added to reach a
// register. The data register of controller 1 is therefore at 0x1000 + 0x100 + 0x08 = 0x1108.
constexpr std::size_t kCtrl[3] = {kGpioOffset, kGpioOffset + 0x100, kGpioOffset + 0x200};
constexpr std::size_t kDir = 0x00;
constexpr std::size_t kDat = 0x08;

int passed = 0;
int failed = 0;

// A failure is only counted and printed, so the run carries on and later steps still execute after
// it. The exit status is derived from the counters at the end of main.
void check(bool ok, const std::string& what) {
    (ok ? passed : failed)++;
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", what.c_str());
}

// A file that can't be opened gives an empty string, which matches no expected id. That is how
// find_bar passes over the "." and ".." entries of the directory.
std::string read_line(const std::string& path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

// Any stat failure counts as absent, not just a missing path.
bool exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// phys is what the driver gets as a module parameter, while mem is this program's own mapping of
// the same memory. That lets the checks see the driver's writes without going through the driver.
struct Bar {
    std::string sysfs;
    std::uint64_t phys = 0;
    std::size_t size = 0;
    volatile std::uint8_t* mem = nullptr;
};

// The shared-memory device and its memory BAR (2).
bool find_bar(Bar& bar) {
    DIR* d = ::opendir("/sys/bus/pci/devices");
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
        std::string dir = std::string("/sys/bus/pci/devices/") + e->d_name;
        if (read_line(dir + "/vendor") != "0x1af4" || read_line(dir + "/device") != "0x1110") continue;
        std::ifstream res(dir + "/resource");
        unsigned long long start = 0, end = 0, flags = 0;
        // Each line of the resource file holds start, end and flags for one region. The variables
        // are overwritten on every pass, so after three passes they hold region 2.
        for (int i = 0; i <= 2; ++i) res >> std::hex >> start >> end >> flags;
        // Leaving the loop here keeps sysfs as it was, which is empty unless an earlier device
        // matched, and an empty sysfs makes the function return false.
        if (!res || end <= start) break;
        bar.sysfs = dir;
        bar.phys = start;
        // The end address is inclusive, hence the + 1: a start of 0x10000 with an end of 0x1ffff
        // gives 0x10000 bytes.
        bar.size = std::size_t(end - start + 1);
    }
    ::closedir(d);
    if (bar.sysfs.empty()) return false;
    int fd = ::open((bar.sysfs + "/resource2").c_str(), O_RDWR | O_SYNC);
    if (fd < 0) return false;
    // The mapping outlives the descriptor, so the descriptor can be closed straight away. The
    // mapping itself stays until the program exits.
    void* p = ::mmap(nullptr, bar.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return false;
    bar.mem = static_cast<volatile std::uint8_t*>(p);
    return true;
}

// Shared by every helper below. mem is null until find_bar succeeds, so none of them may run
// before that.
Bar bar;

// Builds the value from single bytes, most significant first, so the result doesn't depend on the
// byte order of the machine: bytes 00 00 A5 00 read as 0x0000A500.
std::uint32_t reg(std::size_t off) {
    return std::uint32_t(bar.mem[off]) << 24 | std::uint32_t(bar.mem[off + 1]) << 16 |
           std::uint32_t(bar.mem[off + 2]) << 8 | std::uint32_t(bar.mem[off + 3]);
}
// The inverse of reg: the shifts run 24, 16, 8, 0, so the top byte goes to the lowest address. The
// word is written in four separate stores, and main uses this only while the module is unloaded.
void set_reg(std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bar.mem[off + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}

// Copies byte by byte because mem is volatile, which memcpy doesn't accept.
std::vector<std::uint8_t> snapshot() {
    std::vector<std::uint8_t> s(bar.size);
    for (std::size_t i = 0; i < bar.size; ++i) s[i] = bar.mem[i];
    return s;
}

// The six GPIO registers and the mux word as expected; everything else in
// the shared memory is compared with the snapshot taken before the load.
struct Regs {
    std::uint32_t dir[3];
    std::uint32_t dat[3];
    std::uint32_t mux;
};

// Adds four results per call, one for each controller and one for the mux word, so a failure names
// the block that differs.
void check_regs(const Regs& want, const std::string& when) {
    for (int c = 0; c < 3; ++c) {
        char buf[160];
        std::uint32_t dir = reg(kCtrl[c] + kDir), dat = reg(kCtrl[c] + kDat);
        std::snprintf(buf, sizeof buf, "%s: controller %d direction %08x data %08x (want %08x %08x)",
                      when.c_str(), c, dir, dat, want.dir[c], want.dat[c]);
        check(dir == want.dir[c] && dat == want.dat[c], buf);
    }
    char buf[120];
    std::snprintf(buf, sizeof buf, "%s: mux word %08x (want %08x)", when.c_str(), reg(kMuxOffset + 0x64),
                  want.mux);
    check(reg(kMuxOffset + 0x64) == want.mux, buf);
}

// Must be filled after find_bar and before the first load. check_rest indexes it up to bar.size,
// and it is never refreshed, so the second load is also compared with the state before the first.
std::vector<std::uint8_t> baseline;

// Bytes other than the seven registers keep their values from before the load.
void check_rest(const std::string& when) {
    std::size_t stray = 0;
    // Each register is skipped as a half-open range of four bytes, for example 0x1108 up to but
    // not including 0x110C.
    for (std::size_t i = 0; i < bar.size; ++i) {
        bool is_reg = false;
        for (std::size_t c : kCtrl)
            is_reg = is_reg || (i >= c + kDir && i < c + kDir + 4) || (i >= c + kDat && i < c + kDat + 4);
        is_reg = is_reg || (i >= kMuxOffset + 0x64 && i < kMuxOffset + 0x68);
        if (!is_reg && bar.mem[i] != baseline[i]) ++stray;
    }
    check(stray == 0, when + ": no byte outside the registers changed (" + std::to_string(stray) + ")");
}

// Returns 0, or -1 with errno set by the open or by the module call. The addresses passed are
// physical ones, since the driver maps the windows itself.
int load(const char* module) {
    char params[128];
    std::snprintf(params, sizeof params, "gpio_base=0x%llx mux_base=0x%llx",
                  (unsigned long long)(bar.phys + kGpioOffset), (unsigned long long)(bar.phys + kMuxOffset));
    int fd = ::open(module, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = int(::syscall(SYS_finit_module, fd, params, 0));
    // close may overwrite errno, and the caller prints it as the reason for a failed load.
    int e = errno;
    ::close(fd);
    errno = e;
    return r;
}

// With O_NONBLOCK a module still in use makes the call fail at once instead of waiting, so main
// closes its descriptor first.
int unload() { return int(::syscall(SYS_delete_module, "linegate", O_NONBLOCK)); }

struct Request {
    const char* what;
    unsigned long req;
    unsigned long arg;
    long result;  // -1: fails with EINVAL
};

}  // namespace

// Exits with 2 for wrong usage, 1 if any check failed or the device wasn't found, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: guest MODULE.ko\n");
        return 2;
    }
    const char* module = argv[1];
    if (!find_bar(bar)) {
        check(false, "shared-memory device found and mapped");
        std::printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    baseline = snapshot();
    check(!exists("/dev/linegate"), "no device before the load");

    int r = load(module);
    check(r == 0, "first load: " + std::string(r == 0 ? "ok" : std::strerror(errno)));
    check(exists("/dev/linegate") && exists("/sys/class/linegate/linegate"), "device node and class after the load");

    // 58 pulsed and left low; 57, 78, 79 outputs at 1; 80-82 inputs. The host
    // left pins 16-23 of controller 0 set, which no step may lose.
    Regs want{{0, 0x00000060, 0x00030000}, {0x0000A500, 0x00000040, 0x00030000}, 0xF8000000};
    // Pin p belongs to controller p / 32, and its mask is 0x80000000 >> (p % 32). Pin 58 is bit 26
    // of controller 1, so 0x20; pin 57 is 0x40; pins 78 and 79 are 0x20000 and 0x10000 in
    // controller 2.
    check_regs(want, "after the load");
    check_rest("after the load");

    int fd = ::open("/dev/linegate", O_RDWR);
    check(fd >= 0, "open /dev/linegate");

    // Packs the pin above bit 16 and the value below it: pin(58, 0x100) is 0x003A0100.
    auto pin = [](unsigned long p, unsigned long v) { return p << 16 | v; };
    // The entries run in order on one state, so each read depends on the writes before it. The
    // values 0x100 and 0xFF00 are non-zero but have a zero low byte, and both must drive the pin
    // low.
    const Request requests[] = {
        {"3: 58 high", 3, pin(58, 1), 0},
        {"4: 58 reads 1", 4, pin(58, 0), 1},
        {"3: 58 with 0x100 drives it low", 3, pin(58, 0x100), 0},
        {"4: 58 reads 0", 4, pin(58, 0), 0},
        {"1: 57 becomes an input", 1, pin(57, 0), 0},
        {"4: input 57 reads its data bit", 4, pin(57, 0), 1},
        {"3: input 61 gets its data bit", 3, pin(61, 1), 0},
        {"4: 61 reads 1", 4, pin(61, 0), 1},
        {"4: input 80 reads 0", 4, pin(80, 0), 0},
        {"3: pin 0 high", 3, pin(0, 1), 0},
        {"3: pin 95 high", 3, pin(95, 1), 0},
        {"3: bits above 31 of the argument are not the pin (94)", 3, (1UL << 40) | pin(94, 1), 0},
        {"3: pin 95 with 0xFF00 drives it low", 3, pin(95, 0xFF00), 0},
    };
    for (const Request& q : requests) {
        long got = ::ioctl(fd, q.req, q.arg);
        check(got == q.result, std::string("request ") + q.what + " -> " + std::to_string(got));
    }
    // Pin 57 became an input, which removes 0x40 from 0x60.
    want.dir[1] = 0x00000020;
    // Pin 0 is the top bit, added to the 0xA500 that was there before the load.
    want.dat[0] = 0x8000A500;
    // 0x40 is pin 57, whose data bit survives the change to input, and 0x04 is pin 61. Pin 58
    // ended low.
    want.dat[1] = 0x00000044;
    // Pin 94 adds 0x02. Pin 95 would be 0x01 but was driven low again.
    want.dat[2] = 0x00030002;
    check_regs(want, "after the requests");

    // Requests that must change nothing.
    std::vector<std::uint8_t> before = snapshot();
    // Three controllers of 32 pins make 95 the last valid pin, so 96 is the first one refused.
    // Unknown request numbers are expected to return 0, not an error.
    const Request inert[] = {
        {"3 on pin 96", 3, pin(96, 1), -1},
        {"3 on pin 0xFFFF", 3, pin(0xFFFF, 1), -1},
        {"1 on pin 200", 1, pin(200, 0), -1},
        {"4 on pin 96", 4, pin(96, 0), -1},
        {"unknown 0", 0, pin(58, 1), 0},
        {"unknown 5", 5, pin(61, 1), 0},  // 61 reads 1: not taken as a read
        {"unknown 9", 9, pin(61, 0), 0},
    };
    for (const Request& q : inert) {
        // Cleared so that a leftover EINVAL from an earlier call can't satisfy the test below.
        errno = 0;
        long got = ::ioctl(fd, q.req, q.arg);
        bool ok = got == q.result && (q.result != -1 || errno == EINVAL);
        check(ok, std::string("request ") + q.what + " -> " + std::to_string(got) + " " + std::strerror(errno));
    }
    check(snapshot() == before, "rejected and unknown requests left every byte as it was");

    // Request 2 is the file layer's block-size query (FIGETBSZ) to this
    // kernel: it never reaches the driver, and stores the block size of the
    // file system holding /dev as an int at the argument taken as an
    // address. Unmapped there it faults; mapped, the word takes the size.
    const unsigned long two = pin(58, 1);
    errno = 0;
    long got2 = ::ioctl(fd, 2, two);
    check(got2 == -1 && errno == EFAULT,
          "request 2 with nothing mapped at its argument -> " + std::to_string(got2) + " " + std::strerror(errno));
    // two is 0x003A0001, so the page starts at 0x3A0000 and the argument points one byte into it.
    const std::uintptr_t page_at = two & ~std::uintptr_t(0xFFF);
    // MAP_FIXED_NOREPLACE refuses to displace an existing mapping. A kernel that doesn't know the
    // flag may choose another address, which is why the result is compared with page_at.
    void* page = ::mmap(reinterpret_cast<void*>(page_at), 0x1000, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    check(page == reinterpret_cast<void*>(page_at), "a page mapped at the argument's address");
    struct statfs devfs {};
    check(::statfs("/dev", &devfs) == 0, "block size of the file system holding /dev");
    if (page == reinterpret_cast<void*>(page_at)) {
        auto* bytes = static_cast<unsigned char*>(page);
        // The fill pattern makes any store outside the expected word show up in the count below.
        std::memset(bytes, 0xEE, 0x1000);
        got2 = ::ioctl(fd, 2, two);
        int word = 0;
        // The word starts at offset 1 and is misaligned for an int, so it is copied out instead of
        // being read through a pointer.
        std::memcpy(&word, bytes + (two - page_at), sizeof word);
        std::size_t others = 0;
        for (std::size_t i = 0; i < 0x1000; ++i)
            others += (i < two - page_at || i >= two - page_at + sizeof word) && bytes[i] != 0xEE;
        check(got2 == 0 && word == long(devfs.f_bsize) && others == 0,
              "request 2 stores the block size at its argument -> " + std::to_string(got2) + ", word " +
                  std::to_string(word) + " (want " + std::to_string(devfs.f_bsize) + "), " +
                  std::to_string(others) + " other bytes changed");
        ::munmap(page, 0x1000);
    }
    check(snapshot() == before, "request 2 left every register byte as it was");

    // read and write only look at the buffer's first byte.
    char one[4] = {5, 'x', 'y', 'z'}, zero[1] = {0}, big[1] = {64};
    struct Io {
        const char* what;
        bool write;
        void* buf;
        std::size_t n;
        long result;
        int err;
    };
    // The zero-length entries reuse the buffer whose byte 0 is refused at length 1, so they show
    // that an empty transfer succeeds whatever the byte is. A successful write returns its full
    // length, while a read of 4 returns 1.
    const Io ios[] = {
        {"write of byte 5", true, one, 1, 1, 0},
        {"write of 4 bytes starting 5", true, one, 4, 4, 0},
        {"write of byte 0", true, zero, 1, -1, EPERM},
        {"write of byte 64", true, big, 1, -1, EPERM},
        {"write of 0 bytes", true, zero, 0, 0, 0},
        {"write from a bad address", true, reinterpret_cast<void*>(8), 1, -1, EFAULT},
        {"read with byte 5", false, one, 4, 1, 0},
        {"read with byte 0", false, zero, 1, -1, EPERM},
        {"read of 0 bytes", false, zero, 0, 0, 0},
        {"read into a bad address", false, reinterpret_cast<void*>(8), 1, -1, EFAULT},
    };
    for (const Io& io : ios) {
        errno = 0;
        long got = io.write ? long(::write(fd, io.buf, io.n)) : long(::read(fd, io.buf, io.n));
        check(got == io.result && (io.result != -1 || errno == io.err),
              std::string(io.what) + " -> " + std::to_string(got) + " " + std::strerror(errno));
    }
    check(snapshot() == before, "read and write left every byte as it was");
    ::close(fd);

    r = unload();
    check(r == 0, "unload: " + std::string(r == 0 ? "ok" : std::strerror(errno)));
    check(!exists("/dev/linegate") && !exists("/sys/class/linegate"), "device node and class gone after the unload");
    // before still applies here, because everything since it was taken was expected to leave the
    // memory alone.
    check(snapshot() == before, "unload left every byte as it was");

    // Disturb the lines the load sets up, then load again: it must put them
    // back. 80-82 become outputs, 78 low, 58 high.
    set_reg(kCtrl[2] + kDir, reg(kCtrl[2] + kDir) | 0x0000E000);
    // Clears pin 78 and leaves pin 79 (0x10000) and pin 94 (0x02) as they are.
    set_reg(kCtrl[2] + kDat, reg(kCtrl[2] + kDat) & ~0x00020000u);
    set_reg(kCtrl[1] + kDat, reg(kCtrl[1] + kDat) | 0x00000020);
    r = load(module);
    check(r == 0, "second load: " + std::string(r == 0 ? "ok" : std::strerror(errno)));
    // Only this expectation changes, as the load makes 57 an output again. The rest of want still
    // carries what the requests left on pins 0, 61 and 94, so a load that reset other pins would
    // fail here.
    want.dir[1] = 0x00000060;
    check_regs(want, "after the second load");
    check_rest("after the second load");
    fd = ::open("/dev/linegate", O_RDWR);
    // The fd test comes first, so a failed open is recorded as a failed check without issuing the
    // request.
    check(fd >= 0 && ::ioctl(fd, 4, pin(57, 0)) == 1, "device answers after the second load");
    if (fd >= 0) ::close(fd);
    r = unload();
    check(r == 0, "second unload: " + std::string(r == 0 ? "ok" : std::strerror(errno)));

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
