/*
 * Brings a range of chips up in phases, each run over the whole range before the next one starts.
 * d7_initialize drives them: it checks every chip's memory, calls d7_loadAudioDll per chip, loads
 * the product ini and then calls d7_loadrun once per processor image. A failure in initialisation,
 * the DRAM check or an image ends the boot with a nonzero code, while a failed codec or ini step
 * is logged and the boot goes on. Chips already handled are not rolled back.
 */
#include "app_r582/d7/boot/d7_boot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <string>

#include "app_r582/chip/dx_init.h"
#include "app_r582/chip/dx_loader.h"
#include "app_r582/chip/dx_memory.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "platform/common/road.h"

namespace {

// Used for the text of the DRAM failure message; these values are not read from the chip.
constexpr std::uint16_t kVendor = 0x1B03, kDevice = 0x7000;
constexpr int kLibs = int(std::size(d7_audio_libs));

__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The finished line goes through "%s" so that a percent sign inside a path is not taken as a
    // format again. Text beyond 511 characters is cut.
    r582::plat::log_print("%s", line);
}

std::string lib_path(int i) { return std::string(D7_LIB_DIR) + d7_audio_libs[i].file; }
std::string bin_path(const char* file) { return std::string(D7_BIN_DIR) + file; }

// The mask works because the alignment is a power of two: 1 becomes 256, 256 stays, 257 becomes
// 512.
std::uint32_t round_up(std::uint32_t v) { return (v + D7_DLL_ALIGN - 1) & ~(D7_DLL_ALIGN - 1); }

// Size of a library file that exists; -1 when it cannot be opened as a file.
long library_size(const std::string& path) {
    int fd = ::open(r582::plat::host_path(path).c_str(), O_RDONLY);
    if (fd < 0) return -1;
    struct stat st {};
    // A directory can be opened read-only too, so the S_ISREG test is what turns it into -1.
    long size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? long(st.st_size) : -1;
    ::close(fd);
    return size;
}

}  // namespace

// Works in two passes, because the offsets come from the file sizes: the first measures and places
// the libraries, the second loads them. The table is cleared and then filled with the same
// offsets.
int d7_loadAudioDll(DX_HANDLE dx) {
    struct entry {
        bool present = false;
        std::uint32_t offset = 0, size = 0;
    } libs[kLibs];
    std::uint32_t running = 0;
    for (int i = 0; i < kLibs; ++i) {
        std::string path = lib_path(i);
        if (::access(r582::plat::host_path(path).c_str(), F_OK) != 0) continue;  // absent codecs are skipped
        long size = library_size(path);
        if (size < 0) {
            say("\n can't open audio dll %s \n", path.c_str());
            return -1;
        }
        // Offsets follow the libraries that are present, so an absent one leaves no gap. Sizes
        // 1000 and 300 give offsets 0 and 1024, and the next library starts at 1536.
        libs[i] = {true, running, std::uint32_t(size)};
        running = round_up(running + std::uint32_t(size));
    }
    std::uint32_t table = 0;
    std::string sp0 = bin_path("SP0.bin");
    if (dxErrCode r = DxGetDllLoadAddr(&table, sp0.c_str())) {
        say("%s: error get dll load address \n", "d7_loadAudioDll");
        return int(r);
    }
    std::uint32_t base = table + D7_DLL_BASE_OFFSET;
    for (int i = 0; i < kLibs; ++i) {
        if (!libs[i].present) continue;
        std::string path = lib_path(i);
        if (DxLoadEx(dx, 0, base + libs[i].offset, path.c_str()) != DX_SUCCESS)
            say(" Error while loading audio dll %s \n", path.c_str());
        else
            say("Load audio dll %s to addrss 0x%x\n", path.c_str(), unsigned(base + libs[i].offset));
    }
    int last = 0;
    // Clears all 64 words first, so the slots of absent libraries, and offset 40 which no library
    // uses, hold zero instead of old memory content.
    for (std::uint32_t off = 0; off < D7_DLL_TABLE_SIZE; off += 4) {
        std::uint32_t zero = 0;
        last = DxWrite(dx, table + off, 4, &zero);
        if (last) say("Error clear audio dll table!\n");
    }
    // Switched on after the clearing, whose zeros are the same in either byte order, and before
    // the address and size words, where the order matters. This function does not switch it off
    // again.
    DxSetEndianSwap(dx, 1);
    for (int i = 0; i < kLibs; ++i) {
        if (!libs[i].present) continue;
        // Address first, then the exact size without the rounding. For slot 8 they go to table + 8
        // and table + 12.
        std::uint32_t words[2] = {base + libs[i].offset, libs[i].size};
        for (int k = 0; k < 2; ++k) {
            last = DxWrite(dx, table + d7_audio_libs[i].slot + 4 * std::uint32_t(k), 4, &words[k]);
            if (last) say("Error while write audio dll table information! \n");
        }
    }
    return last;
}

// Loads and starts one image chip by chip at the same address. The first failure returns at once,
// leaving the chips before it running.
int d7_loadrun(DX_HANDLE* dx, int first, int count, const char* cpu_name, int cpu, std::uint32_t addr,
               const char* path) {
    say("CPU: %d addr=%x image=%s\n", cpu, unsigned(addr), path);
    for (int chip = first; chip < first + count; ++chip) {
        if (dxErrCode r = DxLoadEx(dx[chip], cpu, addr, path)) {
            say("%s: error setting cpu run configure parameters for %s\n", "d7_loadrun", cpu_name);
            return int(r);
        }
        if (dxErrCode r = D7Run(dx[chip])) {
            say("%s: error running %s\n", "d7_loadrun", cpu_name);
            return int(r);
        }
    }
    return 0;
}

int d7_initialize(DX_HANDLE* dx, int first, int count) {
    if (!dx || first < 0 || count < 0) return -1;
    for (int chip = first; chip < first + count; ++chip) {
        // Handles are checked as the loop reaches them, so a null one stops the boot after earlier
        // chips were initialised.
        if (!dx[chip]) return -1;
        dxErrCode r = D7Init(dx[chip], D7_BOOT_INI);
        // A failed initialisation stops the boot even when the DRAM bit
        // happens to be set: the bring-up did not finish.
        if (r != DX_SUCCESS) {
            say("%s: initialisation of chip %d failed, error %d\n", "d7_initialize", chip, int(r));
            return int(r);
        }
        if (!isD7mem_init(dx[chip])) {
            say("%s: cannot initialize DRAM on chip %d VendorID:DevID %04x:%04x\n", "d7_initialize", chip,
                unsigned(kVendor), unsigned(kDevice));
            return -1;
        }
        r582::plat::road_mark_chip("brought up", chip, -1, 0);
    }
    for (int chip = first; chip < first + count; ++chip)
        if (d7_loadAudioDll(dx[chip]) != 0) say("Error while load Audio DLLs! \n");
    for (int chip = first; chip < first + count; ++chip) {
        std::uint32_t addr = 0;
        DxGetProductIniLoadAddr(&addr);
        if (DxLoadProductIni(dx[chip], addr, D7_PRODUCT_INI) != DX_SUCCESS)
            say("Error while loading the sys INI file! \n");
    }
    // The image is the outer loop and the chip the inner one, so SP1 runs on the whole range
    // before SP0 is handled. One pause ahead of SP0 therefore serves every chip. The table order
    // matters: moving SP0 ahead of SP1 would make that wait pointless.
    for (const d7_cpu_image& im : d7_cpu_images) {
        std::string path = bin_path(im.file);
        std::uint32_t addr = 0;
        if (dxErrCode r = DxGetImgLoadAddr(&addr, path.c_str())) {
            say("\n error happens while trying to get the address from %s bin! \n", im.tag);
            return int(r);
        }
        // SP1 must have read its start stub before SP0's is written.
        if (im.cpu == 9) r582::plat::sleep_ms(1000);
        if (int r = d7_loadrun(dx, first, count, im.name, im.cpu, addr, path.c_str())) return r;
    }
    for (int chip = first; chip < first + count; ++chip) r582::plat::road_mark_chip("images loaded", chip, -1, 0);
    return 0;
}
