// The bring-up's chip binding, the DDR-ready test and the physical memory
// reserve: the parts of the chip initialisation the chip library itself
// uses (the DMA buffer size) or that the bring-up's hooks need.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_r582/chip/dx_init.h"
#include "app_r582/chip/dx_loader.h"
#include "app_r582/chip/dx_memory.h"
#include "platform/common/fileroot.h"

namespace {

std::atomic<DX_HANDLE> curr_dx{nullptr};
std::atomic<std::uint32_t> phys_size{0}, phys_addr{0};

constexpr const char* kMemmap = "zidizu_d7: memmap=";

// A number of the reserve with its optional K, M or G; false when it has none.
bool reserve_number(std::string text, std::uint64_t* out) {
    std::uint64_t factor = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K': factor = 1024; break;
        case 'M': factor = 0x100000; break;
        case 'G': factor = 0x40000000; break;
        default: break;
        }
    }
    std::int64_t v = 0;
    if (sscanfKL(text.c_str(), &v) != 1) return false;
    // In 64 bits: "4G" must not wrap on the card's 32-bit long.
    *out = std::uint64_t(v) * factor;
    return true;
}

}  // namespace

void set_mcl_dx(DX_HANDLE h) { curr_dx.store(h); }
DX_HANDLE get_mcl_dx() { return curr_dx.load(); }

int isD7mem_init(DX_HANDLE h) {
    std::uint32_t v = 0;
    if (DxRead(h, 0xBE400000, 4, &v) != DX_SUCCESS) return 0;
    return int(v & 0x20);
}

void get_phys(std::uint32_t* size, std::uint32_t* addr) {
    if (size) *size = phys_size.load();
    if (addr) *addr = phys_addr.load();
}

int D7mem_phys() {
    std::FILE* f = std::fopen(r582::plat::host_path(D7_KERNEL_CMDLINE).c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "Unable to open file: \"%s\"\n", D7_KERNEL_CMDLINE);
        return DX_ERR_BAD_PARAMETER;
    }
    // /proc files report no size: read to the end.
    std::string line;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) line.append(buf, n);
    std::fclose(f);
    std::size_t at = line.find(kMemmap);
    if (at == std::string::npos) return DX_SUCCESS;
    at += std::strlen(kMemmap);
    std::size_t end = line.find_first_of(" \t\n", at);
    std::string value = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::size_t dollar = value.find('$');
    if (dollar == std::string::npos) return DX_ERR_BAD_PARAMETER;
    std::uint64_t size = 0, addr = 0;
    if (!reserve_number(value.substr(0, dollar), &size)) return DX_SUCCESS;
    if (!reserve_number(value.substr(dollar + 1), &addr)) return DX_SUCCESS;
    if (addr > 0xFFFFFFFFu) return DX_ERR_BAD_PARAMETER;  // a 32-bit bus address
    phys_size.store(std::uint32_t(size < 0x1000000 ? size : 0x1000000));
    phys_addr.store(std::uint32_t(addr));
    return DX_SUCCESS;
}

const char* d7_cns_master_name(std::uint32_t m) {
    static constexpr const char* kNames[] = {"TPM", "AppMIPS", "AuMIPS0", "AuMIPS1", "SecMIPS", "SP0",
                                             "VP0", "SP1",     "VP1",     "PCIe",    "eJTAG"};
    return m < std::size(kNames) ? kNames[m] : "invalid";
}

const char* d7_cns_violation_name(std::uint32_t t) {
    static constexpr const char* kNames[] = {"target", "key-enforce", "execution", "invalid"};
    return kNames[t & 3];
}
