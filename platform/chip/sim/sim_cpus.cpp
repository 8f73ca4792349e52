/*
 * Steps each processor through its states as the host writes the reset and release registers. The
 * write hook spots a reset pulse and a release, start_locked decides where the start leads, and
 * timer callbacks finish what takes time: a start stub's run and a SPARC's stub fetch. Each
 * callback carries the gen of its start and gives up if a reset or a newer start has raised it.
 * mu_ guards states and settings; notify_mu_ is taken before it, and listeners run with only the
 * latter held.
 */
#include "platform/chip/sim/sim_cpus.h"

#include "platform/chip/sim/sim_boot_code.h"
#include "platform/chip/sim/sim_images.h"
#include "platform/common/clock.h"
#include "protocol/r582_wire.h"

#include <vector>

namespace r582::plat::sim {
namespace {

// Drops the top two address bits, so 0x80001000 and 0x1000 reach the same chip memory.
constexpr std::uint32_t kMask = 0x3FFFFFFF;

}  // namespace

SimCpus::SimCpus(SimChip& chip, const SimCpusSettings& s) : chip_(chip), set_(s) {
    power_on();
    write_hook_ = chip_.add_write_hook([this](std::uint32_t off, std::uint32_t v) { on_write(off, v); });
    reset_hook_ = chip_.add_reset_hook([this] { on_reset(); });
    // A host polling a start stub or a boot sees the processors where the
    // clock has them.
    read_hook_ = chip_.add_host_read_hook([this] { timer_.run_due(); });
}

// The hooks go first, so that no register write can queue new work after the timer is cleared.
SimCpus::~SimCpus() {
    chip_.remove_hook(write_hook_);
    chip_.remove_hook(reset_hook_);
    chip_.remove_hook(read_hook_);
    timer_.clear();
}

SimCpusSettings SimCpus::settings() const {
    std::lock_guard lk(mu_);
    return set_;
}

void SimCpus::set_settings(const SimCpusSettings& s) {
    std::lock_guard lk(mu_);
    set_ = s;
}

void SimCpus::power_on() {
    for (const SimCpuDesc& d : kSimCpus) chip_.reg_poke(d.reset, 1);
}

void SimCpus::on_reset() {
    timer_.clear();
    {
        std::lock_guard lk(mu_);
        for (Cpu& c : cpus_) {
            c.st = SimCpuStatus{};
            c.armed = false;
            // A callback already under way when the timer was cleared sees the new number and
            // returns without effect.
            ++c.gen;
        }
    }
    power_on();
    notify();
}

SimCpuStatus SimCpus::status(int num) const {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < kSimCpus.size(); ++i)
        if (kSimCpus[i].num == num) return cpus_[i].st;
    return {};
}

int SimCpus::add_listener(std::function<void()> fn) {
    std::lock_guard nk(notify_mu_);
    std::lock_guard lk(mu_);
    listeners_.emplace_back(next_listener_, std::move(fn));
    return next_listener_++;
}

void SimCpus::remove_listener(int id) {
    std::lock_guard nk(notify_mu_);
    std::lock_guard lk(mu_);
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

// The list is copied under mu_ and called without it, so a listener may call status(). It must not
// add or remove listeners or cause another notify on its own thread: notify_mu_ is still held and
// is not recursive.
void SimCpus::notify() {
    std::lock_guard nk(notify_mu_);
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard lk(mu_);
        for (auto& l : listeners_) fns.push_back(l.second);
    }
    for (auto& f : fns) f();
}

// These are the SPARC instructions sethi, or, jmp and a nop for the jump's delay slot. The address
// is split into its upper bits and its low 10: 0x123456 becomes 0x48D and 0x56, giving 0x2300048D
// and 0xA2146056.
std::array<std::uint32_t, 4> SimCpus::jump_stub(std::uint32_t start) {
    start &= kMask;
    return {0x23000000u | start >> 10, 0xA2146000u | (start & 0x3FF), 0x81C44000u, 0x01000000u};
}

// The masks leave out just the address fields, so any other opcode or register fails. On failure
// *start is left as it was, which makes fetch report 0.
bool SimCpus::decode_stub(const std::array<std::uint32_t, 4>& w, std::uint32_t* start) {
    if ((w[0] & 0xFFC00000u) != 0x23000000u || (w[1] & 0xFFFFFC00u) != 0xA2146000u || w[2] != 0x81C44000u ||
        w[3] != 0x01000000u)
        return false;
    *start = (w[0] & 0x3FFFFF) << 10 | (w[1] & 0x3FF);
    return true;
}

// Sixteen zero bytes count as no code; one non-zero byte among them is enough.
bool SimCpus::code_at(std::uint32_t addr) const {
    std::uint8_t b[16];
    chip_.mem_read(addr & kMask, b, sizeof b);
    for (std::uint8_t x : b)
        if (x) return true;
    return false;
}

// Whether processor `num` runs what lies at addr: code, and for a boot
// image's processor that image, where it belongs. With the model's lock held.
bool SimCpus::runs_at(int num, std::uint32_t addr) const {
    // With the check off, or for a processor without a boot image, any code will do.
    const ChipImage* im = set_.own_images_only ? chip_image_of(num) : nullptr;
    if (!im) return code_at(addr);
    if ((addr & kMask) != (im->load & kMask)) return false;
    std::vector<std::uint8_t> b(im->payload);
    chip_.mem_read(addr & kMask, b.data(), b.size());
    return sim_crc32(b.data(), b.size()) == im->crc;
}

void SimCpus::on_write(std::uint32_t offset, std::uint32_t value) {
    bool changed = false;
    {
        std::lock_guard lk(mu_);
        for (std::size_t i = 0; i < kSimCpus.size(); ++i) {
            const SimCpuDesc& d = kSimCpus[i];
            Cpu& c = cpus_[i];
            if (offset == d.reset) {
                bool held = value & 1;
                if (held && c.st.state != CpuState::held) {
                    c.st.state = CpuState::held;
                    c.armed = false;
                    // Going into reset also cancels a stub or fetch still pending.
                    ++c.gen;
                    changed = true;
                } else if (!held && c.st.state == CpuState::held) {
                    c.st.state = CpuState::released;
                    c.armed = true;
                    changed = true;
                }
            } else if (offset == d.release && value == 0 && c.armed && !(chip_.reg_peek(d.reset) & 1)) {
                // Used up even if the start then fails, so a second 0 does nothing until the next
                // reset pulse.
                c.armed = false;
                changed |= start_locked(i);
            }
        }
    }
    if (changed) notify();
}

// With the model's lock held; the chip's own lock is free here.
bool SimCpus::start_locked(std::size_t i) {
    const SimCpuDesc& d = kSimCpus[i];
    Cpu& c = cpus_[i];
    // Counts starts that end up halted too.
    ++c.st.starts;
    const std::uint64_t gen = ++c.gen;
    if (d.kind == CpuKind::sparc) {
        c.st.state = CpuState::fetching;
        const std::int64_t due = now_ns() + set_.sparc_fetch_ns;
        timer_.at(due, [this, i, gen, due] { fetch(i, gen, due); });
        return true;
    }
    const std::uint32_t vector = chip_.reg_peek(d.vector);
    c.st.start = vector & kMask;
    // The table's align is 0 only for SPARC, which has returned above, so this cannot divide by
    // zero. With 4 KiB, 0x80012000 passes and 0x80012800 halts.
    if (vector % d.align || !code_at(vector)) {
        c.st.state = CpuState::halted;
        return true;
    }
    // The stub's word is compared with the vector as written, top bits included: for 0x80012000
    // the word at 0x12008 must be 0x80012000.
    if (chip_.mem_be32((vector & kMask) + 8) == vector) {
        c.st.state = CpuState::stub;
        if (!set_.stub_never_finishes)
            timer_.after(set_.stub_run_ns, [this, i, gen, vector] { stub_done(i, gen, vector); });
    } else {
        c.st.state = runs_at(d.num, vector) ? CpuState::running : CpuState::halted;
    }
    return true;
}

// Only the memory word shows that the stub has ended; the state stays stub until a reset or a new
// start.
void SimCpus::stub_done(std::size_t i, std::uint64_t gen, std::uint32_t addr) {
    {
        std::lock_guard lk(mu_);
        if (cpus_[i].gen != gen) return;
    }
    chip_.mem_set_be32(addr & kMask, 0);
}

void SimCpus::fetch(std::size_t i, std::uint64_t gen, std::int64_t due_ns) {
    // The stub as it stood when the read fell due, not when this thread
    // got to it.
    const std::array<std::uint8_t, 16> b = chip_.boot_words_at(due_ns);
    std::array<std::uint32_t, 4> w{};
    for (std::uint32_t k = 0; k < 4; ++k) w[k] = r582::load_u32(&b[4 * k], r582::WordOrder::big);
    std::uint32_t start = 0;
    {
        std::lock_guard lk(mu_);
        Cpu& c = cpus_[i];
        if (c.gen != gen) return;
        // The decode comes first because runs_at needs its address; a bad stub halts the processor
        // without looking at memory.
        const bool good = decode_stub(w, &start) && runs_at(kSimCpus[i].num, start);
        c.st.start = start;
        c.st.state = good ? CpuState::running : CpuState::halted;
    }
    notify();
}

}  // namespace r582::plat::sim
