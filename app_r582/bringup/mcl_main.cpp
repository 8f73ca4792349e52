// Bring-up entry: the fixed order of module steps, the module dispatch and
// the error box that ends the process on a failed step.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/mcl_fields.h"
#include "platform/common/fileroot.h"

using namespace r582::mcl;

namespace {

char boot_ini_str[MCL_BOOT_INI_MAX];
// Filled by mcl_main from the parsed CGU record and kept here because that record is cleared later
// in the bring-up.
std::uint32_t ddfs_low, ddfs_high, pll3_low, pll3_high;

// Printed as the file name in the error box. It goes with the fixed line numbers passed to fail,
// which are likewise labels and not positions in this source.
constexpr const char* kSourcePath = "osal/src/mcl_main";

// The bring-up runs on a module thread of the card: exit() would run the
// static destructors under the other threads' feet; quick_exit runs only
// the handlers meant for such an end. The box is flushed first.
void exit_process(int status) {
    // quick_exit does not promise to write out buffered streams, so all open output streams are
    // flushed beforehand.
    std::fflush(nullptr);
    std::quick_exit(status);
}

}  // namespace

// Replaceable, so that a failure need not end the process. A hook that returns sends control back
// through fail into mcl_main, which then returns the failed step's code.
mcl_fatal_fn mcl_fatal_hook = exit_process;

// Discards its message, but the arguments at the call sites are still evaluated.
void debug_printf(const char*, ...) {}

void mcl_debug_printf(const char* file, int line, const char* message) {
    std::printf("\n##########MCL ERRORS##########\n");
    std::printf("%s \n", message);
    std::printf("Filename=%s,Line=%d\n", file, line);
    std::printf("##########MCL ERRORS##########\n\n");
    std::fflush(stdout);
}

// Writes three words, so out must have room for three.
int mcl_get_capabilities(std::uint32_t* out) {
    if (!out) return MCL_ERR_BAD_PARAM;
    out[0] = 152;
    out[1] = 1;
    out[2] = 31;
    return MCL_OK;
}

void MclSetDdfsParams(std::uint32_t low, std::uint32_t high) { ddfs_low = low, ddfs_high = high; }
void MclSetPll3Params(std::uint32_t low, std::uint32_t high) { pll3_low = low, pll3_high = high; }
// Either pointer may be null when the caller wants just one of the words.
void MclGetDdfsParams(std::uint32_t* low, std::uint32_t* high) {
    if (low) *low = ddfs_low;
    if (high) *high = ddfs_high;
}
void MclGetPll3Params(std::uint32_t* low, std::uint32_t* high) {
    if (low) *low = pll3_low;
    if (high) *high = pll3_high;
}

// The id decides the record's type: the two IOMUX parsers fill bytes, the others 32-bit words. The
// void pointer hides a mismatch from the compiler, so the caller must pair id and record
// correctly.
int mcl_get_config_boot(int id, void* rec, const char* text, const char* end) {
    if (!rec || !text || !end) return MCL_ERR_BAD_PARAM;
    switch (id) {
        case MCL_MOD_MEMCTRL: return parse_ini_lite_memctrl(static_cast<std::uint32_t*>(rec), text, end);
        case MCL_MOD_MEMPHY: return parse_ini_lite_memctrl_phy(static_cast<std::uint32_t*>(rec), text, end);
        case MCL_MOD_INC: return parse_ini_lite_inc(static_cast<std::uint32_t*>(rec), text, end);
        case MCL_MOD_CGU: return parse_ini_lite_cgu(static_cast<std::uint32_t*>(rec), text, end);
        case MCL_MOD_IOMUX_ROC: return parse_ini_lite_iomux(static_cast<std::uint8_t*>(rec), text, end);
        case MCL_MOD_IOMUX_PMM: return parse_ini_lite_iomux_pmm(static_cast<std::uint8_t*>(rec), text, end);
        default: return MCL_ERR_UNSUPPORTED;
    }
}

// Applies a record to its module, then passes it to update_shared_cfg even when the module
// reported an error; the module's result is still what the caller gets. An unknown id returns
// before either happens.
int mcl_set_config(int id, void* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    int r;
    switch (id) {
        case MCL_MOD_MEMCTRL: r = memctrl_set_config(static_cast<std::uint32_t*>(rec)); break;
        case MCL_MOD_MEMPHY: r = memctrl_set_phy_config(static_cast<std::uint32_t*>(rec)); break;
        case MCL_MOD_INC: r = inc_set_config(static_cast<std::uint32_t*>(rec)); break;
        case MCL_MOD_CGU: r = cgu_set_config(static_cast<std::uint32_t*>(rec)); break;
        case MCL_MOD_IOMUX_ROC: r = iomux_set_config(static_cast<const std::uint8_t*>(rec)); break;
        case MCL_MOD_IOMUX_PMM: r = iomux_pmm_set_config(static_cast<const std::uint8_t*>(rec)); break;
        default: return MCL_ERR_UNSUPPORTED;
    }
    update_shared_cfg(id, rec);
    return r;
}

// The stored records live in chip memory, which the card cannot address
// directly; a check therefore always needs the caller's record.
int mcl_check_config(int id, void* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    switch (id) {
        case MCL_MOD_INC: return inc_check_config(static_cast<std::uint32_t*>(rec));
        case MCL_MOD_CGU: return cgu_check_config(static_cast<std::uint32_t*>(rec));
        case MCL_MOD_MEMCTRL: return memctrl_check_config(static_cast<std::uint32_t*>(rec));
        default: return MCL_ERR_UNSUPPORTED;
    }
}

// Neither query is supported. A null pointer is still told apart as a bad parameter, and the
// output is never written.
int mcl_get_num_config(int, std::uint32_t* count) { return count ? MCL_ERR_UNSUPPORTED : MCL_ERR_BAD_PARAM; }
int mcl_get_config(int, int, void* rec) { return rec ? MCL_ERR_UNSUPPORTED : MCL_ERR_BAD_PARAM; }

namespace {

// Prints the box and ends the process; returns only under a test hook.
int fail(int line, const char* message, int result) {
    // The box has to come before the hook, since the default hook does not return.
    mcl_debug_printf(kSourcePath, line, message);
    mcl_fatal_hook(1);
    return result;
}

}  // namespace

// Runs the whole bring-up in a fixed order and stops at the first failed step. Most steps parse a
// module's record from the boot text and apply it at once. Returns 0 when done, -1 when the hooks
// cannot be installed, -2 when the boot file cannot be opened, and otherwise the failed step's
// code if the fatal hook returns. The -1 and -2 exits print no box and leave the process running.
int mcl_main(const char* path) {
    std::uint32_t cgu_rec[MCL_CGU_FIELDS] = {};
    std::uint32_t mem_rec[MCL_MEMCTRL_FIELDS] = {};
    std::uint32_t inc_rec[MCL_INC_FIELDS] = {};
    std::uint8_t roc_rec[MCL_IOMUX_ROC_BYTES] = {};
    std::uint8_t pmm_rec[MCL_IOMUX_PMM_BYTES] = {};
    int r;

    // The hooks come first because register access goes through them. The shared configuration is
    // set up next, ahead of the first mcl_set_config that updates it.
    if (mcl_hal_init(&my_hal) != MCL_OK) return -1;
    init_shared_cfg();

    const std::string file = r582::plat::host_path(path ? path : MCL_DEFAULT_BOOT_INI);
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) {
        debug_printf("Inp File %s Open Error\n", path ? path : MCL_DEFAULT_BOOT_INI);
        return -2;
    }
    // One byte is held back for the terminator. A file larger than the buffer is cut at that point
    // without an error.
    std::size_t n = std::fread(boot_ini_str, 1, sizeof boot_ini_str - 1, f);
    boot_ini_str[n] = '\0';
    std::fclose(f);
    debug_printf("file size = %d\n", int(n));
    const char* text = boot_ini_str;

    // Clock gates, then the clock unit reset.
    cgu_rec[cgu("cgu_config")] = 9;
    cgu_rec[cgu("CGU_pmm_clk")] = 1;
    if ((r = mcl_set_config(MCL_MOD_CGU, cgu_rec)) != MCL_OK) return fail(242, "mcl_set_config CGU_CLKGATE failed", r);
    // The record is reused, so CGU_pmm_clk is still 1 here; only the mode changes, from 9 to 1.
    cgu_rec[cgu("cgu_config")] = 1;
    if ((r = mcl_set_config(MCL_MOD_CGU, cgu_rec)) != MCL_OK) return fail(252, "MCL RESET CGU fail", r);

    if ((r = mcl_inc_init()) != MCL_OK) return fail(261, "mcl_inc_init() fail", r);

    if ((r = mcl_get_config_boot(MCL_MOD_IOMUX_ROC, roc_rec, text, text)) != MCL_OK)
        return fail(282, "mcl_get_config_boot(IOMUX_ROC) failed", r);
    if ((r = mcl_set_config(MCL_MOD_IOMUX_ROC, roc_rec)) != MCL_OK) return fail(273, "mcl_set_config(IOMUX_ROC) failed", r);

    if ((r = mcl_get_config_boot(MCL_MOD_IOMUX_PMM, pmm_rec, text, text)) != MCL_OK)
        return fail(303, "mcl_get_config_boot(IOMUX_PMM) failed", r);
    if ((r = mcl_set_config(MCL_MOD_IOMUX_PMM, pmm_rec)) != MCL_OK) return fail(294, "mcl_set_config(IOMUX_PMM) failed", r);

    if ((r = mcl_get_config_boot(MCL_MOD_MEMCTRL, mem_rec, text, text)) != MCL_OK)
        return fail(325, "mcl_get_config_boot(MEMCTRL) failed", r);
    if ((r = mcl_set_config(MCL_MOD_MEMCTRL, mem_rec)) != MCL_OK) return fail(316, "mcl_set_config(MEMCTRL) failed", r);

    // The DDFS and PLL3 words are kept whatever the parse gave.
    r = mcl_get_config_boot(MCL_MOD_CGU, cgu_rec, text, text);
    // The names do not show it, but CGU_pll6_mpl_clk supplies the low DDFS word and
    // CGU_pll7_mpl_clk the high one.
    MclSetDdfsParams(cgu_rec[cgu("CGU_pll6_mpl_clk")], cgu_rec[cgu("CGU_pll7_mpl_clk")]);
    MclSetPll3Params(cgu_rec[cgu("cgu_pll3_ref_low")], cgu_rec[cgu("cgu_pll3_ref_hi")]);
    if (r != MCL_OK) return fail(361, "mcl_get_config_boot(CGU) failed", r);
    if ((r = mcl_set_config(MCL_MOD_CGU, cgu_rec)) != MCL_OK) {
        debug_printf("ERROR : Could not set CGU config 0x%x\n", unsigned(r));
        return fail(352, "mcl_set_config(CGU) failed", r);
    }

    if ((r = mcl_get_config_boot(MCL_MOD_INC, inc_rec, text, text)) != MCL_OK)
        return fail(382, "mcl_get_config_boot(INC) failed", r);
    if ((r = mcl_set_config(MCL_MOD_INC, inc_rec)) != MCL_OK) return fail(373, "mcl_set_config(INC) failed", r);

    // Nothing is tested after these two calls, unlike the configuration steps around them.
    cgu_set_freq(65, 148500000);
    cgu_set_freq(67, 12288000);

    // Clears the parsed clock settings so that they are not sent again with the gate request. The
    // DDFS and PLL3 words were saved above and survive this.
    for (auto& w : cgu_rec) w = 0;
    cgu_rec[cgu("cgu_config")] = 9;
    cgu_rec[cgu("CGU_pmm_clk")] = 1;
    cgu_rec[cgu("CGU_dsp0_vc1_en_clkgate")] = 1;
    if ((r = mcl_set_config(MCL_MOD_CGU, cgu_rec)) != MCL_OK) return fail(423, "mcl_set_config(CGU) CGU_CLKGATE failed", r);

    // Here the record is not cleared: the parsed INC values go out again with only the mode
    // changed to 2.
    inc_rec[inc("inc_config")] = 2;
    if ((r = mcl_set_config(MCL_MOD_INC, inc_rec)) != MCL_OK) return fail(446, "mcl_set_config(INC) INC_CONFIG1 failed", r);

    // Parses the memory settings again, because the check needs a record from the caller and
    // mcl_set_config took this one by a non-const pointer.
    if ((r = mcl_get_config_boot(MCL_MOD_MEMCTRL, mem_rec, text, text)) != MCL_OK)
        return fail(470, "mcl_get_config_boot(MEMCTRL) failed", r);
    if ((r = mcl_check_config(MCL_MOD_MEMCTRL, mem_rec)) != MCL_OK) {
        debug_printf("ERROR 2: Error in MEMCTRL check config, freq = %dMHz\n", int(mem_rec[mem("ddr_freq")]));
        return fail(462, "mcl_check_config(MEMCTRL) failed", r);
    }

    // Reached only after the memory check has passed, so a failed bring-up stores nothing.
    mcl_store_cfg();

    // Performance use case 3 without disturbing two registers it rewrites.
    std::uint32_t keep24 = 0, keep28 = 0;
    // Both registers must be read before the use case call and written back after it, or its
    // values would stay in them.
    hal_read32(0xBE482124, &keep24);
    hal_read32(0xBE482128, &keep28);
    // A fresh zeroed record keeps the parsed INC values out of this call; only the mode, 5, is
    // set.
    std::uint32_t uc3[MCL_INC_FIELDS] = {};
    uc3[inc("inc_config")] = 5;
    mcl_set_config(MCL_MOD_INC, uc3);
    hal_write32(0xBE482124, keep24);
    hal_write32(0xBE482128, keep28);
    return 0;
}
