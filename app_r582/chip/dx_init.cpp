/*
 * Takes a chip through a fixed sequence of register writes, the memory bring-up, region clears and
 * the boot block, and ends at the first checked step that fails. D7Init drives it all. One Held
 * object owns the RAM lock, wdc_lock, the chip's own semaphore and the blocked signals, so an
 * early return gives back just what was taken. The order matters: the chip is bound for mcl_main
 * only under wdc_lock, and memory is cleared only after mcl_main returned 0.
 */
#include "app_r582/chip/dx_init.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "app_r582/bringup/mcl.h"
#include "app_r582/chip/dx_memory.h"
#include "platform/common/named_sem.h"

namespace {

constexpr std::uint32_t kUarts[] = {0xBE82F000, 0xBE830000, 0xBE831000};
// The same addresses as the reset column of kStartRegs in dx_loader.cpp, except number 5's. A 1
// written here leaves bit 0 set until _D7run clears it again.
constexpr std::uint32_t kResetRegs[] = {0xBE730F38, 0xBE730F30, 0xBE730F20, 0xBE730F10,
                                        0xBE730F58, 0xBE730F70, 0xBE730F48, 0xBE730F60};
// Each address gets a zero, in this order; the static_assert below fails the build when an entry
// is dropped or added by mistake.
constexpr std::uint32_t kIncZeros[] = {
    0xBE48823C, 0xBE488248, 0xBE488244, 0xBE488240, 0xBE488238, 0xBE488234, 0xBE488314, 0xBE488310, 0xBE4882F0,
    0xBE48830C, 0xBE488308, 0xBE4882EC, 0xBE4882E8, 0xBE4882F8, 0xBE4882F4, 0xBE488304, 0xBE488300, 0xBE4882FC,
    0xBE4882D0, 0xBE4882C8, 0xBE4882C4, 0xBE4882CC, 0xBE48820C, 0xBE488218, 0xBE488214, 0xBE488210, 0xBE488208,
    0xBE488204, 0xBE4882B4, 0xBE4882B8, 0xBE4882C0, 0xBE4882B0, 0xBE4882BC, 0xBE4882A8, 0xBE4882AC, 0xBE48829C,
    0xBE488298, 0xBE488290, 0xBE488294, 0xBE488334, 0xBE488330, 0xBE488324, 0xBE488320, 0xBE488284, 0xBE488280,
    0xBE48836C, 0xBE48827C, 0xBE488274, 0xBE488278, 0xBE48826C, 0xBE488270, 0xBE488264, 0xBE488268};
static_assert(std::size(kIncZeros) == 53);

struct Region {
    std::uint32_t start, end;
    const char* message;
};
constexpr Region kRegions[] = {
    {0x000FE000, 0x00100000, "error to clear the safa guard region"},
    {0x0001B000, 0x0007B000, "error to clear the SRL Structure region"},
    {0x00012000, 0x00013000, "error to clear the IPC Startup structure region"},
    {0x00010000, 0x00011000, "error to clear the Virtual IO region"},
    {0x94500000, 0x94510000, "error to clear AU0 image start region"},
    {0x93B00000, 0x93B10000, "error to clear AU1 image start region"},
    {0x93100000, 0x93110000, "error to clear SECMIPS image start region"},
    {0x92B00000, 0x92B05000, "error to clear SP1 image start region"},
    {0x91900000, 0x91905000, "error to clear SP0 image start region"},
    {0x90F00000, 0x90F10000, "error to clear APPMIPS image start region"},
    {0x96780000, 0x96790000, "error to clear audio dll load region"},
};

constexpr std::uint32_t kCnsTimeout = 0xBE488004, kCnsSecurity = 0xBE488008;
constexpr std::uint32_t kIdWord = 0xBE730014;

dxErrCode wr(DX_HANDLE h, std::uint32_t a, std::uint32_t v) { return DxWrite(h, a, 4, &v); }
dxErrCode rd(DX_HANDLE h, std::uint32_t a, std::uint32_t* v) { return DxRead(h, a, 4, v); }

// What the initialisation holds around the bring-up; released in the order
// of its step 13, or on any earlier return.
class Held {
public:
    explicit Held(DX_HANDLE h) : h_(h) {}
    ~Held() { release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    DWORD take_ram_lock() {
        DWORD st = WDC_LockRAMAccess(h_->hDev);
        ram_ = st == WD_STATUS_SUCCESS;
        return st;
    }
    // Only a wait that succeeded is posted again at the release.
    bool take_wdc_lock() {
        wdc_ = r582::plat::named_semaphores().wait(wdc_lock) == 0;
        return wdc_;
    }
    bool open_sem(int chip) {
        char name[64];
        std::snprintf(name, sizeof name, D7_DDR_SEM, chip);
        // Owner only: nobody else waits on it, and the umask stays as it is.
        sem_ = r582::plat::named_semaphores().open_or_create(name, 0600, 1);
        return sem_ != nullptr;
    }
    // Affects the calling thread alone. One of these four signals arriving for it meanwhile stays
    // pending until release() restores old_mask_, which is valid only when masked_ is true.
    void block_signals() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&set, s);
        masked_ = pthread_sigmask(SIG_BLOCK, &set, &old_mask_) == 0;
    }
    // Runs twice on a normal pass, once from D7Init and once from the destructor; clearing the
    // flags and sem_ makes the second call do nothing.
    void release() {
        if (ram_) WDC_UnlockRAMAccess(h_->hDev);
        if (masked_) pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        if (sem_) r582::plat::named_semaphores().close(sem_);
        if (wdc_) sem_post(wdc_lock);
        ram_ = masked_ = wdc_ = false;
        sem_ = nullptr;
    }

private:
    DX_HANDLE h_;
    bool ram_ = false, masked_ = false, wdc_ = false;
    sem_t* sem_ = nullptr;
    sigset_t old_mask_{};
};


// Failed reads and writes are ignored here, so the report cannot change D7Init's result. A
// non-zero word is zeroed after printing, so the next call does not print the same error again.
void report_cns(DX_HANDLE h) {
    std::uint32_t v = 0;
    if (rd(h, kCnsTimeout, &v) == DX_SUCCESS && v) {
        // For 0x13001234 this gives master 3 and address 0x001234; in the security word below, the
        // same value also has violation type 1.
        const std::uint32_t m = (v >> 24) & 0xF;
        std::printf("CNS timeout 0x%08x: master=%d (%s) addr=0x%06x\n", v, int(m), d7_cns_master_name(m),
                    v & 0xFFFFFC);
        wr(h, kCnsTimeout, 0);
    }
    if (rd(h, kCnsSecurity, &v) == DX_SUCCESS && v) {
        const std::uint32_t m = (v >> 24) & 0xF, t = (v >> 28) & 3;
        std::printf("CNS sec violation 0x%08x: master=%d (%s) addr=0x%06x vtype=%d (%s) \n", v, int(m),
                    d7_cns_master_name(m), v & 0xFFFFFC, int(t), d7_cns_violation_name(t));
        wr(h, kCnsSecurity, 0);
    }
}

}  // namespace

dxErrCode D7ClearRegion(DX_HANDLE h, std::uint32_t start, std::uint32_t end, const char* message) {
    static std::uint32_t zero[64] = {};
    for (std::uint32_t a = start; a < end;) {
        const std::uint32_t left = end - a;
        // A 300-byte region goes out as 256, then 32, then three times 4 bytes. The length has to
        // be a multiple of 4, or the last write would pass end.
        const std::uint32_t n = left >= 256 ? 256 : left >= 32 ? 32 : 4;
        if (dxErrCode e = DxWrite(h, a, n, zero)) {
            std::puts(message);
            return e;
        }
        a += n;
    }
    return DX_SUCCESS;
}

dxErrCode D7Init(DX_HANDLE h, const char* path) {
    if (!h || !h->hDev) return DX_ERR_BAD_PARAMETER;
    if (path && std::strcmp(path, " ") == 0) path = nullptr;
    if (path) std::printf("--- load mcl configuration file: %s ---\n", path);

    Held held(h);
    // A refused lock leaves the chip and wdc_lock untouched.
    if (DWORD st = held.take_ram_lock()) return dxErrCode(st);

    wr(h, 0xBE820000, 0);
    wr(h, 0xBE820030, 0x8000);
    for (std::uint32_t base : kUarts) {
        // Bit 7 at +12 is set only while +0 and +4 are written, so these four writes must keep
        // their order.
        wr(h, base + 12, 0x83);
        wr(h, base + 0, 27);
        wr(h, base + 4, 0);
        wr(h, base + 12, 3);
    }
    std::uint32_t v = 0;
    for (std::uint32_t a = 0xBE700090; a <= 0xBE7000C8; a += 4) {
        if (dxErrCode e = rd(h, a, &v)) return e;
        // Clears the top bit of each hex digit in 15 registers: 0x9ABCDEF8 becomes 0x12345670.
        if (dxErrCode e = wr(h, a, v & 0x77777777)) return e;
    }
    // The loop already covered this register; the second mask clears bit 28 as well.
    if (dxErrCode e = rd(h, 0xBE7000C0, &v)) return e;
    if (dxErrCode e = wr(h, 0xBE7000C0, v & 0xE7777777)) return e;
    for (std::uint32_t a : kResetRegs)
        if (dxErrCode e = wr(h, a, 1)) return e;
    for (auto [a, x] : {std::pair{0xBE730004u, 0xFF1FFF0Fu}, {0xBE730008u, 0x9F7DFF6Fu}, {0xBE730004u, 0u},
                        {0xBE730008u, 0u}})
        if (dxErrCode e = wr(h, a, x)) return e;
    for (std::uint32_t a : kIncZeros)
        if (dxErrCode e = wr(h, a, 0)) return e;

    // The chip is bound only once this is held: a second D7Init that waits here cannot rebind it
    // under a running mcl_main.
    if (!held.take_wdc_lock()) {
        std::perror("sem_wait() failed");
        return DX_ERR_RESOURCE_ALLOCATION_FAILED;
    }
    set_mcl_dx(h);
    dx_info_struct info{};
    if (dxErrCode e = DxQueryInfo(h, &info)) return e;
    if (!held.open_sem(int(info.chipNumber))) {
        std::perror("sem_open() failed");
        return DX_ERR_RESOURCE_ALLOCATION_FAILED;
    }
    held.block_signals();
    const int bring_up = mcl_main(path);
    // Given back before the region clears, which use h directly, so another caller waiting for
    // wdc_lock need not wait for them too.
    held.release();
    if (bring_up != 0) return dxErrCode(bring_up);

    for (const Region& r : kRegions)
        if (dxErrCode e = D7ClearRegion(h, r.start, r.end, r.message)) return e;

    for (auto [a, x] : {std::pair{0xBE820000u, 0x01522590u}, {0xBE820030u, 0x8000u}, {0xBE820034u, 0x10000u},
                        {0xBE820038u, 0x20000u}})
        if (dxErrCode e = wr(h, a, x)) return e;
    wr(h, 0xBE488368, 0);

    // The boot block: the id word as read, the rest byte-reversed so that
    // chip memory holds them most significant byte first (swap mode 0).
    std::uint32_t id = 0;
    if (dxErrCode e = rd(h, kIdWord, &id)) return e;
    if (dxErrCode e = wr(h, D7_BOOT_BLOCK + 0x20, id)) return e;
    // Only caps[0] goes into the boot block. The layout from its base is caps[0], a zero, the two
    // ddfs words, the two pll3 words, then the id at +0x20 and the chip number at +0x24; +0x18 and
    // +0x1C are not written.
    std::uint32_t caps[3] = {}, ddfs[2] = {}, pll3[2] = {};
    mcl_get_capabilities(caps);
    MclGetDdfsParams(&ddfs[0], &ddfs[1]);
    MclGetPll3Params(&pll3[0], &pll3[1]);
    auto rev = [](std::uint32_t x) { return __builtin_bswap32(x); };
    if (dxErrCode e = wr(h, D7_BOOT_BLOCK + 0x24, rev(info.chipNumber))) return e;
    std::uint32_t head[2] = {rev(caps[0]), 0};
    if (dxErrCode e = DxWrite(h, D7_BOOT_BLOCK, 8, head)) return e;
    const std::uint32_t words[4] = {ddfs[0], ddfs[1], pll3[0], pll3[1]};
    for (std::uint32_t k = 0; k < 4; ++k)
        if (dxErrCode e = wr(h, D7_BOOT_BLOCK + 0x08 + 4 * k, rev(words[k]))) return e;

    // Comes last so that errors raised by the clears and the boot block are reported as well.
    report_cns(h);
    return DX_SUCCESS;
}
