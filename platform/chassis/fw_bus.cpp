// The controller's local bus and file systems as the stand-in offers them.
// Each slot's card FPGA window (0x200 bytes at the slot's base) maps onto
// the chassis view of an FPGA model, which a card process may share; any
// other bus address reads 0xFFFF and takes no writes. Files live below the
// file root.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/chassis/chassis_sim.h"
#include "platform/chassis/fw_state.h"
#include "platform/common/fileroot.h"
#include "platform/fpga/mailbox/mailbox_model.h"

namespace r582::chassis {
namespace {

constexpr int kSlots = 6;
constexpr std::uint32_t kBusBase = 0x50000000u;

// A task may be inside an access while a test detaches the model: each
// access holds its own reference.
struct SlotFpga {
    std::unique_ptr<plat::FpgaModel> owned;
    plat::FpgaModel* model;
    plat::ChassisWindow window;
    SlotFpga(std::unique_ptr<plat::FpgaModel> o, plat::FpgaModel* m) : owned(std::move(o)), model(m), window(*m) {}
};

// Never destroyed: the slots' tasks may still reach the bus while the
// process exits.
struct Bus {
    std::mutex mu;  // guards the table, not the accesses
    std::array<std::shared_ptr<SlotFpga>, kSlots> fpga;
    std::mutex obs_mu;
    BusObserver observer;
};
Bus& bus() {
    static Bus* b = new Bus;
    return *b;
}
std::atomic<std::uint32_t> g_stray{0};  // 32 bits: the chassis has no 64-bit atomics

// The slot whose window holds addr, with the offset in it.
int slot_of(std::uint32_t addr, std::uint32_t* off) {
    for (int s = 0; s < kSlots; ++s) {
        std::uint32_t base = card_window_base(s);
        if (addr >= base && addr - base < plat::kWinBytes) {
            *off = addr - base;
            return s;
        }
    }
    return -1;
}

std::shared_ptr<SlotFpga> fpga_of(int slot) {
    std::lock_guard lk(bus().mu);
    return bus().fpga[std::size_t(slot)];
}

void observe(int slot, std::uint32_t off, std::uint16_t v, bool write) {
    std::lock_guard lk(bus().obs_mu);
    if (bus().observer) bus().observer(slot, off, v, write);
}

}  // namespace

std::string sandbox_path(std::string_view controller_path) {
    std::string out;
    std::thread([&] { out = plat::host_path(controller_path); }).join();
    return out;
}

std::uint32_t card_window_base(int slot) { return slot == 0 ? kBusBase : kBusBase + (0x200u << (slot - 1)); }

void attach_card_fpga(int slot, plat::FpgaModel* model) {
    if (slot < 0 || slot >= kSlots) return;
    auto f = model ? std::make_shared<SlotFpga>(nullptr, model) : nullptr;
    std::lock_guard lk(bus().mu);
    bus().fpga[std::size_t(slot)] = std::move(f);
}

bool open_card_fpga(int slot, const std::string& model_file, bool create) {
    if (slot < 0 || slot >= kSlots) return false;
    auto m = plat::FpgaModel::open_shared(model_file, create);
    if (!m) return false;
    plat::FpgaModel* raw = m.get();
    auto f = std::make_shared<SlotFpga>(std::move(m), raw);
    std::lock_guard lk(bus().mu);
    bus().fpga[std::size_t(slot)] = std::move(f);
    return true;
}

plat::FpgaModel* card_fpga(int slot) {
    if (slot < 0 || slot >= kSlots) return nullptr;
    auto f = fpga_of(slot);
    return f ? f->model : nullptr;
}

std::uint32_t stray_bus_accesses() { return g_stray.load(); }

void set_bus_observer(BusObserver fn) {
    std::lock_guard lk(bus().obs_mu);
    bus().observer = std::move(fn);
}

void forget_bus() {
    set_bus_observer(nullptr);
    for (int s = 0; s < kSlots; ++s) attach_card_fpga(s, nullptr);
    g_stray = 0;
}

}  // namespace r582::chassis

using namespace r582;

extern "C" {

std::uint16_t fwLocalBusRead16(std::uint32_t addr) {
    std::uint32_t off = 0;
    int slot = chassis::slot_of(addr, &off);
    auto f = slot >= 0 && off % 2 == 0 ? chassis::fpga_of(slot) : nullptr;
    if (!f) {
        ++chassis::g_stray;
        return 0xFFFF;
    }
    std::uint16_t v = f->window.read16(off);
    chassis::observe(slot, off, v, false);
    return v;
}

void fwLocalBusWrite16(std::uint32_t addr, std::uint16_t value) {
    std::uint32_t off = 0;
    int slot = chassis::slot_of(addr, &off);
    auto f = slot >= 0 && off % 2 == 0 ? chassis::fpga_of(slot) : nullptr;
    if (!f) {
        ++chassis::g_stray;
        return;
    }
    f->window.write16(off, value);
    chassis::observe(slot, off, value, true);
}

FILE* fwFileOpen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    return std::fopen(chassis::sandbox_path(path).c_str(), mode);
}

DIR* fwDirOpen(const char* path) { return path ? opendir(chassis::sandbox_path(path).c_str()) : nullptr; }

int fwMakeDirs(const char* path) { return path ? plat::make_dirs(chassis::sandbox_path(path)) : -1; }

int fwFileRename(const char* from, const char* to) {
    if (!from || !to) return -1;
    return std::rename(chassis::sandbox_path(from).c_str(), chassis::sandbox_path(to).c_str()) == 0 ? 0 : -1;
}

}  // extern "C"
