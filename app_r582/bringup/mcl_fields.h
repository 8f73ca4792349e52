// Key names of the boot ini records; field i of a record takes the key in
// slot i. Misspellings are part of the names the ini files use.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "app_r582/bringup/mcl.h"

namespace r582::mcl {

using Names = std::span<const std::string_view>;

// Position is the contract: the parser stores the value of name i in word i of the record, so
// inserting, removing or swapping a name shifts the meaning of the words behind it. One name more
// than MCL_CGU_FIELDS does not compile; one too few leaves an empty name at the end, which the
// assertion in mcl_ini.cpp refuses. Names match by length and bytes, so case counts:
// "CGU_control_inc_core_clk=1" sets word 1, while "cgu_control_inc_core_clk=1" sets nothing.
inline constexpr std::array<std::string_view, MCL_CGU_FIELDS> cgu_cfg_field_str = {
    "cgu_config", "CGU_control_inc_core_clk", "CGU_mem_inc_core_clk", "CGU_mem_controller_core_clk",
    "CGU_mem_controller_clk", "CGU_ddr_phy1_clk", "CGU_ddr_phy0_clk", "CGU_tsin_core_clk",
    "CGU_hdcpmem_clk", "CGU_venc1_core_clk", "CGU_venc0_core_clk", "CGU_grfx_core_clk",
    "CGU_hdmi_cpu_clk", "CGU_vppm1_clk", "CGU_vppm0_clk", "CGU_dvose_prepix_clk",
    "CGU_dvopr_prepix_clk", "CGU_dvose_pix_clk", "CGU_dvopr_pix_clk", "CGU_fcmp_clk",
    "CGU_hdvin_clk", "CGU_mge_clk", "CGU_jpeg_clk", "CGU_bce1_clk",
    "CGU_bce0_clk", "CGU_aio_core_clk", "CGU_spdifin_core_clk", "CGU_aio1_out_clk",
    "CGU_aio1_in_clk", "CGU_aio0_out_clk", "CGU_aio0_in_clk", "CGU_codec1_post_clkdiv",
    "CGU_codec0_post_clkdiv", "CGU_tpm_clk", "CGU_cgu_pllsel_clk", "CGU_pmm_clk",
    "CGU_cipher_clk", "CGU_stc_pllsel_clk", "CGU_clocktree_27mhz_clk", "CGU_me3_clk",
    "CGU_ep1_clk", "CGU_me2_clk", "CGU_rescale1_clk", "CGU_me1_clk",
    "CGU_ep0_clk", "CGU_me0_clk", "CGU_rescale0_clk", "CGU_codec1_clk",
    "CGU_codec0_clk", "CGU_audmips1_clk", "CGU_audmips0_clk", "CGU_secmips_clk",
    "CGU_appmips_clk", "CGU_pll10_mpl_clk", "CGU_pll9_mpl_clk", "CGU_pll8_mpl_clk",
    "CGU_pll7_mpl_clk", "CGU_pll6_mpl_clk", "CGU_spi1_reg_clk", "CGU_spi1_core_clk",
    "CGU_smcard_clk54_clk", "CGU_smcard1_clk", "CGU_smcard0_clk", "CGU_nand_core_clk",
    "CGU_hostif_core_clk", "CGU_av1394_clk", "CGU_bio_core_clk", "CGU_sata_phy_clk",
    "CGU_sata_core_clk", "CGU_eth_27mzh_clk", "CGU_eth_ref_clk", "CGU_eth_core_clk",
    "CGU_usb_hstcore_clk", "CGU_usb_devcore_clk", "CGU_usb_phy_clk", "CGU_sdmmc_clkxin_clk",
    "CGU_sdmmc_core_clk", "CGU_vsparc0_clkgat", "CGU_syrisc0_clkgat", "CGU_vsparc1_clkgat",
    "CGU_syrisc1_clkgat", "CGU_vdsp0_clkgat", "CGU_vdsp1_clkgat", "CGU_dsp0_encode_en_clkgat",
    "CGU_dsp0_mpeg_en_clkgate", "CGU_dsp0_h264_en_clkgate", "CGU_dsp0_vc1_en_clkgate",
    "CGU_dsp1_encode_en_clkgate", "CGU_dsp1_mpeg_en_clkgate", "CGU_dsp1_h264_en_clkgate",
    "CGU_dsp1_vc1_en_clkgate", "CGU_aio0_core_clkgate", "CGU_aio1_core_clkgate",
    "CGU_grfx0_core_clkgate", "CGU_grfx1_core_clkgate", "CGU_grfx2_core_clkgate",
    "CGU_dac0_clkgate", "CGU_dac1_clkgate", "CGU_venc0_pix_clkgate", "CGU_venc1_pix_clkgate",
    "CGU_fcmp0_clkgate", "CGU_fcmp1_clkgate", "CGU_tsin0_clkgate", "CGU_tsin1_clkgate",
    "CGU_tsin2_clkgate", "CGU_pod0_core_clkgate", "CGU_pod1_core_clkgate", "CGU_btr0_core_clkgate",
    "CGU_btr1_core_clkgate", "CGU_av1394_27MHz_clkgate", "CGU_usb_phy0_clkgate",
    "CGU_usb_phy1_clkgate", "CGU_smcard0_clk54_clkgate", "CGU_smcard1_clk54_clkgate",
    "cgu_pll0_ref_input", "cgu_pll1_ref_input", "cgu_pll2_ref_input",
    "cgu_primary_pix_clk_input", "cgu_secondary_pix_clk_input", "cgu_pll6_ref_input",
    "cgu_pll3_ref_hi", "cgu_pll3_ref_low",
};

// chanel_size in slot 3 and channel_size in slot 9 are two separate keys, each with its own word.
// Respelling the first would make a duplicate, and as the parser and field() both take the first
// match, slot 9 could no longer be reached by name. odt_disable also stands in the PHY list, in
// slot 4 as here, but the two do not mix: each parse searches its own module's names and writes
// the record it was given. A key the ini leaves out keeps what the record held before, because the
// parser presets nothing.
inline constexpr std::array<std::string_view, MCL_MEMCTRL_FIELDS> mem_cfg_field_str = {
    "ddr_type", "ddr_freq", "channel_mode", "chanel_size", "odt_disable", "pwrdn_idle_time",
    "pwrdn_idle_en", "tXP", "rw_added_delay", "channel_size", "tCKE", "tRP", "tRCD", "tRCL",
    "tWCL", "tRFC", "tWTR", "tRAS", "tRRD", "tRTP", "tWR", "tFAW", "refresh_lwm", "refresh_hwm",
    "no_lazy_refresh", "refresh_period", "write_levelization_steps", "slew_rate01",
    "slew_rate23", "drive_comp01", "drive_comp23", "ml_min_wr", "ml_min_rd", "agent_write_hwm",
    "agent_write_lwm", "max_read_bursts", "max_write_bursts", "bank_hpwf_hwm", "bank_hpwf_lwm",
    "bank_lpwf_hwm", "bank_lpwf_lwm", "max_credits_agent0", "min_credits_agent0",
    "credit_rate_agent0", "max_credits_agent1", "min_credits_agent1", "credit_rate_agent1",
    "max_credits_agent2", "min_credits_agent2", "credit_rate_agent2", "max_credits_agent3",
    "min_credits_agent3", "credit_rate_agent3", "rdlevel_delay0", "rdlevel_delay1",
    "rdlevel_delay2", "rdlevel_delay3", "rdlevel_delay4", "rdlevel_delay5", "rdlevel_delay6",
    "rdlevel_delay7",
};

// From slot 11 on the names follow a pattern. Channel c has six words starting at 11 + 6 * c, in
// the order wrlvl_delay, load, strobe, each low then high, so ch2_load_low is 11 + 12 + 2 = 25.
// rdlvl_delay_k sits in slot 35 + k, which puts rdlvl_delay_56 in slot 91, the last one. The
// parser compares lengths before bytes, so rdlvl_delay_1 is not taken for rdlvl_delay_10.
inline constexpr std::array<std::string_view, MCL_MEMPHY_FIELDS> mem_phy_cfg_field_str = {
    "dq_skew_rd", "dqs_skew_rd", "dq_skew_wr", "cke_disable", "odt_disable",
    "slew_rate0", "slew_rate1", "slew_rate2", "slew_rate3", "levelization", "rdlvl_edge",
    "ch0_wrlvl_delay_low", "ch0_wrlvl_delay_high", "ch0_load_low", "ch0_load_high",
    "ch0_strobe_low", "ch0_strobe_high",
    "ch1_wrlvl_delay_low", "ch1_wrlvl_delay_high", "ch1_load_low", "ch1_load_high",
    "ch1_strobe_low", "ch1_strobe_high",
    "ch2_wrlvl_delay_low", "ch2_wrlvl_delay_high", "ch2_load_low", "ch2_load_high",
    "ch2_strobe_low", "ch2_strobe_high",
    "ch3_wrlvl_delay_low", "ch3_wrlvl_delay_high", "ch3_load_low", "ch3_load_high",
    "ch3_strobe_low", "ch3_strobe_high",
    "rdlvl_delay_0", "rdlvl_delay_1", "rdlvl_delay_2", "rdlvl_delay_3", "rdlvl_delay_4",
    "rdlvl_delay_5", "rdlvl_delay_6", "rdlvl_delay_7", "rdlvl_delay_8", "rdlvl_delay_9",
    "rdlvl_delay_10", "rdlvl_delay_11", "rdlvl_delay_12", "rdlvl_delay_13", "rdlvl_delay_14",
    "rdlvl_delay_15", "rdlvl_delay_16", "rdlvl_delay_17", "rdlvl_delay_18", "rdlvl_delay_19",
    "rdlvl_delay_20", "rdlvl_delay_21", "rdlvl_delay_22", "rdlvl_delay_23", "rdlvl_delay_24",
    "rdlvl_delay_25", "rdlvl_delay_26", "rdlvl_delay_27", "rdlvl_delay_28", "rdlvl_delay_29",
    "rdlvl_delay_30", "rdlvl_delay_31", "rdlvl_delay_32", "rdlvl_delay_33", "rdlvl_delay_34",
    "rdlvl_delay_35", "rdlvl_delay_36", "rdlvl_delay_37", "rdlvl_delay_38", "rdlvl_delay_39",
    "rdlvl_delay_40", "rdlvl_delay_41", "rdlvl_delay_42", "rdlvl_delay_43", "rdlvl_delay_44",
    "rdlvl_delay_45", "rdlvl_delay_46", "rdlvl_delay_47", "rdlvl_delay_48", "rdlvl_delay_49",
    "rdlvl_delay_50", "rdlvl_delay_51", "rdlvl_delay_52", "rdlvl_delay_53", "rdlvl_delay_54",
    "rdlvl_delay_55", "rdlvl_delay_56",
};

// This record carries results as well as settings. inc_reset_check writes the address and the
// value read of the first mismatch into slots 1 and 2, and zeros both when it finds none, so
// whatever an ini puts there is lost once that check has run to its end. The settings that choose
// the register writes in mcl_inc.cpp are slot 0, inc_config, and slot 13,
// target_sec_classification. To the parser the dummy names are ordinary keys: "dummy1=5" sets slot
// 14.
inline constexpr std::array<std::string_view, MCL_INC_FIELDS> inc_cfg_field_str = {
    "inc_config", "mismatch_add", "mismatch_valu", "index", "niu_req_ll", "abs_max",
    "abs_mode", "rel_shaper", "trans_type", "trans_x", "trans_y", "trans_rd_bw", "trans_wr_bw",
    "target_sec_classification", "dummy1", "dummy2", "dummy3",
};

// One byte per name: the parser keeps the low 8 bits of a value, so 256 is stored as 0 and 0x101
// as 1. The three dummy names fill slots 81 to 83 and bring the record to 84 bytes, which is 21
// whole words. An ini cannot set them, because kRoc in mcl_ini.cpp takes just the first
// MCL_IOMUX_ROC_PARSED names. A new name placed ahead of them needs that number raised too, or
// iomux_misc_reset drops out of the parse.
inline constexpr std::array<std::string_view, MCL_IOMUX_ROC_BYTES> iomux_roc_cfg_field_str = {
    "iomux_tsin0_gpio", "iomux_tsin0_tsin0_serial", "iomux_tsin0_tsin0_parallel",
    "iomux_tsin1_gpio", "iomux_tsin1_tsin1_serial", "iomux_tsin2_gpio",
    "iomux_tsin2_tsin2_serial", "iomux_tsin3_gpio", "iomux_tsin3_tsin3_serial",
    "iomux_tsin3_tsin3_parallel", "iomux_tsin4_gpio", "iomux_tsin4_tsin4_parallel",
    "iomux_tsin4_tsin4_serial", "iomux_tsout0_gpio", "iomux_tsout0_parallel",
    "iomux_tsout0_serial", "iomux_tsout0_podts0_parallel", "iomux_tsout1_gpio",
    "iomux_tsout1_tsout1_serial", "iomux_tsout1_tsout1_parallel", "iomux_tsout1_podts1_serial",
    "iomux_tsout1_podts1_parallel", "iomux_ethernet_gpio", "iomux_ethernet_rmii",
    "iomux_ethernet_mii", "iomux_ethernet_rgmii", "iomux_scard0_gpio", "iomux_scard0_scard0",
    "iomux_scard0_tsin3_parallel", "iomux_scard1_gpio", "iomux_scard1_scard1",
    "iomux_scard1_tsout1_parallel", "iomux_scard1_podts1_parallel", "iomux_hdmiddc_gpio",
    "iomux_hdmiddc_hdmiddc", "iomux_hdmihpd_gpio", "iomux_hdmihpd_hdmihpd", "iomux_spi1_gpio",
    "iomux_spi1_spi1_9pin", "iomux_nand_gpio", "iomux_nand_nand_2ce", "iomux_nand_nand_4ce",
    "iomux_sdmmc_gpio", "iomux_sdmmc_sdmmc_4d_12p", "iomux_sdmmc_sdmmc_4d_8p",
    "iomux_sdmmc_sdmmc_8d_12p", "iomux_sdmmc_sdmmc_clkdbg", "iomux_spdifout_gpio",
    "iomux_spdifout_spdifout", "iomux_ain0_gpio", "iomux_ain0_ain0_8ch_spdifin",
    "iomux_ain1_gpio", "iomux_ain1_ain1_2ch", "iomux_ain1_ain1_8ch", "iomux_aout0_gpio",
    "iomux_aout0_aout0_2ch", "iomux_aout0_aout0_8ch", "iomux_aout0_aout2_2ch",
    "iomux_aout0_aout2_8ch", "iomux_aout1_gpio", "iomux_aout1_aout1_8ch", "iomux_pod_gpio",
    "iomux_pod_pod", "iomux_pod_vout0_20b", "iomux_pod_vout1_20b", "iomux_pod_vout01_10b",
    "iomux_vin_gpio", "iomux_vin_vin01", "iomux_vin_vin0_only", "iomux_vin_vin1_only",
    "iomux_vin_vout0_20b", "iomux_vin_vout1_20b", "iomux_vin_vout01_10b", "iomux_fw_gpio",
    "iomux_fw_fw_400mb", "iomux_fw_fw_100mb", "iomux_all_reset", "iomux_video_reset",
    "iomux_audio_reset", "iomux_transport_reset", "iomux_misc_reset",
    "dummy0", "dummy1", "dummy2",
};
// The ROC parse knows fields 0 to 80 only.
inline constexpr int MCL_IOMUX_ROC_PARSED = 81;

// Also one byte per name, 36 in all. Slot 33, iomux_ir_rx1_tx1_uart2_2pin, is the last one counted
// by MCL_IOMUX_PMM_WALKED; the dummies behind it are slots 34 and 35. Unlike the ROC list, this
// array goes to the parser whole, so an ini can set the dummy bytes, and update_shared_cfg copies
// them into the boot image with the rest.
inline constexpr std::array<std::string_view, MCL_IOMUX_PMM_BYTES> iomux_pmm_cfg_field_str = {
    "iomux_pmm_reset", "iomux_pmm_calisto0", "iomux_i2c_reset", "iomux_ir_reset",
    "iomux_uart_reset", "iomux_pwm_gpio", "iomux_pwm_pwm", "iomux_spi0_gpio", "iomux_spi0_spi0",
    "iomux_hdmicec_gpio", "iomux_hdmicec_hdmicec", "iomux_irin0_gpio", "iomux_irin0_irin0",
    "iomux_irin1_gpio", "iomux_irin1_irin1", "iomux_irblast0_gpio", "iomux_irblast0_irblast0",
    "iomux_irblast1_gpio", "iomux_irblast1_irblast1", "iomux_i2c0_gpio", "iomux_i2c0_i2c0",
    "iomux_i2c1_gpio", "iomux_i2c1_i2c1", "iomux_i2c2_gpio", "iomux_i2c2_i2c2",
    "iomux_i2c3_gpio", "iomux_i2c3_i2c3", "iomux_uart0_gpio", "iomux_uart0_uart0_2pin",
    "iomux_uart1_gpio", "iomux_uart1_uart1_2pin", "iomux_uart1_uart1_4pin",
    "iomux_uart01_uart01_4pin", "iomux_ir_rx1_tx1_uart2_2pin", "dummy0", "dummy1",
};
// PMM fields 0 to 33 are walked.
inline constexpr int MCL_IOMUX_PMM_WALKED = 34;

// Field index of a name, resolved at compile time.
template <std::size_t N>
consteval int field(const std::array<std::string_view, N>& names, std::string_view n) {
    // The linear search costs nothing at run time, as consteval confines it to the compiler. With
    // a duplicate name the lower index wins, the same choice the parser makes.
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == n) return int(i);
    // Reaching a throw ends constant evaluation, so a wrong name is a compile error at the caller
    // and not a bad index at run time. The ini spelling counts: inc("mismatch_valu") gives 2,
    // while inc("mismatch_value") does not build.
    throw "unknown field name";
}
// The argument has to be a compile-time constant; a name known only at run time cannot be looked
// up this way. cgu("cgu_config") is 0.
consteval int cgu(std::string_view n) { return field(cgu_cfg_field_str, n); }
// Two similar keys both compile here: mem("chanel_size") is 3 and mem("channel_size") is 9.
consteval int mem(std::string_view n) { return field(mem_cfg_field_str, n); }
// Ties the interconnect code to names instead of numbers, so its indices follow when the array is
// reordered.
consteval int inc(std::string_view n) { return field(inc_cfg_field_str, n); }

}  // namespace r582::mcl
