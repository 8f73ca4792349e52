// Fuzz target: a boot ini text through every module parse of the bring-up.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app_r582/bringup/mcl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= MCL_BOOT_INI_MAX) return 0;
    // As the bring-up holds it: a NUL-terminated text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();
    std::uint32_t words[MCL_MEMPHY_FIELDS] = {};
    std::uint8_t bytes[MCL_IOMUX_ROC_BYTES] = {};
    parse_ini_lite_memctrl(words, t, t);
    parse_ini_lite_memctrl_phy(words, t, t);
    parse_ini_lite_inc(words, t, t);
    std::uint32_t cgu[MCL_CGU_FIELDS] = {};
    parse_ini_lite_cgu(cgu, t, t);
    parse_ini_lite_iomux(bytes, t, t);
    std::uint8_t pmm[MCL_IOMUX_PMM_BYTES] = {};
    parse_ini_lite_iomux_pmm(pmm, t, t);
    return 0;
}
