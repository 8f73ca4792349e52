/*
 * Simulates a chip's registers in memory and records what is done to them. Reads go through
 * value_of, which computes the feedback, meter and id registers from knobs and earlier writes, and
 * otherwise returns the stored value or a fill pattern. The free hook functions forward to the
 * model given to install and fail while there is none. One mutex guards registers, trace, clock
 * and selects; the public knobs are plain members, so set them before other threads use the model.
 */
#include "platform/bringup/reg_model.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/common/fileroot.h"

namespace r582::plat::bringup {
namespace {

constexpr std::uint32_t kMcConfig = 0xBE400000, kMcCmd = 0xBE400020, kReadyBit = 1u << 5;
constexpr std::uint32_t kWlPairs = 0xBE4000B0, kWlFb0 = 0xBE4000E0, kWlFb1 = 0xBE4000E4;
constexpr std::uint32_t kMeterSel = 0xBE70038C, kMemMeterSel = 0xBE710030, kMemMeterCount = 0xBE710034;
constexpr std::uint32_t kIdWord = 0xBE730014;

std::atomic<RegModel*> g_model{nullptr};

}  // namespace

std::array<LaneProfile, 8> default_lanes() {
    std::array<LaneProfile, 8> a{};
    for (std::uint32_t l = 0; l < 8; ++l) a[l] = {40u + 4u * l, 100u + 4u * l, 190u + 4u * l};
    return a;
}

std::uint32_t levelling_feedback(const std::array<LaneProfile, 8>& lanes, bool never_rises,
                                 const std::array<std::uint32_t, 4>& pairs, int first) {
    std::uint32_t v = 0;
    for (int l = first; l < first + 4; ++l) {
        // Each pair word holds two lanes, the even one in the low half. With the default lanes and
        // pairs[0] at 0x00320000, lane 1 has delay 50, between its 44 and 104, and sets bit 8;
        // lane 0 at delay 0 stays low.
        const std::uint32_t w = pairs[std::size_t(l >> 1)];
        const std::uint32_t d = ((l & 1) ? w >> 16 : w) & 0x3FFF;  // strobe bits 14-15 are not delay
        const LaneProfile& p = lanes[std::size_t(l)];
        if (!never_rises && ((d >= p.rise1 && d < p.fall1) || d >= p.rise2)) v |= 1u << (8 * (l % 4));
    }
    return v;
}

RegModel::RegModel() : lanes(default_lanes()) {}

// A register never stored to reads as a nonzero pattern made from its address; addresses within
// one 16-byte block share it. 0xBE400020 gives 0xA5A5A585.
std::uint32_t RegModel::fill(std::uint32_t addr) { return 0xA5A5A5A5u ^ (addr & 0xFFF0u); }

// The caller must hold mu_. Computed registers are tested before regs_, so a write to one of them
// is stored but does not change what it reads.
std::uint32_t RegModel::value_of(std::uint32_t a) const {
    if (a == kWlFb0 || a == kWlFb1) {
        std::array<std::uint32_t, 4> pairs{};
        for (std::uint32_t i = 0; i < 4; ++i) {
            auto it = regs_.find(kWlPairs + 4 * i);
            pairs[i] = it == regs_.end() ? 0 : it->second;
        }
        return levelling_feedback(lanes, wl_never_rises, pairs, a == kWlFb0 ? 0 : 4);
    }
    if (a == kIdWord) return id_word;
    if (a == 0xBE700390 || a == 0xBE700394 || a == 0xBE700398) {
        auto it = meter_counts.find(meter_select_);
        return it == meter_counts.end() ? default_count : it->second;
    }
    if (a == kMemMeterCount) {
        auto it = memmeter_counts.find(memmeter_select_);
        return it == memmeter_counts.end() ? default_count : it->second;
    }
    auto it = regs_.find(a);
    return it == regs_.end() ? fill(a) : it->second;
}

int RegModel::write(std::uint32_t a, std::uint32_t v) {
    std::lock_guard lk(mu_);
    trace_.push_back({Access::Write, a, v});
    regs_[a] = v;
    if (a == kMeterSel) meter_select_ = v;
    if (a == kMemMeterSel) memmeter_select_ = v;
    // Only this exact value sets the ready bit. The other config bits stay, and a later write to
    // the config register replaces them all.
    if (a == kMcCmd && v == 0x20000000 && !ddr_never_ready) {
        auto it = regs_.find(kMcConfig);
        regs_[kMcConfig] = (it == regs_.end() ? fill(kMcConfig) : it->second) | kReadyBit;
    }
    return 0;
}

int RegModel::read(std::uint32_t a, std::uint32_t* v) {
    std::lock_guard lk(mu_);
    std::uint32_t x = value_of(a);
    // The trace records the altered value too; peek shows the unaltered one.
    if (corrupt_addr && *corrupt_addr == a) x ^= corrupt_xor;
    trace_.push_back({Access::Read, a, x});
    if (v) *v = x;
    return 0;
}

int RegModel::delay(unsigned ms) {
    std::lock_guard lk(mu_);
    trace_.push_back({Access::Delay, 0, ms});
    ms_ += ms;
    return 0;
}

std::uint32_t RegModel::peek(std::uint32_t a) const {
    std::lock_guard lk(mu_);
    return value_of(a);
}

void RegModel::poke(std::uint32_t a, std::uint32_t v) {
    std::lock_guard lk(mu_);
    regs_[a] = v;
}

// Also true after poke, and for the config register once the ready bit was set.
bool RegModel::written(std::uint32_t a) const {
    std::lock_guard lk(mu_);
    return regs_.count(a) != 0;
}

std::vector<Access> RegModel::trace() const {
    std::lock_guard lk(mu_);
    return trace_;
}

std::vector<Access> RegModel::writes() const {
    std::lock_guard lk(mu_);
    std::vector<Access> w;
    for (const Access& a : trace_)
        if (a.kind == Access::Write) w.push_back(a);
    return w;
}

// Registers and meter selects survive; only the trace and the clock restart.
void RegModel::clear_trace() {
    std::lock_guard lk(mu_);
    trace_.clear();
    ms_ = 0;
}

std::uint64_t RegModel::virtual_ms() const {
    std::lock_guard lk(mu_);
    return ms_;
}

// The pointer is not owned: the model must outlive its use by the hooks. Null uninstalls it.
void RegModel::install(RegModel* m) { g_model.store(m); }

int reg_model_write(std::uint32_t a, std::uint32_t v) {
    RegModel* m = g_model.load();
    return m ? m->write(a, v) : -1;
}
int reg_model_read(std::uint32_t a, std::uint32_t* v) {
    RegModel* m = g_model.load();
    return m ? m->read(a, v) : -1;
}
int reg_model_delay(unsigned ms) {
    RegModel* m = g_model.load();
    return m ? m->delay(ms) : -1;
}

const char* sample_boot_ini() { return R582_BRINGUP_SAMPLE_INI; }

int install_boot_ini(const std::string& root) {
    std::ifstream in(sample_boot_ini(), std::ios::binary);
    if (!in) return -1;
    const std::string dst = root + kBootIniCardPath;
    // The directories must exist first, since ofstream creates none.
    if (make_dirs(dst.substr(0, dst.rfind('/'))) != 0) return -1;
    std::ofstream out(dst, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return out ? 0 : -1;
}

}  // namespace r582::plat::bringup
