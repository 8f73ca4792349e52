// What decides an operator's held set: the variables held and each one's
// rule (the value it must read back given the value set, the one before
// and the inputs its rule reads), what each set of the soak touches, the
// bookkeeping of the sets that ran on a slot during a read-back, and the
// edit of a web page's values. Nothing here reads the module: the soak
// (soak_readback.h) reads the values and asks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace r582::soak {

enum Family { kCardFam, kVideoFam, kAudioFam, kTsFam, kStatmuxFam, kLogoFam, kFamilies };
inline constexpr const char* kFamilyNames[kFamilies] = {"card", "video", "audio", "TS", "statmux", "logo"};

// Where a variable's cell is: the card, a port, a statistical-multiplex
// group (index), a port's logo slot (index).
enum class Where : std::uint8_t { card, port, group, logo };

// A set refused unless: any track's work mode is on; any track
// transcodes; the id's track transcodes; the encoder is not MPEG-2 (1);
// it is not H.264 (0); the logo slot's type is not 0; the rate control is
// not 4; it is 1 (VBR); the id's track transcodes with an output standard
// of 1 to 3 (the AAC family).
enum class Guard : std::uint8_t { none, any_track_on, any_track_transcodes, track_transcodes, not_mpeg2, not_h264,
                                  logo_type, rate_ctrl_not_4, rate_ctrl_vbr, track_aac };

// The rule of a held variable beyond its guard.
enum class Rule : std::uint8_t {
    store,         // the value
    clamp,         // the value in [min, max], else the one before when in it, else def
    res_code,      // kept to the codes 0 to 17, refused for one the port's work type does not take
    bitrate,       // at least 300000, then the encoder's and the work type's bounds
    gop,           // clamp (the minimum's max: the GOP maximum stored), set frame rate 16/17, baseline profile
    rate_ctrl,     // VBR (1) put back on a port in a group; the status pass's MPEG-2 and VBR rules
    avc_profile,   // 0 and 3 kept, others 4; an interlaced input's 0 becomes 3
    cabac,         // 0 under the baseline profile
    mpeg2_profile, // always 3
    fpga_ratio,    // clamp, then 3 for most resolution codes and on a multi-screen port
    audio_std,     // clamp; Dolby Digital becomes Layer II under firmware 2
    audio_chan,    // clamp; multichannel becomes stereo by work type, standard and sample rate
    logo_pos,      // store; at most `max` on a standard-definition chip half
    scroll_speed,  // clamp; 0 becomes 5 for a looping EAS crawl
    logo_width,    // clamp to 1920 on an HD port, else to `max`
    eas_duration,  // store; 1440 once a status pass ran on an always-on EAS crawl
    toggle,        // bit 0 flipped: 1 and not the one before
};

inline constexpr std::size_t kInputs = 5;

struct HeldVar {
    std::uint32_t id;
    Family fam;
    Where where;
    Rule rule = Rule::store;
    std::int32_t min = 0, max = 0, def = 0;  // of a clamp, and the range its held sets pick around
    Guard guard = Guard::none;
    int track = 0;            // of the guard and the registry entry
    std::uint16_t block = 0;  // registry: the port block whose translation carries the field (0: none)
    std::uint32_t offset = 0;
    // Ids the rule reads, of the same port (index 0), 0 ending the list.
    std::array<std::uint32_t, kInputs> inputs{};
    // The status pass's corrections may rewrite the field at any pass: its
    // set and read-back run with the slot's status pass paused.
    bool pause_status = false;
};

// The variables held, and those the soak sets but does not hold, each with
// why.
extern const std::vector<HeldVar> kHeld;
struct LeftOut {
    std::vector<std::uint32_t> ids;
    const char* why;
};
extern const std::vector<LeftOut> kLeftOut;
const HeldVar* held_var(std::uint32_t id);
// "1887-1891, 1894"
std::string ids_text(const std::vector<std::uint32_t>& ids);

// Pages that take Sets: their values in page order (the reset page's set
// takes them as one group).
struct SetPage {
    int type;
    bool one_group;
    std::vector<std::uint32_t> ids;
};
extern const std::vector<SetPage> kSetPages;
const SetPage* set_page(int type);
// Ids the soak sets besides its pages and the SNMP columns: its commands
// (reload, file work, card commands), the cross-slot backup sets, the
// card-lost alarm switch and the send request the registry checks wait on.
extern const std::vector<std::uint32_t> kOtherSetIds;
// The variable an SNMP column sets: logo slot k's columns are slot 0's
// ids plus 7k.
std::uint32_t column_var(std::uint32_t column);
// Each id the soak sets must be held or left out, not both: a line for
// each that is neither or both.
std::vector<std::string> unaccounted_ids(const std::vector<std::uint32_t>& set);

// What a rule reads besides the values of the held variable's inputs.
struct RuleInputs {
    std::array<std::uint32_t, kInputs> var{};  // the values of HeldVar::inputs, in order
    std::uint32_t work_type = 0;               // the port's port_work_type: 1 SD, 2 HD
    std::uint32_t port_mode = 0;               // 1 transcoding, 2 multi-screen
    std::uint32_t half_config = 0;             // the port's chip half: 7 SD, 8 HD
    std::uint32_t firmware = 0;                // the card's reported firmware version
    std::uint32_t input_rate = 0;              // the input's frame-rate word (scan flag high)
    bool operator==(const RuleInputs&) const = default;
};

// The values a read-back may show after a set that answered 0: one, or a
// few where the status pass may or may not have run since, or where the
// rules leave the module's choice open (an encoder type other than 0 and 1,
// a position with the top bit set).
struct Expect {
    std::array<std::uint32_t, 4> ok{};
    std::size_t n = 0;
    bool holds(std::uint32_t got) const;
    std::string text() const;  // "7", "7 or 1440"
};
Expect expected(const HeldVar& v, std::uint32_t value, std::uint32_t before, const RuleInputs& in);
// What a held set's read-back may show given the set's answer: a set
// answered other than 0 (refused) leaves the value before, whatever the
// rule would have made of the value.
Expect expected_after(const HeldVar& v, std::int64_t answer, std::uint32_t value, std::uint32_t before,
                      const RuleInputs& in);

// ---- what a set touches ----
// A cell of a slot; port or index -1 for any.
struct Touch {
    int port;
    std::uint32_t id;
    int index;
};
struct Touches {
    bool whole = false;  // a reload, a card-wide set: everything of the slot
    std::vector<Touch> cells;
};
// A set of `id` at port and index (logo slot, group) as R582_SetVar takes
// it: its cell and the cells its rules change.
Touches set_touches(int port, int index, std::uint32_t id);
// A web page's set: every value of its page.
Touches page_touches(int port, const std::vector<std::uint32_t>& ids);
Touches whole_slot();

// The cell and the rule's inputs of a held set.
Touches held_cells(const HeldVar& v, int port, int index);

// The sets of one slot, each with what it touches and who made it, so that
// a read-back can see which ran while it did.
class SetLog {
public:
    std::uint64_t begin(Touches t, std::uint64_t owner);
    void end(std::uint64_t token);
    std::uint64_t mark() const;
    // The touches of the sets by others than `owner` that were open at
    // `since` or began after it; false when the log no longer holds them all.
    bool others_since(std::uint64_t since, std::uint64_t owner, std::vector<Touches>* out) const;

private:
    struct Rec {
        Touches t;
        std::uint64_t owner, begun, ended = 0;
    };
    static constexpr std::size_t kKept = 4096;
    mutable std::mutex mu_;
    std::uint64_t seq_ = 0, dropped_ = 0;  // the last ended seq dropped from the log
    std::map<std::uint64_t, Rec> open_;
    std::deque<Rec> ended_;
};

// A read-back with other sets in its window: decided when none of them
// touched the whole slot, its cell or its rule's inputs.
enum class Overlap { alone, decided, undecided };
Overlap overlap(const std::vector<Touches>& others, const Touches& held);

// The page's values with the one at `at` replaced, as its Set takes them
// (one group: every separator "<*2*>"); "" when the page does not show
// `count` values.
std::string edited_page(bool one_group, std::size_t count, const std::string& shown, std::size_t at, std::uint32_t value);

}  // namespace r582::soak
