// Extended registers of the card FPGA on the FPGA model: a second register
// space of kExtRegCount 16-bit registers reached through an address
// register and a data register of the window. Writing the address register
// selects an extended register; writing the data register stores into it,
// reading it reads it. Behaviour of single extended registers is added
// with hooks, as for window registers. Values live in the model's
// extension area; hooks belong to the ExtRegWindow object of a process.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/fpga/fpga_model.h"

namespace r582::plat {

inline constexpr std::uint32_t kExtRegCount = 4096;

struct ExtRegState {
    std::uint32_t magic;
    std::uint16_t addr;  // selected extended register
    std::uint16_t regs[kExtRegCount];
    std::uint64_t writes, reads;
    std::uint64_t out_of_range;  // accesses to registers >= kExtRegCount (no effect, read 0)
};
static_assert(sizeof(ExtRegState) <= ext::kExtRegs.bytes);

class ExtRegWindow {
public:
    using ReadHook = std::function<std::uint16_t(ExtRegWindow&, std::uint32_t reg)>;
    using WriteHook = std::function<void(ExtRegWindow&, std::uint32_t reg, std::uint16_t value)>;

    // Installs the address and data registers (byte offsets in the window)
    // on the model; the destructor removes them again.
    ExtRegWindow(FpgaModel& m, std::uint32_t addr_reg, std::uint32_t data_reg);
    ~ExtRegWindow();
    ExtRegWindow(const ExtRegWindow&) = delete;
    ExtRegWindow& operator=(const ExtRegWindow&) = delete;

    // Hooks run with the model's lock held; inside them use peek/poke.
    void set_read_hook(std::uint32_t reg, ReadHook fn);
    void set_write_hook(std::uint32_t reg, WriteHook fn);
    std::uint16_t peek(std::uint32_t reg);
    void poke(std::uint32_t reg, std::uint16_t value);
    ExtRegState counters();
    FpgaModel& model() { return m_; }

private:
    FpgaModel& m_;
    std::uint32_t addr_reg_, data_reg_;
    std::unique_ptr<std::array<ReadHook, kExtRegCount>> read_hooks_;
    std::unique_ptr<std::array<WriteHook, kExtRegCount>> write_hooks_;
};

// The extended register state of a model (initialised on first use).
ExtRegState& ext_reg_state(FpgaModel& m);

}  // namespace r582::plat
