/*
 * Runs the audio plug-in on the host. One record block carries the parameters and results, and the
 * 32-bit addresses in it are looked up in ChipMemory. start() sizes the work memory and fills the
 * record, feed() and feed_words() queue input, encode_once() passes one slice of the queue to
 * IECEnc_Encode, and run() repeats that until nothing moves. The C functions at the end serve
 * lookups by name, assertions and printing. They and the address hook find their framework through
 * globals set by the constructor, so an AudioFramework has to exist before the plug-in is called.
 */
#include "platform/burstwrap/audio_framework.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "burstwrap/bw_framework.h"
#include "burstwrap/bw_record.h"
#include "burstwrap/iec_enc.h"

namespace plat::audio {
namespace {

AudioFramework* g_current = nullptr;

// The destructor leaves this hook installed, so it answers null when no framework lives.
void* map_chip(std::uint32_t addr) { return g_current ? g_current->memory().ptr(addr) : nullptr; }

}  // namespace

// Addresses only move upward and a released one is not handed out again, so a stale address maps
// to null instead of a newer region. A block of 0x100 bytes moves next_ on by 0x20FF rounded down,
// that is 0x2000.
std::uint32_t ChipMemory::alloc(std::uint32_t bytes) {
    // An empty region still owns one byte, so its address maps to a real pointer.
    Region r{next_, bytes, std::make_unique<std::uint8_t[]>(bytes ? bytes : 1)};
    std::memset(r.mem.get(), 0, bytes);
    // Regions keep a gap between them, so an address past one is in none.
    next_ += (bytes + 0x1000 + 0xFFF) & ~0xFFFu;
    // Growing the vector moves the owning pointers but not the heap blocks, so host pointers given
    // out by ptr() stay valid until release.
    regions_.push_back(std::move(r));
    return regions_.back().addr;
}

// Only a region's start address matches; any other address is ignored.
void ChipMemory::release(std::uint32_t addr) {
    for (auto it = regions_.begin(); it != regions_.end(); ++it)
        if (it->addr == addr) {
            regions_.erase(it);
            return;
        }
}

void* ChipMemory::ptr(std::uint32_t addr) const {
    // The size test subtracts instead of adding, so it cannot wrap near the top of the address
    // range.
    for (const auto& r : regions_)
        if (addr >= r.addr && addr - r.addr < (r.size ? r.size : 1)) return r.mem.get() + (addr - r.addr);
    return nullptr;
}

void* SymbolTable::find(const std::string& name) const {
    auto it = names_.find(name);
    return it == names_.end() ? nullptr : it->second;
}

AudioFramework::AudioFramework() : record_(bw::rec::kSize, 0) {
    g_current = this;
    bw_chip_map = map_chip;
    sysSymTbl = &symbols_;
}

AudioFramework::~AudioFramework() {
    // If a later framework has taken over the globals, they are left to it.
    if (g_current == this) {
        g_current = nullptr;
        sysSymTbl = nullptr;
    }
}

AudioFramework* AudioFramework::current() { return g_current; }

std::uint32_t AudioFramework::field(std::uint32_t off) const { return bw::get32(record_.data(), off); }

// Returns -1 when GetInfo or Init fails or the sizes do not fit, else CheckEncode's result. The
// output block gets its size here, so out_capacity must not be raised afterwards: encode_once()
// checks against the current setting.
int AudioFramework::start() {
    using namespace bw;
    void* r = record_.data();
    if (IECEnc_GetInfo(r) != 0) return -1;
    memory_need_ = get32(r, rec::kMemNeed);
    const std::uint32_t work = get32(r, rec::kWorkSize);
    // The codec area begins at work_ + work. With a need of 30000 and a work size of 10000, it has
    // the last 20000 bytes.
    if (memory_need_ < work) return -1;
    // One block: the plug-in's work area, then the codec units' areas.
    work_ = memory_.alloc(memory_need_);
    out_ = memory_.alloc(settings.out_capacity);
    put32(r, rec::kWorkAddr, work_);
    put32(r, rec::kCodecBase, work_ + work);
    put32(r, rec::kSmpte, settings.smpte);
    put32(r, rec::kRepeatN, settings.repeat_n);
    put32(r, rec::kRepeatOn, settings.repeat_on);
    put32(r, rec::kMuteMode, settings.mute_mode);
    put32(r, rec::kParseOn, settings.parse_on);
    put32(r, rec::kOutCapacity, settings.out_capacity);
    put32(r, rec::kOutAddr, out_);
    if (IECEnc_Init(r) != 0) return -1;
    return IECEnc_CheckEncode(r);
}

void AudioFramework::feed(const std::vector<std::uint8_t>& bytes) {
    fifo_.insert(fifo_.end(), bytes.begin(), bytes.end());
}

void AudioFramework::feed_words(const std::vector<std::uint32_t>& words) {
    if (words.empty()) return;  // fifo_ may have no storage yet: no copy from or to null
    std::size_t at = fifo_.size();
    fifo_.resize(at + 4 * words.size());
    std::memcpy(fifo_.data() + at, words.data(), 4 * words.size());
}

EncodeCall AudioFramework::encode_once() {
    using namespace bw;
    void* r = record_.data();
    std::uint32_t avail = static_cast<std::uint32_t>(pending());
    if (avail > settings.max_input) avail = settings.max_input;
    // Before the first call asked_ is 16384, so at most 16400 bytes are given.
    if (settings.exact_input && avail > asked_ + 16) avail = asked_ + 16;
    // The input region is exactly what this call may read.
    if (in_ && in_size_ != avail) {
        memory_.release(in_);
        in_ = 0;
    }
    // With nothing queued in_ stays 0, and the record gets address 0 and count 0.
    if (!in_ && avail) {
        in_ = memory_.alloc(avail);
        in_size_ = avail;
    }
    if (avail) std::memcpy(memory_.ptr(in_), fifo_.data() + head_, avail);
    put32(r, rec::kInAddr, avail ? in_ : 0);
    put32(r, rec::kInBytes, avail);
    EncodeCall call{};
    call.given = avail;
    call.result = static_cast<std::uint32_t>(IECEnc_Encode(r));
    call.consumed = get32(r, rec::kConsumed);
    call.produced = get32(r, rec::kProduced);
    // The plug-in answers in the field that held the input count, so this must be read after the
    // call and the count written anew before the next.
    call.next_period = get32(r, rec::kInBytes);
    asked_ = call.next_period;
    // Going on would put head_ past the end of the queue and make pending() wrap to a huge number.
    if (call.consumed > avail) {
        std::fprintf(stderr, "framework: plug-in consumed %u of %u bytes\n", call.consumed, avail);
        std::abort();
    }
    if (call.produced > settings.out_capacity) {
        std::fprintf(stderr, "framework: plug-in produced %u into %u bytes\n", call.produced,
                     settings.out_capacity);
        std::abort();
    }
    auto* out = static_cast<const std::uint8_t*>(memory_.ptr(out_));
    call.out.assign(out, out + call.produced);
    head_ += call.consumed;
    // Consumed bytes stay in front of head_ until the queue runs empty; only then is it cleared.
    if (head_ == fifo_.size()) {
        fifo_.clear();
        head_ = 0;
    }
    return call;
}

std::vector<EncodeCall> AudioFramework::run(std::size_t max_calls) {
    std::vector<EncodeCall> calls;
    while (calls.size() < max_calls && pending()) {
        calls.push_back(encode_once());
        const EncodeCall& c = calls.back();
        // Stuck unless the next call would be given more than this one.
        std::size_t next = std::min<std::size_t>(pending(), settings.max_input);
        if (settings.exact_input) next = std::min<std::size_t>(next, asked_ + 16);
        // A call given 16400 bytes that moves nothing but asks for 20000 is tried again if more
        // than 16400 are queued; otherwise the same input would repeat up to max_calls.
        if (!c.consumed && !c.produced && next <= c.given) break;
    }
    return calls;
}

}  // namespace plat::audio

using plat::audio::AudioFramework;

extern "C" {

void* sysSymTbl = nullptr;

// Returns 0 with *value set, or -1 with *value untouched. A null type pointer is accepted.
int symFindByName(void* tbl, const char* name, char** value, unsigned char* type) {
    if (!tbl || !name) return -1;
    void* e = static_cast<plat::audio::SymbolTable*>(tbl)->find(name);
    if (!e) return -1;
    *value = static_cast<char*>(e);
    if (type) *type = 0;
    return 0;
}

void cwAssert(const char* expr, const char* file, int line) {
    std::fprintf(stderr, "cwAssert: %s at %s:%d\n", expr, file, line);
    std::abort();
}

// Text beyond 511 characters is cut in the log, while the result is still the full length.
int cwPrintf(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (AudioFramework* f = AudioFramework::current()) f->log() += buf;
    if (std::getenv("R582_BW_PRINT")) std::fputs(buf, stderr);
    return n;
}

}  // extern "C"
