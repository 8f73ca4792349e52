// Register hooks and the boot-config image left in chip memory.
#include <array>
#include <memory>

#include "app_r582/bringup/mcl.h"
#include "protocol/r582_wire.h"

int (*hal_write32)(std::uint32_t, std::uint32_t) = nullptr;
int (*hal_read32)(std::uint32_t, std::uint32_t*) = nullptr;
int (*hal_delay)(unsigned) = nullptr;

// Unbound until the card binds the chip device (pcie_hal) or a test its model.
MCL_HAL my_hal = {nullptr, nullptr, nullptr};

int mcl_hal_init(const MCL_HAL* hal) {
    if (!hal) return MCL_ERR_BAD_PARAM;
    int r = MCL_OK;
    if (hal->write) hal_write32 = hal->write; else r = MCL_ERR_BAD_PARAM;
    if (hal->read) hal_read32 = hal->read; else r = MCL_ERR_BAD_PARAM;
    if (hal->delay) hal_delay = hal->delay; else r = MCL_ERR_BAD_PARAM;
    return r;
}

namespace {

using Image = std::array<std::uint8_t, MCL_SHARED_CFG_SIZE>;
std::unique_ptr<Image> g_image;
std::uint32_t g_free = 0;  // chip address of the next record; 0 = none placed yet

constexpr std::uint32_t kFirstRecord = MCL_SHARED_CFG_ADDR + 0x40;

// Words inside the image are stored little-endian.
void put_le(std::uint8_t* p, std::uint32_t v) { r582::store_u32(p, r582::WordOrder::little, v); }
std::uint32_t get_le(const std::uint8_t* p) { return r582::load_u32(p, r582::WordOrder::little); }

struct Slot {
    int id;
    std::uint32_t offset;
    std::uint32_t bytes;
    bool words;
};
constexpr Slot kSlots[] = {
    {MCL_MOD_MEMCTRL, 0x28, MCL_MEMCTRL_FIELDS * 4, true},
    {MCL_MOD_MEMPHY, 0x2C, MCL_MEMPHY_FIELDS * 4, true},
    {MCL_MOD_IOMUX_ROC, 0x30, MCL_IOMUX_ROC_BYTES, false},
    {MCL_MOD_IOMUX_PMM, 0x34, MCL_IOMUX_PMM_BYTES, false},
    {MCL_MOD_CGU, 0x38, MCL_CGU_FIELDS * 4, true},
    {MCL_MOD_INC, 0x3C, MCL_INC_FIELDS * 4, true},
};

}  // namespace

int init_shared_cfg() {
    g_image = std::make_unique<Image>();  // zero-filled
    for (const Slot& s : kSlots) put_le(g_image->data() + s.offset, 0xFFFFFFFF);
    g_free = 0;
    return MCL_OK;
}

int update_shared_cfg(int id, const void* record) {
    if (!g_image || !record) return MCL_OK;
    for (const Slot& s : kSlots) {
        if (s.id != id) continue;
        std::uint8_t* slot = g_image->data() + s.offset;
        if (get_le(slot) != 0xFFFFFFFF) return MCL_OK;  // the first record applied stays
        if (g_free == 0) g_free = kFirstRecord;
        std::uint32_t off = g_free - MCL_SHARED_CFG_ADDR;
        if (off + s.bytes > MCL_SHARED_CFG_SIZE) return MCL_OK;
        put_le(slot, g_free);
        std::uint8_t* dst = g_image->data() + off;
        if (s.words) {
            const auto* w = static_cast<const std::uint32_t*>(record);
            for (std::uint32_t i = 0; i < s.bytes / 4; ++i) put_le(dst + 4 * i, w[i]);
        } else {
            const auto* b = static_cast<const std::uint8_t*>(record);
            for (std::uint32_t i = 0; i < s.bytes; ++i) dst[i] = b[i];
        }
        g_free += s.bytes;
        return MCL_OK;
    }
    return MCL_OK;
}

// Each word goes out as the card's big-endian processor holds it in memory,
// so the chip sees the image bytes in order on every host.
int mcl_store_cfg() {
    if (!g_image) return MCL_OK;
    const std::uint8_t* p = g_image->data();
    for (std::uint32_t i = 0; i < MCL_SHARED_CFG_SIZE; i += 4) {
        hal_write32(MCL_SHARED_CFG_ADDR + i, r582::load_u32(p + i, r582::WordOrder::big));
    }
    g_image.reset();
    return MCL_OK;
}

const std::uint8_t* mcl_shared_cfg_bytes() { return g_image ? g_image->data() : nullptr; }
