/*
 * Cuts a captured H.264 buffer into units and reduces each to its raw payload without extra
 * memory. The steps run in order: get_each_nal, then get_ebsp, then ebsp_2_rbsp, each on what the
 * one before left. The last two overwrite the unit they are given.
 */
#include "app_r582/smc/nal.h"

namespace {

bool start_code_at(const std::uint8_t* b, int i, int len) {
    return i + 2 < len && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1;
}

}  // namespace

int get_each_nal(std::uint8_t* buf, int len, std::uint8_t* start[SM_MAX_NAL], int length[SM_MAX_NAL]) {
    int codes[SM_MAX_NAL];
    int found = 0;
    // A start code needs at least one byte behind it.
    for (int i = 0; i + 3 < len && found < SM_MAX_NAL; i++)
        if (start_code_at(buf, i, len)) codes[found++] = i;
    int units = 0;
    // A unit ends where the next start code begins. The final one runs to the buffer end and is
    // dropped when too short or when the code list filled up.
    for (int k = 0; k < found; k++) {
        if (k + 1 < found) {
            if (units == SM_MAX_NAL - 1) break;
            start[units] = buf + codes[k];
            length[units++] = codes[k + 1] - codes[k];
        } else if (found < SM_MAX_NAL && len - (codes[k] + 3) > 3) {
            start[units] = buf + codes[k];
            length[units++] = len - codes[k];
        }
    }
    return units;
}

int get_ebsp(std::uint8_t* unit, int len, int* nal_unit_type, int* nal_ref_idc) {
    int i = 0;
    while (i + 2 < len && !start_code_at(unit, i, len)) i++;
    int header = i + 3;
    if (header >= len) return -1;
    *nal_unit_type = unit[header] & 0x1F;
    *nal_ref_idc = unit[header] >> 5 & 3;
    int n = len - header - 1;
    for (int k = 0; k < n; k++) unit[k] = unit[header + 1 + k];
    return n;
}

int ebsp_2_rbsp(std::uint8_t* buf, int len) {
    int out = 0, zeros = 0;
    for (int i = 0; i < len; i++) {
        // After two zeros a 03 is dropped: 00 00 03 01 becomes 00 00 01.
        if (zeros >= 2 && buf[i] == 0x03) {
            zeros = 0;
            continue;  // also ends the payload when it is the last byte
        }
        zeros = buf[i] == 0 ? zeros + 1 : 0;
        buf[out++] = buf[i];
    }
    return out;
}
