/*
 * Computes the version record and the diagnostic answer that the boot code would leave, and stores
 * them in the simulated chip.
 */
#include "platform/chip/sim/sim_boot_code.h"

#include "protocol/chip/cw_structs.h"
#include "protocol/r582_wire.h"

namespace r582::plat::sim {

std::uint32_t sim_crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // 0 - (c & 1) is all ones when the low bit is set, so the polynomial applies only then.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

std::array<std::uint32_t, 3> sim_version_record(std::uint32_t version) {
    std::uint8_t b[12] = {};
    r582::store_u32(b, r582::WordOrder::big, kVersionMagic);
    r582::store_u32(b + 4, r582::WordOrder::big, version);
    // The last four bytes of b are still 0 here, standing for the CRC word.
    return {kVersionMagic, version, sim_crc32(b, sizeof b)};
}

void sim_write_boot_record(SimChip& chip, std::uint32_t version) {
    const auto r = sim_version_record(version);
    // reg_poke bypasses hooks and the write log. A chip reset erases the record.
    for (std::uint32_t k = 0; k < 3; ++k) chip.reg_poke(kBootRecordReg + 4 * k, r[k]);
}

void sim_diag_run(SimChip& chip, std::uint32_t instance, std::uint32_t config_size) {
    const std::uint32_t status = instance + config_size;
    chip.mem_set_be32(status + cw_dig::s_u32DiagID, chip.mem_be32(instance + cw_dig::c_u32DiagID));
    chip.mem_set_be32(status + cw_dig::s_u32cyclesComplete, chip.mem_be32(instance + cw_dig::c_u32cyclesRequested));
    chip.mem_set_be32(status + cw_dig::s_u32response, 0);
    // Written last, so a host that sees the run passed finds the other words ready.
    chip.mem_set_be32(status + cw_dig::s_u32Status, kDiagPassed);
}

}  // namespace r582::plat::sim
