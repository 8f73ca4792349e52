/*
 * Turns chip filter, aspect-ratio and PCR settings into register writes, finding each chip's or
 * port's registers by a fixed stride from a base. Out-of-range filters and ports are turned away
 * before any register is touched. The aspect-ratio path also depends on the esparse module, whose
 * published video format supplies the frame rate when the caller sets none.
 */
#include "app_r582/fpga/fpga_port_regs.h"

#include <cstdlib>
#include <mutex>

#include "app_r582/core/card_globals.h"
#include "app_r582/core/pthread_link.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpga_mux.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(2);

namespace {

constexpr int kPorts = 24;
constexpr int kSarShared = 0x0A2;  // written 0 before a port's three registers

struct sar_row {
    int mode, width, height;
};
// By output standard, then [25 frames][aspect non-zero]: the mode's low
// byte is the H.264 aspect_ratio_idc whose sample aspect ratio is width:height.
struct sar_table_row {
    int resolution;
    sar_row at25[2];
    sar_row other[2];
};
constexpr sar_table_row kSarTable[] = {
    {8, {{0x102, 12, 11}, {0x104, 16, 11}}, {{0x103, 10, 11}, {0x105, 40, 33}}},
    {11, {{0x104, 16, 11}, {0x10C, 64, 33}}, {{0x105, 40, 33}, {0x10D, 160, 99}}},
    {12, {{0x10A, 18, 11}, {0x106, 24, 11}}, {{0x10B, 15, 11}, {0x107, 20, 11}}},
    {13, {{0x106, 24, 11}, {0x108, 32, 11}}, {{0x107, 20, 11}, {0x109, 80, 33}}},
};

// Any non-zero aspect picks the second column: resolution 11 with frame rate code 3 and aspect 1
// gives 0x10C, 64:33. An unlisted resolution yields three zeros, which the caller writes as they
// are.
sar_row h264_sar(int resolution, int out_fr, int aspect) {
    for (const auto& r : kSarTable)
        if (r.resolution == resolution) return (out_fr == 3 ? r.at25 : r.other)[aspect != 0];
    return {0, 0, 0};
}

}  // namespace

void d7_pid_filt(fpga_handle h, int d7No, int pid, int rst) {
    if (d7No < 0 || d7No >= kChipFilters) return;
    // Filter 2 has its address register at 0x46C and its data register at 0x46E.
    int addr = FPGA_REG_D7_PIDFLT + 6 * d7No;
    int data = addr + 2;
    if (rst) {
        for (int p = 0; p < kFilterPids; ++p) {
            fpga_set_val(h, data, 0);
            fpga_set_val(h, addr, p | 0x8000);
            fpga_set_val(h, addr, p);
        }
        return;
    }
    // The data bit is set before the address, since the address write with bit 15 raised is what
    // strobes it in: PID 0x100 goes out as 0x8100, then 0x0100.
    fpga_set_val(h, data, 1);
    fpga_set_val(h, addr, pid | 0x8000);
    fpga_set_val(h, addr, pid);
}

int r582_fpga_aspect_ratio_limit(int port, fpga_handle h_fpga, int fpgaAspectRatio, int set_fr, int resolution,
                                 int encoderType) {
    if (port < 0 || port >= kPorts) return -1;
    // 0x0A0 and 0x0A2 are shared by every port's channel thread: the whole
    // sequence runs under the process-wide sequence lock.
    std::lock_guard lk(fpga_mux);
    std::int32_t format = 0;
    get_from_register_task(glb_link_layer, "esparse", &format, ES_PARSE_VID0_FORMAT_FR + port);
    // esparse packs the scan format into the upper half and the frame rate code into the lower, so
    // only the latter is kept. A set_fr of 0 means that the output follows the input.
    int in_fr = format & 0xFFFF;
    int out_fr = set_fr ? set_fr : in_fr;
    LOG_DBG("port:%d output_frame: %d intput_frame: %d\n", port, out_fr, in_fr);
    LOG_DBG("port:%d res: %d encode_type: %d\n", port, resolution, encoderType);
    LOG_INF("port:%d fpgaAspectRatio: %d\n", port, fpgaAspectRatio);

    int base = FPGA_REG_SAR_BASE + 6 * port;
    fpga_set_val(h_fpga, FPGA_REG_SAR_UPDATE, 1);
    if (fpgaAspectRatio == R582_RATIO_AUTO) {
        fpga_set_val(h_fpga, kSarShared, 0);
        fpga_set_val(h_fpga, base, 2);
        fpga_set_val(h_fpga, base + 2, 12);
        fpga_set_val(h_fpga, base + 4, 11);
        LOG_INF("fpgaAspectRatio == R582_RATIO_AUTO\n");
        fpga_set_val(h_fpga, FPGA_REG_SAR_UPDATE, 0);
        return -1;
    }
    if (out_fr >= 6 && out_fr <= 8) out_fr -= 3;  // 50, 59.94, 60 code as 25, 29.97, 30
    // The MPEG-2 path writes the mode register alone; width and height keep their earlier
    // contents.
    if (encoderType) {
        // MPEG-2: the low byte is aspect_ratio_information (2 = 4:3, 3 = 16:9).
        int mode = fpgaAspectRatio == 0 ? 0x102 : fpgaAspectRatio == 1 ? 0x103 : 0;
        fpga_set_val(h_fpga, base, mode);
        return 0;
    }
    // An input code of 6 has become 3 by now, so 50 frames use the same ratios as 25.
    sar_row r = h264_sar(resolution, out_fr, fpgaAspectRatio);
    LOG_INF("port:%d,reg0val:0x%x reg1val:%d reg2val: %d\n", port, unsigned(r.mode), r.width, r.height);
    fpga_set_val(h_fpga, kSarShared, 0);
    fpga_set_val(h_fpga, base, r.mode);
    fpga_set_val(h_fpga, base + 2, r.width);
    fpga_set_val(h_fpga, base + 4, r.height);
    return 0;
}

int r582_set_input_pcr_adjust(const r582_vid_param_t* vid, int pid, int portNo, fpga_handle h) {
    if (!vid || portNo < 0 || portNo >= kPorts) return 0;
    std::int32_t a = vid->vidInputPcrAdjust;
    int flag = a > 0 ? 0 : 1;
    // The arithmetic is done in 64 bits because the absolute value of the smallest 32-bit number
    // does not fit in 32. For a = -5 and PID 0x100 the offset is 450: its low bits, 2, give a
    // first word of 0x4100, and 450 >> 3 = 56 with the direction flag gives 0x8038. The 18 bits
    // carried hold adjustments up to 2912 either way.
    std::uint32_t offset = std::uint32_t(std::abs(std::int64_t(a)) * 90);
    // The first word carries offset bits 0-2 above the 13-bit PID, the
    // second bits 3-17, so no bit of the offset is lost.
    int reg = FPGA_REG_IN_PCR_ADJ + 4 * portNo;
    fpga_set_val(h, reg, int((offset & 7) << 13 | (std::uint32_t(pid) & 0x1FFF)));
    fpga_set_val(h, reg + 2, int(std::uint32_t(flag) << 15 | ((offset >> 3) & 0x7FFF)));
    return 0;
}
