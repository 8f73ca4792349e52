/*
 * Puts a second bank of 16-bit registers behind two window registers of the FPGA model. A write to
 * the address register stores a selection, which later data accesses use until it changes. The
 * data hooks pass each access to a per-register hook if there is one, otherwise to the stored
 * value. Selection, values and counters sit in the shared extension area, while the hooks belong
 * to one object in one process.
 */
#include "platform/fpga/ext_regs.h"

#include <cstring>

namespace r582::plat {
namespace {

constexpr std::uint32_t kMagic = 0x45585452;  // "EXTR"

ExtRegState& raw(FpgaModel& m) {
    return *reinterpret_cast<ExtRegState*>(m.extension() + ext::kExtRegs.offset);
}

}  // namespace

// The magic tells a fresh, zeroed area from one already in use, so a second process that attaches
// keeps the values it finds.
ExtRegState& ext_reg_state(FpgaModel& m) {
    auto lk = m.lock();
    ExtRegState& s = raw(m);
    if (s.magic != kMagic) {
        std::memset(&s, 0, sizeof s);
        s.magic = kMagic;
    }
    return s;
}

ExtRegWindow::ExtRegWindow(FpgaModel& m, std::uint32_t addr_reg, std::uint32_t data_reg)
    : m_(m),
      addr_reg_(addr_reg),
      data_reg_(data_reg),
      read_hooks_(std::make_unique<std::array<ReadHook, kExtRegCount>>()),
      write_hooks_(std::make_unique<std::array<WriteHook, kExtRegCount>>()) {
    // Must come before the hooks go in: they use raw(), which doesn't check the magic.
    ext_reg_state(m);
    m.set_write_hook(addr_reg, [](FpgaModel& mm, std::uint32_t o, std::uint16_t v) {
        mm.poke(o, v);
        raw(mm).addr = v;
    });
    m.set_write_hook(data_reg, [this](FpgaModel& mm, std::uint32_t o, std::uint16_t v) {
        mm.poke(o, v);
        ExtRegState& s = raw(mm);
        ++s.writes;
        std::uint32_t reg = s.addr;
        // With 4096 registers, a selection of 4095 is the last usable one; 4096 is counted and the
        // write dropped.
        if (reg >= kExtRegCount) {
            ++s.out_of_range;
            return;
        }
        // A hook replaces the store, so it has to poke the value itself if later reads are to see
        // it.
        if ((*write_hooks_)[reg]) (*write_hooks_)[reg](*this, reg, v);
        else s.regs[reg] = v;
    });
    m.set_read_hook(data_reg, [this](FpgaModel& mm, std::uint32_t) -> std::uint16_t {
        ExtRegState& s = raw(mm);
        ++s.reads;
        std::uint32_t reg = s.addr;
        if (reg >= kExtRegCount) {
            ++s.out_of_range;
            return 0;
        }
        return (*read_hooks_)[reg] ? (*read_hooks_)[reg](*this, reg) : s.regs[reg];
    });
}

// The data hooks capture this object, so they must leave the model before it goes.
ExtRegWindow::~ExtRegWindow() {
    m_.set_write_hook(addr_reg_, {});
    m_.set_write_hook(data_reg_, {});
    m_.set_read_hook(data_reg_, {});
}

void ExtRegWindow::set_read_hook(std::uint32_t reg, ReadHook fn) {
    if (reg >= kExtRegCount) return;
    auto lk = m_.lock();
    (*read_hooks_)[reg] = std::move(fn);
}

void ExtRegWindow::set_write_hook(std::uint32_t reg, WriteHook fn) {
    if (reg >= kExtRegCount) return;
    auto lk = m_.lock();
    (*write_hooks_)[reg] = std::move(fn);
}

std::uint16_t ExtRegWindow::peek(std::uint32_t reg) {
    auto lk = m_.lock();
    return reg < kExtRegCount ? raw(m_).regs[reg] : 0;
}

void ExtRegWindow::poke(std::uint32_t reg, std::uint16_t value) {
    auto lk = m_.lock();
    if (reg < kExtRegCount) raw(m_).regs[reg] = value;
}

ExtRegState ExtRegWindow::counters() {
    auto lk = m_.lock();
    return raw(m_);
}

}  // namespace r582::plat
