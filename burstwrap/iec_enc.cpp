/*
 * Takes one buffer of 32-bit words per call, looks for a burst header, and turns what it finds
 * into an output frame, a substitute frame or a count of lost frames. IECEnc_check_sync classifies
 * the input and sets how much is consumed; IECEnc_Encode then sends a burst at offset 0 to
 * good_frame and input without one to handle_loss. Both work on a Call, which holds one call's
 * pointers and byte counts, and on the WorkArea, which carries the sync state, the last frame and
 * the loss accumulators between calls. The record must have its sizes filled by IECEnc_GetInfo and
 * its addresses set before IECEnc_Init, and IECEnc_Init must precede the first IECEnc_Encode.
 */
#include "burstwrap/iec_enc.h"

#include <cstring>

#include "burstwrap/bw_framework.h"
#include "burstwrap/dolbye_aes3e.h"

namespace bw {
namespace {

// Marks a failed mute encode. It lies far above any frame size, so IECEnc_Mute_GetOneFrame can
// return a byte count or this value through the same type.
constexpr std::uint32_t kFail = 0xFFFFFFFF;
constexpr std::uint32_t kDolbyE = 28;

// Sample frames per burst by data type and 2-bit subtype; 0 is unknown.
constexpr std::uint16_t kIecFrames[32][4] = {
    {}, {1536}, {}, {}, {}, {1152}, {}, {1024}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {2048, 4096}, {1024, 2048, 4096, 512},
    // E-AC-3: four 1536-sample frames per burst, as the bursts of real sources carry
    {6144}, {}, {0, 1024, 2048}, {}, {}, {}, {}, {1920, 1920, 1920}, {}, {}, {}};
constexpr std::uint16_t kSmpteFrames[32][4] = {
    {}, {1536}, {}, {}, {384}, {1152}, {1152}, {1024, 2048}, {}, {}, {1024, 960}, {2048, 1920},
    {}, {}, {}, {}, {1536}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {1920, 1920, 1920},
    {}, {}, {}};

// Must stay in ascending order: round_bit_rate takes the first entry that is close enough and
// falls back on the last.
constexpr std::uint32_t kBitRates[22] = {8000,   16000,  20000,  24000,  28000,  32000,
                                         48000,  56000,  64000,  80000,  96000,  112000,
                                         128000, 160000, 192000, 224000, 256000, 320000,
                                         384000, 448000, 576000, 640000};

// Reads in host byte order; memcpy avoids any demand on the alignment of the input.
std::uint32_t word_at(const std::uint8_t* in, std::uint32_t pos) {
    std::uint32_t w;
    std::memcpy(&w, in + pos, 4);
    return w;
}

// The sync codes sit at the top of each 32-bit word with zeros below, so the width follows from
// which pair matches. Both words must match exactly; a nonzero bit below the sample width makes
// the result 0.
std::uint32_t preamble_width(std::uint32_t pa, std::uint32_t pb) {
    if (pa == 0xF8720000 && pb == 0x4E1F0000) return 16;
    if (pa == 0x6F872000 && pb == 0x54E1F000) return 20;
    if (pa == 0x96F87200 && pb == 0xA54E1F00) return 24;
    return 0;
}

// Period of a burst in bytes, or a result code.
std::uint32_t burst_period(const SyncState& s, std::uint32_t* period) {
    // Dolby E gets its period from the payload length counted in words, not from the tables. At 20
    // bits, a payload of 72800 bits is 3640 words, which gives 2000 sample pairs of 8 bytes, or
    // 16000 bytes.
    if (s.data_type == kDolbyE) {
        switch (s.payload_bits / s.word_width) {
            case 3040: *period = 1602 * 8; return 0;
            case 3640: *period = 2000 * 8; return 0;
            case 3644: *period = 2002 * 8; return 0;
            case 3648: *period = 1920 * 8; return 0;
            default: return kNoFrameYet;
        }
    }
    // A null burst is as long as its own length says, rounded up to whole words and held between
    // 16 bytes, the size of a header, and kMaxPeriod. For example, 100 bits give 12 bytes, which
    // become 16.
    if (s.data_type == 0) {
        if (s.payload_bits < 8) return kShortNull;
        // A large length must not ask for more input than any buffer holds.
        std::uint32_t bytes = ((s.payload_bits / 8) + 3) & ~3u;
        *period = bytes < 16 ? 16 : (bytes > kMaxPeriod ? kMaxPeriod : bytes);
        return 0;
    }
    *period = table_period(s.smpte != 0, s.data_type, s.subtype);
    // A zero in the table means the type and subtype have no known period, so the burst cannot be
    // checked against a successor.
    return *period ? 0 : kPeriodUnknown;
}

// Spacing to the next burst, 0 when it is not there. Its word width may
// differ: the input's width can change from one burst to the next.
std::uint32_t confirm(const Call& c, std::uint32_t pos, std::uint32_t period, std::uint32_t type) {
    // The successor's whole 16-byte header must lie in the input, though only its two sync words
    // are compared.
    auto at = [&](std::uint32_t off) {
        off += pos;
        return off + 16 <= c.avail && preamble_width(word_at(c.in, off), word_at(c.in, off + 4)) != 0;
    };
    if (at(period)) return period;
    // At 48 kHz a 29.97 Hz frame lasts 1601.6 sample pairs on average, so whole-pair spacings
    // vary. The nominal 1602 is tried first, then the shorter ones.
    if (type == kDolbyE && period == 1602 * 8) {  // 29.97 Hz cadence
        if (at(1601 * 8)) return 1601 * 8;
        if (at(1600 * 8)) return 1600 * 8;
    }
    return 0;
}

// Upper bound on the payload bytes between one header and the next burst. With a period of 12288
// there are 3068 words after the header, which hold 6136 bytes at 16 bits, 7670 at 20 and 9204 at
// 24.
std::uint32_t max_payload(std::uint32_t period, std::uint32_t width) {
    std::uint32_t words = (period - 16) / 4;
    switch (width) {
        case 16: return words * 2;
        case 20: return words * 5 / 2;
        default: return words * 3;
    }
}

// Takes the codes made by channel_mode_code. Unknown (-1) falls to two channels like the other
// codes not listed.
std::uint32_t mute_channels(std::int32_t mode) {
    switch (mode) {
        case 1: return 1;
        case 7: return 5;
        default: return 2;
    }
}

// Ends a loss after a good frame. Clearing the accumulators keeps left-over input of this loss
// from counting towards frames of the next one.
void leave_loss(Call& c) {
    put32(c.rec, rec::kLossState, 0);
    put32(c.rec, rec::kLossAux, 0);
    c.w->acc = LossAccumulators{};
}

// The saved frame's period comes first because IECEnc_DropData resets the sync period to
// kUnknownPeriod, after which that value no longer tells how long a frame of this stream is.
std::uint32_t frame_period(const Call& c) {
    const WorkArea& w = *c.w;
    if (get32(c.rec, rec::kSaved) && w.saved.period) return w.saved.period;
    return w.sync.period ? w.sync.period : kUnknownPeriod;
}

// A dropped frame also advances kFrames, so that counter follows stream time and not just the
// frames put out.
void count_drop(Call& c) {
    add32(c.rec, rec::kDropsTotal);
    add32(c.rec, rec::kDropsLoss);
    add32(c.rec, rec::kFrames);
}

// The burst the input started on, whose successor was not one period on:
// the search went past it, so it never comes out.
std::uint32_t drop_passed(Call& c) {
    count_drop(c);
    return kDropped;
}

// Binds the parser and mute encoder of the stream's codec family; again
// whenever the family changes.
void bind_units(Call& c, std::uint32_t type) {
    // Units stay bound while both the parser and the mute encoder of the new type are the ones in
    // use, so a change of data type within a family keeps the parser's state.
    WorkArea& w = *c.w;
    if (get32(c.rec, rec::kBound) && parser_for(type) == parser_for(w.bound_type) &&
        mute_for(type) == mute_for(w.bound_type))
        return;
    w.parser = BoundUnit{};
    w.mute = BoundUnit{};
    UnitId p = parser_for(type);
    if (p != kNoUnit) unit_bind(p, &w.parser);
    UnitId m = mute_for(type);
    std::uint32_t kind = kMuteNone, present = 0;
    if (m == kAacMute) kind = kMuteAac, present = get32(c.rec, rec::kHasAacMute);
    if (m == kAc3Mute) kind = kMuteAc3, present = get32(c.rec, rec::kHasAc3Mute);
    if (m == kMpegMute) kind = kMuteMpeg, present = get32(c.rec, rec::kHasMpegMute);
    // An encoder that is absent or does not bind leaves kMuteNone in the record, which makes
    // handle_loss go on to dropping.
    if (!present || !unit_bind(m, &w.mute)) kind = kMuteNone;
    put32(c.rec, rec::kMuteBound, kind);
    put32(c.rec, rec::kBound, 1);
    w.bound_type = type;
    if (get32(c.rec, rec::kParseOn) && w.parser.bound)
        parser_init(w.parser, chip_ptr(get32(c.rec, rec::kCodecBase)));
}

// Chooses the substitute for lost input: repeats up to kRepeatN, then silent frames, then counted
// drops. Repeating and muting need a saved frame that is not Dolby E. The per-loss counters are
// reset only on entry, so the repeat limit holds for the whole loss and not for each call.
std::uint32_t handle_loss(Call& c, std::uint32_t consumed) {
    WorkArea& w = *c.w;
    void* r = c.rec;
    if (!get32(r, rec::kLossState)) {
        put32(r, rec::kLossState, 1);
        add32(r, rec::kLossEvents);
        put32(r, rec::kRepeatsLoss, 0);
        put32(r, rec::kMutesLoss, 0);
        put32(r, rec::kDropsLoss, 0);
        w.acc = LossAccumulators{};
    }
    // Leaving stage 2 makes IECEnc_Encode record the header words again when sync returns.
    w.sync.stage = 0;
    w.acc.total += consumed;
    if (get32(r, rec::kSaved) && w.saved.data_type != kDolbyE) {
        if (get32(r, rec::kRepeatOn) == 1 && get32(r, rec::kRepeatsLoss) < get32(r, rec::kRepeatN))
            return IECEnc_Mute_RepeatNFrame(c, consumed);
        if (get32(r, rec::kMuteBound) != kMuteNone && get32(r, rec::kMuteMode) == 1) {
            std::uint32_t res = IECEnc_Mute_Encode(c, consumed);
            if (res != kFail) return res;
            // After a failed mute the saved frame is given up, so later calls of this loss go
            // straight to dropping until good_frame saves a new one.
            put32(r, rec::kSaved, 0);
        }
    }
    return IECEnc_DropData(c, consumed);
}

// The order matters: the payload is unpacked first because the parser checks the bytes in the
// output buffer, and the frame is saved only after that check, so a rejected one cannot replace
// the last good frame.
std::uint32_t good_frame(Call& c) {
    WorkArea& w = *c.w;
    SyncState& s = w.sync;
    if (!IECEnc_NormalFrame_Encode(c)) return handle_loss(c, c.consumed);
    bind_units(c, s.data_type);
    if (s.data_type != kDolbyE && get32(c.rec, rec::kParseOn) && w.parser.bound) {
        FrameInfo info{};
        add32(c.rec, rec::kParsed);
        if (parser_check_header(w.parser, chip_ptr(get32(c.rec, rec::kCodecBase)), c.out,
                                c.produced, &info) != 0) {
            add32(c.rec, rec::kParseFails);
            // The rejected payload is already in the output buffer; setting the count to 0 lets a
            // repeated or silent frame overwrite it from the start.
            c.produced = 0;
            return handle_loss(c, c.consumed);
        }
        put32(c.rec, rec::kSampleRate, info.sample_rate);
        put32(c.rec, rec::kInfoRate, info.sample_rate);
        put32(c.rec, rec::kInfoMode, static_cast<std::uint32_t>(channel_mode_code(info.channel_mode)));
        put32(c.rec, rec::kInfoBitRate, round_bit_rate(info.bit_rate));
        put32(c.rec, rec::kInfoRateCode, info.sample_rate_code);
    }
    std::memcpy(w.saved_frame, c.out, c.produced);
    w.saved.bytes = c.produced;
    // This is the spacing seen in the input. The loss code emits or drops one frame for each such
    // amount of lost input.
    w.saved.period = c.consumed;
    w.saved.data_type = s.data_type;
    put32(c.rec, rec::kSaved, 1);
    add32(c.rec, rec::kFrames);
    leave_loss(c);
    return kFrameOut;
}

}  // namespace

// A sample frame is two 32-bit words, hence the factor 8: 1536 frames are 12288 bytes.
// Out-of-range arguments give 0, the same answer as an empty table entry.
std::uint32_t table_period(bool smpte, std::uint32_t type, std::uint32_t sub) {
    if (type > 31 || sub > 3) return 0;
    return 8u * (smpte ? kSmpteFrames[type][sub] : kIecFrames[type][sub]);
}

// The margin of 1/32 lets a rate slightly above an entry still map to it. 195000 gives 192000,
// since 192000 + 6000 covers it, while 200000 gives 224000. A rate of 0 gives 8000.
std::uint32_t round_bit_rate(std::uint32_t r) {
    for (std::uint32_t e : kBitRates)
        if (e + e / 32 >= r) return e;
    return kBitRates[21];  // nothing above: the largest entry
}

std::int32_t channel_mode_code(std::uint32_t m) {
    switch (m) {
        case 0x1001: case 0x1010: return 1;
        case 0x2003: return 2;
        case 0x2403: return 0;
        case 0x501F: return 7;
        default: return -1;
    }
}

// Searches word by word and accepts a burst only when another header follows at the expected
// distance, since payload data can look like a preamble. It delivers a burst only at offset 0; one
// found further in is first moved there by consuming what precedes it.
std::uint32_t IECEnc_check_sync(Call& c) {
    SyncState& s = c.w->sync;
    const std::uint32_t avail = c.avail & ~3u;
    // The search covers one period plus a header, but the successor check may look through all the
    // input available.
    const std::uint32_t window = avail < s.period + 16 ? avail : s.period + 16;
    s.window = window;
    s.found = Found::kNone;
    s.passed = 0;
    std::uint32_t pos = 0;
    while (pos + 16 <= window) {
        std::uint32_t pa = word_at(c.in, pos), pb = word_at(c.in, pos + 4);
        std::uint32_t width = preamble_width(pa, pb);
        if (!width) {
            pos += 4;
            continue;
        }
        std::uint32_t pc = word_at(c.in, pos + 8), pd = word_at(c.in, pos + 12);
        s.word_width = width;
        s.data_type = (pc >> 16) & 0x1F;
        // The subtype is one bit in SMPTE mode and two bits otherwise. In the latter, a pc of
        // 0x00340000 gives type 20 and subtype 1, so 2048 sample frames or 16384 bytes.
        s.subtype = s.smpte ? (pc >> 26) & 1 : (pc >> 21) & 3;
        s.payload_bits = pd >> (32 - width);
        // Type 21 outside SMPTE mode states its length in bytes, whereas the rest of the code
        // counts bits.
        if (!s.smpte && s.data_type == 21) s.payload_bits *= 8;
        std::uint32_t period = 0;
        if (std::uint32_t code = burst_period(s, &period)) {
            // Consuming the header as well makes the next call search behind it and not meet the
            // same error again.
            c.consumed = pos + 16;
            s.found = Found::kError;
            return code;
        }
        // A 29.97 Hz Dolby E burst may be followed sooner than its period.
        const std::uint32_t shortest = s.data_type == kDolbyE && period == 1602 * 8 ? 1600 * 8 : period;
        std::uint32_t spacing = pos + shortest + 16 <= avail ? confirm(c, pos, period, s.data_type) : 0;
        // The successor may lie beyond the input, so nothing is decided yet. Everything before the
        // header is consumed, and the burst will start the next call's input.
        if (!spacing && pos + period + 16 > avail) {
            c.consumed = pos;
            s.found = Found::kShort;
            s.found_period = period;
            return kNeedMore;
        }
        if (!spacing) {
            cwPrintf("IEC sync: minor warning, no burst %u bytes after the one at %u\n",
                     static_cast<unsigned>(period), static_cast<unsigned>(pos));
            // Only a burst at offset 0 that is not null is noted, because the search now moves
            // past it and IECEnc_Encode has to count it as a lost frame.
            if (pos == 0 && s.data_type != 0) s.passed = 1;
            pos += 4;
            continue;
        }
        if (pos != 0) {
            c.consumed = pos;
            s.found = Found::kSkip;
            return kNeedMore;
        }
        // Consume the spacing seen, so a 29.97 Hz cadence loses no burst.
        s.period = spacing;
        s.pa = pa, s.pb = pb, s.pc = pc, s.pd = pd;
        s.found = Found::kInSync;
        return kFrameOut;
    }
    // Up to 15 trailing bytes stay unconsumed, as a header may begin there. With 100 bytes and no
    // preamble, the loop stops at 88 and leaves 12. Fewer than 16 bytes of input consume nothing.
    c.consumed = pos;
    return kNeedMore;
}

// Relies on the burst lying at offset 0 of the input, as IECEnc_check_sync guarantees for kInSync.
// False means nothing was produced, and the caller treats the burst as lost.
bool IECEnc_NormalFrame_Encode(Call& c) {
    WorkArea& w = *c.w;
    const SyncState& s = w.sync;
    c.produced = 0;
    if (s.data_type == kDolbyE) {
        // Maps widths 16, 20 and 24 to modes 0, 1 and 2. Each sample pair takes 5 + mode output
        // bytes after a 4-byte header, so 1602 pairs at 20 bits need 9616 bytes.
        std::uint32_t mode = s.word_width / 4 - 4;
        std::uint32_t pairs = s.period / 8;
        if (4 + pairs * (5 + mode) > c.room) return false;
        auto* st = static_cast<DolbyEAES3E_struct*>(chip_ptr(get32(c.rec, rec::kDolbyEAddr)));
        if (!st) return false;
        if (!w.dolbye_ready) {
            DolbyEAES3E_Init(st);
            w.dolbye_ready = 1;
        }
        DolbyEAES3E_params p{mode, pairs, get32(c.rec, rec::kInAddr), get32(c.rec, rec::kOutAddr)};
        if (st->check_encode(st, &p) != 0) return false;
        std::int32_t n = st->encode(st);
        if (n < 0) return false;
        c.produced = static_cast<std::uint32_t>(n);
        return true;
    }
    // The length comes from the input: it must fit the burst, the saved
    // frame and the output before a byte is written.
    std::uint32_t bytes = s.payload_bits / 8;
    if (bytes > max_payload(s.period, s.word_width) || bytes > kSavedFrameSize || bytes > c.room)
        return false;
    const std::uint8_t* p = c.in + 16;
    std::uint8_t* o = c.out;
    if (s.word_width == 20) {
        std::uint32_t acc = 0, nbits = 0, n = 0;
        while (n < bytes) {
            if (nbits < 8) {
                // Each word carries 20 payload bits at its top. At most 4 bits are left over when
                // a word is added, so acc holds no more than 24. The words 0xABCDE000 and
                // 0x12345000 give the bytes AB CD E1 23 45.
                acc = acc << 20 | word_at(p, 0) >> 12;
                nbits += 20;
                p += 4;
            }
            nbits -= 8;
            o[n++] = static_cast<std::uint8_t>(acc >> nbits);
            acc &= (1u << nbits) - 1;
        }
    } else {
        const std::uint32_t per = s.word_width / 8;
        std::uint32_t n = 0;
        while (n < bytes) {
            std::uint32_t v = word_at(p, 0);
            p += 4;
            // Bytes leave from the top of each word down, two or three per word by width. The test
            // on n stops inside the last word when the payload ends there.
            for (std::uint32_t k = 0; k < per && n < bytes; ++k) o[n++] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
        }
    }
    c.produced = bytes;
    return true;
}

// Turns lost input into frames at the stream's own pace, one per saved period. With a period of
// 12288, 30000 bytes give two repeats and leave 5424 in fill. Once the repeat limit is reached,
// what remains in fill counts towards the silent frames.
std::uint32_t IECEnc_Mute_RepeatNFrame(Call& c, std::uint32_t consumed) {
    WorkArea& w = *c.w;
    const std::uint32_t period = w.saved.period;
    w.acc.fill += consumed;
    while (w.acc.fill >= period && get32(c.rec, rec::kRepeatsLoss) < get32(c.rec, rec::kRepeatN)) {
        w.acc.fill -= period;
        if (c.room - c.produced < w.saved.bytes) {  // no room left in this call's output
            // The period has already been taken from fill, so a frame that does not fit is counted
            // as dropped and not owed to a later call. It does not use up a repeat.
            count_drop(c);
            continue;
        }
        std::memcpy(c.out + c.produced, w.saved_frame, w.saved.bytes);
        c.produced += w.saved.bytes;
        add32(c.rec, rec::kRepeatsTotal);
        add32(c.rec, rec::kRepeatsLoss);
        add32(c.rec, rec::kFrames);
    }
    return c.produced ? kFrameOut : kNoFrameYet;
}

std::uint32_t IECEnc_Mute_GetOneFrame(Call& c, std::uint8_t* out, std::uint32_t room) {
    WorkArea& w = *c.w;
    void* work = chip_ptr(get32(c.rec, rec::kMuteBase));
    if (!work) return kFail;
    // The encoder is about to overwrite that area, so the next Dolby E burst must run
    // DolbyEAES3E_Init again.
    w.dolbye_ready = 0;  // the encoder's work area holds the wrapper's state too
    std::int32_t mode = static_cast<std::int32_t>(get32(c.rec, rec::kInfoMode));
    std::uint32_t rate = get32(c.rec, rec::kInfoRate), bits = get32(c.rec, rec::kInfoBitRate);
    MuteParams p{rate ? rate : 48000, mute_channels(mode), bits ? bits : 192000};
    if (get32(c.rec, rec::kMutesLoss) == 0) mute_print(w.mute, p);
    if (mute_init(w.mute, work, p) != 0) {
        cwPrintf("Mute Encoder init failed!!\n");
        return kFail;
    }
    // The saved-frame buffer serves as the encoder's silent input. It is cleared for each frame
    // because the previous pass left an encoded frame there, and the last good frame is lost from
    // this point on.
    std::memset(w.saved_frame, 0, kSavedFrameSize);
    if (mute_check(w.mute, work, w.saved_frame, kSavedFrameSize) != 0) {
        cwPrintf("Mute Encoder Check Encode failed!!\n");
        return kFail;
    }
    std::uint32_t n = 0;
    if (mute_encode(w.mute, work, w.saved_frame, out, room, &n) != 0 || n == 0 || n > room ||
        n > kSavedFrameSize) {
        cwPrintf("Mute Encoder encode one frame failed!!\n");
        return kFail;
    }
    // The encoded silence becomes the saved frame, and its size is what IECEnc_Mute_Encode uses to
    // judge whether another one fits.
    std::memcpy(w.saved_frame, out, n);
    w.saved.bytes = n;
    return n;
}

std::uint32_t IECEnc_Mute_Encode(Call& c, std::uint32_t consumed) {
    WorkArea& w = *c.w;
    const std::uint32_t period = w.saved.period;
    w.acc.fill += consumed;
    while (w.acc.fill >= period) {
        w.acc.fill -= period;
        // The first frame of a call is tried without this test, since the saved size may still be
        // that of a real frame and not of a silent one; the encoder is given the room and checks
        // against it.
        if (c.produced && c.room - c.produced < w.saved.bytes) {
            count_drop(c);
            continue;
        }
        std::uint32_t n = IECEnc_Mute_GetOneFrame(c, c.out + c.produced, c.room - c.produced);
        if (n == kFail) return kFail;
        c.produced += n;
        add32(c.rec, rec::kMutesTotal);
        add32(c.rec, rec::kMutesLoss);
        add32(c.rec, rec::kFrames);
    }
    return c.produced ? kFrameOut : kNoFrameYet;
}

std::uint32_t IECEnc_DropData(Call& c, std::uint32_t consumed) {
    WorkArea& w = *c.w;
    const std::uint32_t period = frame_period(c);
    w.acc.drop += consumed;
    while (w.acc.drop >= period) {
        w.acc.drop -= period;
        count_drop(c);
    }
    // The old period is no longer relied on, so the next search covers the default window.
    // kDropped is returned even when the input did not add up to a whole frame.
    w.sync.period = kUnknownPeriod;
    return kDropped;
}

}  // namespace bw

using namespace bw;

extern "C" {

void* (*bw_chip_map)(std::uint32_t) = nullptr;

int extraCodec_GetASSize(void* info) {
    std::uint32_t lc = unit_size(kAacParser), he = sbr_size();
    std::uint32_t mp = unit_size(kMpegParser), ac3 = unit_size(kAc3Parser);
    put32(info, rec::kHasAacParser, lc != 0);
    put32(info, rec::kHasHeAacParser, he != 0);
    put32(info, rec::kHasMpegParser, mp != 0);
    put32(info, rec::kHasAc3Parser, ac3 != 0);
    // The AAC parser and its SBR part are needed together, so their sizes add up. The other
    // parsers are alternatives in the same area, and the largest need decides.
    std::uint32_t parser = lc + he;
    if (mp > parser) parser = mp;
    if (ac3 > parser) parser = ac3;
    // Rounded so that the mute encoders' area behind it stays aligned.
    put32(info, rec::kParserNeed, (parser + 15) & ~15u);

    std::uint32_t am = unit_size(kAacMute), mm = unit_size(kMpegMute), dm = unit_size(kAc3Mute);
    put32(info, rec::kHasAacMute, am != 0);
    put32(info, rec::kHasMpegMute, mm != 0);
    put32(info, rec::kHasAc3Mute, dm != 0);
    // Dolby E is never muted, so its wrapper lives in the mute encoders' area.
    std::uint32_t mute = DolbyEAES3E_GetASSize();
    for (std::uint32_t n : {am, mm, dm})
        if (n > mute) mute = n;
    put32(info, rec::kMuteNeed, mute);
    return 0;
}

int IECEnc_GetInfo(void* info) {
    put32(info, rec::kWorkSize, kWorkAreaSize);
    // Must run before the sum below, which reads the parser and mute sizes it stores.
    extraCodec_GetASSize(info);
    put32(info, rec::kCap0, 1);
    put32(info, rec::kCap1, 7);
    put32(info, rec::kMemNeed,
          kWorkAreaSize + get32(info, rec::kParserNeed) + get32(info, rec::kMuteNeed));
    return 0;
}

// Needs the codec base address and the parser size in the record, since the mute area's address is
// computed from them. Clearing the work area also forgets the bound units and the saved frame, so
// this starts a new stream.
int IECEnc_Init(void* inst) {
    auto* w = static_cast<WorkArea*>(chip_ptr(get32(inst, rec::kWorkAddr)));
    BW_ASSERT(w != nullptr, "work area address");
    BW_ASSERT(reinterpret_cast<std::uintptr_t>(w) % alignof(WorkArea) == 0, "work area alignment");
    std::memset(static_cast<void*>(w), 0, kWorkAreaSize);
    w->sync.period = kUnknownPeriod;
    w->sync.data_type = 1;
    w->sync.word_width = 16;
    w->sync.smpte = get32(inst, rec::kSmpte) != 0;
    w->saved.capacity = kSavedFrameSize;
    w->dolbye_ready = 0;
    std::uint32_t mute_base = get32(inst, rec::kCodecBase) + get32(inst, rec::kParserNeed);
    put32(inst, rec::kMuteBase, mute_base);
    // The same address as the mute encoders' area; dolbye_ready tells whether the wrapper's state
    // there is still valid.
    put32(inst, rec::kDolbyEAddr, mute_base);
    put32(inst, rec::kDolbyEOffset, kWorkAreaSize + get32(inst, rec::kParserNeed));
    put32(inst, rec::kMuteBound, kMuteNone);
    // Clears each word between the two offsets, so a record field placed between them is reset
    // here too.
    for (std::uint32_t off = rec::kLossState; off <= rec::kLossAux; off += 4) put32(inst, off, 0);
    return 0;
}

int IECEnc_CheckEncode(void*) { return 0; }

int IECEnc_Encode(void* inst) {
    Call c{};
    c.rec = inst;
    c.w = static_cast<WorkArea*>(chip_ptr(get32(inst, rec::kWorkAddr)));
    c.in = static_cast<const std::uint8_t*>(chip_ptr(get32(inst, rec::kInAddr)));
    c.out = static_cast<std::uint8_t*>(chip_ptr(get32(inst, rec::kOutAddr)));
    // kInBytes works both ways: on entry it is the input available, and on return it holds the
    // period wanted next.
    c.avail = get32(inst, rec::kInBytes);
    c.room = get32(inst, rec::kOutCapacity);
    put32(inst, rec::kConsumed, 0);
    put32(inst, rec::kProduced, 0);
    // A null input address is accepted when no input is offered. The counts were zeroed before
    // this return, so the caller sees nothing consumed or produced.
    if (!c.w || !c.out || (!c.in && c.avail)) {
        cwPrintf("IECEnc_Encode: buffer address not in chip memory\n");
        return static_cast<int>(kNoFrameYet);
    }
    if (!c.in) c.avail = 0;
    WorkArea& w = *c.w;
    SyncState& s = w.sync;

    std::uint32_t res = IECEnc_check_sync(c);
    switch (s.found) {
        case Found::kInSync:
            if (s.stage != 2) {
                put32(inst, rec::kFirstPa, s.pa);
                put32(inst, rec::kFirstPa + 4, s.pb);
                put32(inst, rec::kFirstPa + 8, s.pc);
                put32(inst, rec::kFirstPa + 12, s.pd);
                s.stage = 2;
            }
            c.consumed = s.period;
            // A null burst holds no frame, so even in sync its whole period is treated as lost
            // input and may bring out a repeated or silent frame.
            res = s.data_type == 0 ? handle_loss(c, c.consumed) : good_frame(c);
            break;
        case Found::kShort:
            // A burst passed over is one frame; its bytes are not counted again.
            if (s.passed) res = drop_passed(c);
            else if (s.data_type != 0) res = IECEnc_DropData(c, c.consumed);
            // Ask for the burst's whole period: with 16,384 bytes a framework
            // that hands over what was asked could never see a longer one.
            s.period = s.found_period;
            break;
        case Found::kNone:
            // With too little input to search, nothing is consumed and no loss begins; the call
            // just reports kNeedMore.
            if (c.consumed) res = handle_loss(c, c.consumed);
            break;
        case Found::kSkip:
            if (s.passed) res = drop_passed(c);
            break;
        case Found::kError:
            if (s.passed) drop_passed(c);  // the header's own code is what the call reports
            break;
    }

    put32(inst, rec::kInBytes, s.period);
    put8(inst, rec::kWordWidth, static_cast<std::uint8_t>(s.word_width));
    put8(inst, rec::kDataType, static_cast<std::uint8_t>(s.data_type));
    // The record field has 16 bits, but a 20-bit or 24-bit length word, or a byte count times 8,
    // can exceed that. 24576 bytes are 196608 bits and are stored as 0xFFFF.
    put16(inst, rec::kPayloadBits,
          static_cast<std::uint16_t>(s.payload_bits > 0xFFFF ? 0xFFFF : s.payload_bits));
    put32(inst, rec::kConsumed, c.consumed);
    put32(inst, rec::kProduced, c.produced);
    put32(inst, rec::kLossInput, get32(inst, rec::kLossState) ? w.acc.total : 0);
    s.consumed = c.consumed;
    s.produced = c.produced;
    return static_cast<int>(res);
}

}  // extern "C"
