/*
 * Plays the firmware of one simulated chip. Booting lays the structure instances and their
 * directory out in chip memory; after that, commands which the host puts into config slots and
 * announces by doorbell are checked, applied and marked done. A doorbell only records when its
 * command falls due. The due work is done by this object's thread, or by a host read that comes
 * after the due time, whichever is first. mu_ guards the whole state, and the functions ending in
 * _locked, layout() and status_field() expect the caller to hold it.
 */
#include "platform/chip/sim/sim_firmware.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/chip/sim/sim_boot_code.h"
#include "platform/common/clock.h"
#include "protocol/chip/cw_structs.h"
#include "protocol/r582_wire.h"

namespace r582::plat::sim {
namespace {

constexpr std::uint32_t kInstanceBase = 0x01020000;
// The processors the host's boot sequence starts.
constexpr int kBootCpus[] = {1, 2, 3, 4, 7, 9};

// CFG and ALM take their counts from the settings, the table gives fixed ones, and a tag found in
// neither has one instance.
std::uint32_t instances_of(std::uint32_t tag, int slots, int alarms) {
    struct Count {
        const char* tag;
        std::uint32_t n;
    };
    static const Count counts[] = {
        {"ICH", 10}, {"OCH", 16}, {"VPP", 10}, {"VSC", 8},  {"DIN", 156}, {"PSI", 10}, {"VDC", 10},
        {"TPG", 16}, {"VEN", 16}, {"264", 16}, {"AEN", 16}, {"ADC", 16},  {"APP", 16}, {"AAC", 16},
        {"LOG", 48}, {"SMX", 16},
    };
    if (tag == cw_tag("CFG")) return std::uint32_t(slots);
    if (tag == cw_tag("ALM")) return std::uint32_t(alarms);
    for (const Count& c : counts)
        if (cw_tag({c.tag[0], c.tag[1], c.tag[2], 0}) == tag) return c.n;
    return 1;
}

// Turns a due time of the program's clock into the time a condition variable can wait for: the
// remaining delay is converted to a real deadline, which is read as time since the epoch of
// steady_clock.
std::chrono::steady_clock::time_point real_point(std::int64_t virtual_due) {
    timespec ts = r582::plat::real_deadline_after(virtual_due - r582::plat::now_ns());
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                                 std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace

// The hooks and the listener are registered before the thread starts, so the thread begins with
// everything it works with in place.
SimFirmware::SimFirmware(SimChip& chip, const SimFirmwareSettings& s, SimCpus* cpus)
    : chip_(chip), cpus_(cpus), codec_(chip, model_layout()), board_(chip, model_layout()),
      set_(s) {
    hooks_[0] = chip_.add_write_hook([this](std::uint32_t off, std::uint32_t v) { on_write(off, v); });
    hooks_[1] = chip_.add_reset_hook([this] { on_reset(); });
    // A host polling the ready bit or a command's completion sees what the
    // clock says is done, however late a loaded host runs this thread.
    hooks_[2] = chip_.add_host_read_hook([this] {
        // The hook takes mu_ on a host read. Code that holds mu_ therefore reaches chip memory
        // through the mem_ calls; a host_read from there would come back here and block.
        std::lock_guard lk(mu_);
        due_locked(r582::plat::now_ns());
    });
    if (cpus_) listener_ = cpus_->add_listener([this] { on_cpus(); });
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "simchip");  // apart from the card's threads in /proc
        run();
    });
}

// Gives the two models a view of layout_ that is looked up afresh at each call, so it follows
// resets and reboots. Unknown tags and indexes yield 0. The functions take no lock, so the models
// must be called with mu_ held.
SimCodecModel::Layout SimFirmware::model_layout() {
    return {[this](std::uint32_t tag, std::uint32_t i) {
                const Layout* l = layout(tag);
                return l && i < l->addr.size() ? l->addr[i] : 0;
            },
            [this](std::uint32_t tag) {
                const Layout* l = layout(tag);
                return l ? l->config : 0;
            },
            [this](std::uint32_t tag) {
                const Layout* l = layout(tag);
                return l ? std::uint32_t(l->addr.size()) : 0;
            }};
}

// Callbacks are detached first, so that none arrives while the object is being taken down; then
// the thread is stopped and joined.
SimFirmware::~SimFirmware() {
    if (cpus_) cpus_->remove_listener(listener_);
    chip_.remove_hook(hooks_[0]);
    chip_.remove_hook(hooks_[1]);
    chip_.remove_hook(hooks_[2]);
    {
        // stop_ is set under mu_ so that run() cannot test it and then miss the notification
        // before it waits.
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

SimFirmwareSettings SimFirmware::settings() const {
    std::lock_guard lk(mu_);
    return set_;
}

// New values count from the next place that reads them: delays from the next doorbell or boot,
// instance counts from the next boot.
void SimFirmware::set_settings(const SimFirmwareSettings& s) {
    std::lock_guard lk(mu_);
    set_ = s;
}

// Forgets the pending ready bit and doorbells along with the layout. Until the next boot, instance
// lookups return 0 and commands are not served.
void SimFirmware::on_reset() {
    std::lock_guard lk(mu_);
    booted_ = false;
    ready_at_ = -1;
    serve_at_.clear();
    layout_.clear();
}

void SimFirmware::on_write(std::uint32_t offset, std::uint32_t value) {
    std::lock_guard lk(mu_);
    // The doorbell address is reduced to bits 2 to 23, the form in which the hook's offset is
    // compared.
    if (offset == (CW_DOORBELL & 0xFFFFFC)) {
        ++doorbells_;
        push_recent(doorbell_values_, value);
        // All doorbell writes are counted, but only the two set values lead to service, and only
        // after boot. Each gets a due time of its own.
        if (booted_ && !set_.never_complete && (value == CW_DOORBELL_SET || value == CW_DOORBELL_QUICK_SET)) {
            serve_at_.push_back(r582::plat::now_ns() + set_.complete_delay_ns);
            cv_.notify_all();
        }
    }
}

// Boots once every processor of the boot sequence runs loaded code at a
// start of its own (two at one address: one of them took another's stub).
void SimFirmware::on_cpus() {
    std::vector<std::uint32_t> starts;
    for (int n : kBootCpus) {
        SimCpuStatus st = cpus_->status(n);
        if (st.state != CpuState::running) return;
        for (std::uint32_t s : starts)
            if (s == st.start) return;
        starts.push_back(st.start);
    }
    std::lock_guard lk(mu_);
    // A boot writes all instances anew, so a further call while the firmware runs must not start
    // another one.
    if (!booted_) boot_locked();
}

void SimFirmware::boot() {
    std::lock_guard lk(mu_);
    boot_locked();
}

bool SimFirmware::booted() const {
    std::lock_guard lk(mu_);
    return booted_;
}

// While the count is not 0, commands are refused. A negative n refuses them until it is set again,
// since only positive counts run down.
void SimFirmware::reject_next(int n) {
    std::lock_guard lk(mu_);
    reject_ = n;
}

// Builds everything in the order a host relies on: instances, then status values, then the
// directory, then the pointer to it. The ready bit follows later, from due_locked.
void SimFirmware::boot_locked() {
    if (set_.never_boot) return;
    layout_.clear();
    std::uint32_t next = kInstanceBase;
    std::vector<std::uint32_t> tags;
    for (const cw_tag_info& t : cw_catalogue) tags.push_back(t.id);
    tags.push_back(CW_TAG_FPA);
    // Fills the directory up to its last entry with made-up tags X00, X01 and so on.
    if (set_.full_directory)
        for (int i = 0; tags.size() < cw_dir::kEntries; ++i)
            tags.push_back(cw_tag({'X', char('0' + i / 10), char('0' + i % 10), 0}));
    for (std::uint32_t tag : tags) {
        // Config size 4 and status size 4 remain for tags outside the catalogue, such as the X
        // ones.
        Layout l{4, 4, {}};
        std::uint32_t size_word = 0;
        if (tag == CW_TAG_FPA) {
            l = {64, 20, {}};
        } else {
            for (const cw_tag_info& t : cw_catalogue)
                if (t.id == tag) {
                    l = {t.config_size, t.status_size, {}};
                    if (set_.legacy_sizes && t.legacy_word) {
                        l = {t.legacy_config, t.legacy_status, {}};
                        size_word = t.legacy_word;
                    }
                }
        }
        // Status size in the high half, config size in the low half: FPA with 64 and 20 gives
        // 0x00140040. A legacy structure brings its own word instead.
        if (!size_word) size_word = l.status << 16 | l.config;
        std::uint32_t n = instances_of(tag, set_.config_slots, set_.alarm_instances);
        // Rounded up to 256 bytes, so all instances start on a 256-byte boundary: FPA's 84 bytes
        // take up 256.
        std::uint32_t span = (l.config + l.status + 255) & ~255u;
        std::vector<std::uint8_t> zero(l.config + l.status, 0);
        for (std::uint32_t i = 0; i < n; ++i) {
            // Clearing comes before the header, so that nothing from an earlier boot survives in
            // the config or status part.
            chip_.mem_write(next, zero.data(), zero.size());
            chip_.mem_set_be32(next + cw_hdr::u32ID, tag);
            chip_.mem_set_be32(next + cw_hdr::u32Index, i);
            chip_.mem_set_be32(next + cw_hdr::u32Size, size_word);
            l.addr.push_back(next);
            next += span;
        }
        layout_[tag] = l;
    }
    const Layout& sys = layout_[cw_tag("SYS")];
    // The status part follows the config part directly. Reading addr[0] relies on the catalogue
    // containing SYS.
    std::uint32_t sys_status = sys.addr[0] + sys.config;
    // The ready bit is left out here; due_locked adds it to this word once the ready delay has
    // passed.
    chip_.mem_set_be32(sys_status + cw_sys::s_u32Status, set_.no_error_ack ? cw_sys::kStatusNoErrorAck : 0);
    chip_.mem_set_be32(sys_status + cw_sys::s_u32AvailableMemory, 0x10000000);
    // The first channel lists its input and output channel and encoders.
    const Layout& cnl = layout_[cw_tag("CNL")];
    std::uint32_t comps[] = {layout_[cw_tag("ICH")].addr[0], layout_[cw_tag("OCH")].addr[0],
                             layout_[cw_tag("VEN")].addr[0], layout_[cw_tag("264")].addr[0],
                             layout_[cw_tag("AEN")].addr[0]};
    std::uint32_t cnl_status = cnl.addr[0] + cnl.config;
    chip_.mem_set_be32(cnl_status + cw_cnl::s_u32NumComponents, std::uint32_t(std::size(comps)));
    for (std::size_t k = 0; k < std::size(comps); ++k)
        chip_.mem_set_be32(cnl_status + std::uint32_t(cw_cnl::s_u32Component + 4 * k), comps[k]);

    // Directory.
    std::vector<std::uint8_t> dir(sizeof(cw_directory_st), 0);
    auto put = [&](std::size_t off, std::uint32_t v) { r582::store_u32(dir.data() + off, r582::WordOrder::big, v); };
    // At most room - 1 characters are copied, and since dir starts out as zeros, the text stays
    // terminated.
    auto text = [&](std::size_t off, const char* s, std::size_t room) {
        std::memcpy(dir.data() + off, s, std::min(std::strlen(s), room - 1));
    };
    put(cw_dir::u32ID, set_.bad_dir_tag ? cw_tag("DIX") : CW_TAG_DIR);
    put(cw_dir::u32ProductID, 0x7000);
    text(cw_dir::description, "simulated transcoder firmware", 64);
    put(cw_dir::u32MajorVer, 3);
    put(cw_dir::u32MinorVer, 1);
    put(cw_dir::u32BuildVersion, 582);
    text(cw_dir::buildDate, "Dec 19 2026", 16);
    text(cw_dir::buildTime, "01:00:00", 16);
    std::size_t e = 0;
    for (std::uint32_t tag : tags) {
        // Only the directory entry is dropped; the SYS instance exists and is used as usual. e
        // counts written entries, so no gap is left.
        if (tag == cw_tag("SYS") && set_.missing_sys) continue;
        const Layout& l = layout_[tag];
        std::size_t base = cw_dir::entries + e++ * cw_dir::kEntrySize;
        std::uint32_t count = std::uint32_t(l.addr.size());
        put(base + cw_dir::e_u32ID, tag);
        // Only the count word is changed, to 239 for DIN; the addresses filled in below still
        // follow its real 156 instances.
        put(base + cw_dir::e_u32Count, set_.count_above_238 && tag == cw_tag("DIN") ? 239 : count);
        for (std::uint32_t k = 0; k < count && k < cw_dir::kMaxInstances; ++k)
            put(base + cw_dir::e_array + 4 * k, l.addr[k]);
    }
    chip_.mem_write(kDirAddr, dir.data(), dir.size());
    // Written after the directory, so a host that finds the pointer finds a complete directory
    // behind it.
    if (!set_.no_directory_pointer) chip_.mem_set_be32(CW_DIRECTORY_POINTER, kDirAddr);
    // The models look up instances, so they are told of the boot only once layout_ is full.
    codec_.booted();
    if (set_.boot_version) sim_write_boot_record(chip_, set_.boot_version);
    board_.booted();
    booted_ = true;
    ready_at_ = r582::plat::now_ns() + set_.ready_delay_ns;
    // The thread may be waiting without a deadline; it has to wake to take the ready time into
    // account.
    cv_.notify_all();
}

// The pointer is good only while mu_ stays held, as a reset or a boot clears layout_.
const SimFirmware::Layout* SimFirmware::layout(std::uint32_t tag) const {
    auto it = layout_.find(tag);
    return it == layout_.end() ? nullptr : &it->second;
}

// 0 stands for no such instance, which is unambiguous because instances start at kInstanceBase.
std::uint32_t SimFirmware::instance(std::uint32_t tag, std::uint32_t index) const {
    std::lock_guard lk(mu_);
    const Layout* l = layout(tag);
    return l && index < l->addr.size() ? l->addr[index] : 0;
}

std::uint32_t SimFirmware::config_size(std::uint32_t tag) const {
    std::lock_guard lk(mu_);
    const Layout* l = layout(tag);
    return l ? l->config : 0;
}

// An unknown instance also reads as 0, so the value alone does not prove that the field exists.
std::uint32_t SimFirmware::field(std::uint32_t tag, std::uint32_t index, std::uint32_t offset) const {
    std::uint32_t a = instance(tag, index);
    return a ? chip_.mem_be32(a + offset) : 0;
}

void SimFirmware::set_field(std::uint32_t tag, std::uint32_t index, std::uint32_t offset, std::uint32_t v) {
    std::uint32_t a = instance(tag, index);
    if (a) chip_.mem_set_be32(a + offset, v);
}

// Returns an address, not a value: for an instance at A with 64 config bytes it is A + 64 + off,
// or 0 if there is none.
std::uint32_t SimFirmware::status_field(std::uint32_t tag, std::uint32_t index, std::uint32_t off) const {
    const Layout* l = layout(tag);
    return l && index < l->addr.size() ? l->addr[index] + l->config + off : 0;
}

// The host decides through the SYS config whether it gets interrupts; with the enable word at 0 it
// has to poll.
void SimFirmware::interrupt_locked() {
    const Layout* sys = layout(cw_tag("SYS"));
    if (sys && chip_.mem_be32(sys->addr[0] + cw_sys::c_u32InterruptEnable)) chip_.raise_interrupt();
}

void SimFirmware::push_error_locked(const std::string& text) {
    const Layout* err = layout(cw_tag("ERR"));
    if (!err) return;
    std::uint32_t base = err->addr[0];
    std::uint32_t rd = chip_.mem_be32(base + cw_err::u32ReadPointer) % 1024;
    std::uint32_t wr = chip_.mem_be32(base + cw_err::u32WritePointer) % 1024;
    // Adding 1024 before the subtraction keeps it from going below zero: with read pointer 1000
    // and write pointer 10, 34 bytes are in use.
    std::uint32_t used = (wr + 1024 - rd) % 1024;
    for (char c : text) {
        // The text is cut once 1022 bytes are in use. A full ring thus never looks empty, which
        // equal pointers would mean.
        if (used >= 1023 - 1) break;  // the byte at the write pointer stays 0
        std::uint8_t b = std::uint8_t(c);
        chip_.mem_write(base + cw_err::error + wr, &b, 1);
        wr = (wr + 1) % 1024;
        ++used;
    }
    std::uint8_t z = 0;
    chip_.mem_write(base + cw_err::error + wr, &z, 1);
    // The pointer moves only after the text and its closing zero are in place, so a host never
    // sees it cover unwritten bytes.
    chip_.mem_set_be32(base + cw_err::u32WritePointer, wr);
    std::uint32_t s = status_field(cw_tag("SYS"), 0, cw_sys::s_u32ErrorCount);
    // Counted once per message, even if its text was cut short.
    chip_.mem_set_be32(s, chip_.mem_be32(s) + 1);
    interrupt_locked();
}

void SimFirmware::push_error(const std::string& text) {
    std::lock_guard lk(mu_);
    push_error_locked(text);
}

void SimFirmware::push_alarm(const std::vector<std::uint32_t>& words, std::uint32_t instance) {
    std::lock_guard lk(mu_);
    const Layout* alm = layout(cw_tag("ALM"));
    if (!alm || instance >= alm->addr.size()) return;
    std::uint32_t base = alm->addr[instance];
    // Positions are bytes in a ring of 1024 and each word wraps on its own: nine words at 992 fill
    // 992 to 1023 and continue at 0.
    std::uint32_t wr = chip_.mem_be32(base + cw_alm::u32WritePointer) % 1024;
    for (std::size_t k = 0; k < words.size(); ++k)
        chip_.mem_set_be32(base + cw_alm::alarm + (wr + 4 * std::uint32_t(k)) % 1024, words[k]);
    // Up to eight words make a record of 32 bytes, more make one of 64. Nine words at 992
    // therefore move the write pointer to 32.
    std::uint32_t size = words.size() > 8 ? 64 : 32;
    chip_.mem_set_be32(base + cw_alm::u32WritePointer, (wr + size) % 1024);
    chip_.mem_set_be32(base + cw_alm::u32TotalAlarmCount, chip_.mem_be32(base + cw_alm::u32TotalAlarmCount) + 1);
    std::uint32_t s = status_field(cw_tag("SYS"), 0, cw_sys::s_u32AlarmCount);
    chip_.mem_set_be32(s, chip_.mem_be32(s) + 1);
    interrupt_locked();
}

// Goes through all config slots and handles those that carry a request. The command is checked,
// copied into its instance and handed to the models, and the slot is marked last.
void SimFirmware::serve_slots_locked() {
    const Layout* cfg = layout(cw_tag("CFG"));
    if (!cfg) return;
    for (std::uint32_t slot : cfg->addr) {
        if (chip_.mem_be32(slot + cw_cfg::u32Attention) != cw_cfg::kAttnRequest) continue;
        std::uint32_t cmd = slot + cw_cfg::u32Command;
        std::uint32_t tag = chip_.mem_be32(cmd + cw_hdr::u32ID);
        std::uint32_t index = chip_.mem_be32(cmd + cw_hdr::u32Index);
        std::uint32_t size = chip_.mem_be32(cmd + cw_hdr::u32Size);
        const Layout* l = layout(tag);
        // The size must cover the 12-byte header and at least one word, hence 16, and may not
        // exceed the config part, so a command cannot reach the status part behind it.
        bool ok = l && index < l->addr.size() && size >= 16 && size <= l->config && reject_ == 0;
        std::vector<std::uint32_t> written(ok ? size / 4 : 0);
        for (std::size_t k = 0; k < written.size(); ++k) written[k] = chip_.mem_be32(cmd + std::uint32_t(4 * k));
        // A stalled command keeps its request mark and is looked at again when a later doorbell is
        // served; the host sees no answer meanwhile.
        if (ok && codec_.stalled(tag, index, written)) continue;
        // The board model is asked only if the codec model has agreed.
        if (ok) ok = codec_.accept(tag, index, written) && board_.accept(tag, index, written);
        if (!ok) {
            // Any refused command uses up one forced rejection, including one that would have
            // failed on its own.
            if (reject_ > 0) --reject_;
            char msg[96];
            std::snprintf(msg, sizeof msg, "config of 0x%08x index %u size %u rejected\n", tag, index, size);
            push_error_locked(msg);
            // Marked after the error text is stored, so a host that sees the rejection can already
            // read the reason.
            chip_.mem_set_be32(slot + cw_cfg::u32Attention, cw_cfg::kAttnRejected | cw_cfg::kAttnDone);
            ++rejected_;
            interrupt_locked();
            continue;
        }
        std::uint32_t inst = l->addr[index];
        // The old words must be saved before the copy below overwrites them; the codec model
        // receives both old and new.
        std::vector<std::uint32_t> before(written.size());
        for (std::size_t k = 0; k < before.size(); ++k) before[k] = chip_.mem_be32(inst + std::uint32_t(4 * k));
        // The instance keeps its own 12 header bytes, and only what follows is copied: a size of
        // 16 brings 4 bytes.
        std::vector<std::uint8_t> body(size - 12);
        chip_.mem_read(cmd + 12, body.data(), body.size());
        chip_.mem_write(inst + 12, body.data(), body.size());
        // The host reports how many bytes it has taken from a ring, and the read pointer moves on
        // by that many: 1000 plus 34 wraps to 10. ERR and ALM share the offset of the byte count.
        auto advance = [&](std::size_t read_ptr) {
            std::uint32_t rd = chip_.mem_be32(inst + std::uint32_t(read_ptr));
            std::uint32_t n = chip_.mem_be32(inst + cw_err::u32BytesRead);
            chip_.mem_set_be32(inst + std::uint32_t(read_ptr), (rd + n) % 1024);
        };
        if (tag == cw_tag("SYS") && chip_.mem_be32(inst + cw_sys::c_u32Status) == cw_sys::kErrorsAcknowledged) ++acks_;
        if (tag == cw_tag("ERR")) advance(cw_err::u32ReadPointer);
        if (tag == cw_tag("DIG")) sim_diag_run(chip_, inst, l->config);
        if (tag == cw_tag("ALM")) advance(cw_alm::u32ReadPointer);
        // The models run after the copy, so they find the new config in chip memory.
        codec_.applied(tag, index, before, written);
        board_.applied(tag, index, written);
        std::uint32_t count = status_field(cw_tag("SYS"), 0, cw_sys::s_u32ConfigCount);
        chip_.mem_set_be32(count, chip_.mem_be32(count) + 1);
        // This mark tells the host that the command is complete, so it comes after all effects and
        // the config count.
        chip_.mem_set_be32(slot + cw_cfg::u32Attention, cw_cfg::kAttnDone);
        ++applied_;
        interrupt_locked();
    }
}

void SimFirmware::due_locked(std::int64_t now) {
    // A ready time is set only by a boot, and a reset clears it together with the layout, so SYS
    // is present whenever this branch runs.
    if (ready_at_ >= 0 && ready_at_ <= now) {
        ready_at_ = -1;
        const Layout* sys = layout(cw_tag("SYS"));
        std::uint32_t a = sys->addr[0] + sys->config + cw_sys::s_u32Status;
        chip_.mem_set_be32(a, chip_.mem_be32(a) | cw_sys::kStatusReady);
    }
    // One pass over the slots answers all doorbells that are due, however many there are.
    bool served = false;
    for (std::size_t i = 0; i < serve_at_.size();)
        if (serve_at_[i] <= now) {
            // Removed before service, so the thread and the read hook cannot both serve the same
            // doorbell. The index stays, as the next entry has moved into its place.
            serve_at_.erase(serve_at_.begin() + std::ptrdiff_t(i));
            served = true;
        } else {
            ++i;
        }
    if (served) serve_slots_locked();
}

// Does what is due, then sleeps until the earliest of the codec's next tick, the ready time and
// the doorbells. A negative time means that nothing is pending.
void SimFirmware::run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
        std::int64_t now = r582::plat::now_ns();
        due_locked(now);
        std::int64_t due = codec_.tick(now);
        if (ready_at_ >= 0 && (due < 0 || ready_at_ < due)) due = ready_at_;
        for (std::int64_t t : serve_at_)
            if (due < 0 || t < due) due = t;
        // With nothing pending only a notification ends the wait, so code that adds a due time
        // must notify. Waiting releases mu_, which lets hooks and tests in.
        if (due < 0) cv_.wait(lk);
        else if (due > r582::plat::now_ns()) cv_.wait_until(lk, real_point(due));
    }
}

// This and the following calls to the models take mu_ because the thread uses the same models.
void SimFirmware::set_command_log(SimCommandLog* log, int chip) {
    std::lock_guard lk(mu_);
    codec_.set_log(log, chip);
}

void SimFirmware::reject_matching(const SimRule& r) {
    std::lock_guard lk(mu_);
    codec_.reject(r);
}

void SimFirmware::stall_matching(const SimRule& r) {
    std::lock_guard lk(mu_);
    codec_.stall(r);
}

void SimFirmware::freeze_counter(std::uint32_t tag, std::uint32_t index, bool frozen) {
    std::lock_guard lk(mu_);
    codec_.freeze(tag, index, frozen);
}

std::int64_t SimFirmware::counters_refreshed_ns() const {
    std::lock_guard lk(mu_);
    return codec_.refreshed_at();
}

void SimFirmware::set_codec_settings(const SimCodecSettings& s) {
    std::lock_guard lk(mu_);
    codec_.set_settings(s);
}

SimBoardSettings SimFirmware::board_settings() const {
    std::lock_guard lk(mu_);
    return board_.settings();
}

void SimFirmware::set_board_settings(const SimBoardSettings& s) {
    std::lock_guard lk(mu_);
    board_.set_settings(s);
}

void SimFirmware::set_base_loudness(std::uint32_t app, float loudness) {
    std::lock_guard lk(mu_);
    board_.set_base_loudness(app, loudness);
}

void SimFirmware::force_loudness(std::uint32_t app, std::optional<std::uint32_t> word) {
    std::lock_guard lk(mu_);
    board_.force_loudness(app, word);
}

std::uint32_t SimFirmware::fpga_version(int which) const {
    std::lock_guard lk(mu_);
    return board_.fpga_version(which);
}

std::vector<std::uint8_t> SimFirmware::fpga_programmed(int which) const {
    std::lock_guard lk(mu_);
    return board_.fpga_programmed(which);
}

int SimFirmware::fpga_programmings() const {
    std::lock_guard lk(mu_);
    return board_.programmings();
}

std::uint32_t SimFirmware::channel_state(std::uint32_t tag, std::uint32_t index) const {
    std::lock_guard lk(mu_);
    return codec_.state(tag, index);
}

std::uint32_t SimFirmware::output_bps(std::uint32_t channel) const {
    std::lock_guard lk(mu_);
    return codec_.output_bps(channel);
}

// instance() and config_size() each take mu_ themselves, so this must not be called with mu_ held.
std::uint32_t SimFirmware::status(std::uint32_t tag, std::uint32_t index, std::uint32_t offset) const {
    std::uint32_t a = instance(tag, index);
    return a ? chip_.mem_be32(a + config_size(tag) + offset) : 0;
}

// Writes straight into the status part without an interrupt or a counter change; an unknown
// instance is ignored.
void SimFirmware::set_status(std::uint32_t tag, std::uint32_t index, std::uint32_t offset, std::uint32_t v) {
    std::uint32_t a = instance(tag, index);
    if (a) chip_.mem_set_be32(a + config_size(tag) + offset, v);
}

// Includes doorbells that were never served, such as those before boot or with other values.
int SimFirmware::doorbells() const {
    std::lock_guard lk(mu_);
    return doorbells_;
}
std::vector<std::uint32_t> SimFirmware::doorbell_values() const {
    std::lock_guard lk(mu_);
    return doorbell_values_;
}
int SimFirmware::configs_applied() const {
    std::lock_guard lk(mu_);
    return applied_;
}
int SimFirmware::rejected() const {
    std::lock_guard lk(mu_);
    return rejected_;
}
// Counts only acknowledgements whose SYS command was applied; a rejected one does not add to it.
int SimFirmware::errors_acknowledged() const {
    std::lock_guard lk(mu_);
    return acks_;
}

}  // namespace r582::plat::sim
