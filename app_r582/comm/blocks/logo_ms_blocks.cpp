// Logo, statistical-multiplex and multi-screen blocks.
#include "app_r582/comm/blocks/block_common.h"
#include "app_r582/comm/blocks/block_state.h"
#include "app_r582/comm/blocks/blocks.h"
#include "app_r582/core/card_globals.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/smc/esget/esget.h"
#include "platform/common/log.h"

// Translates the logo, statistical-multiplex and multi-screen blocks into registry writes and
// lists the fields their tables carry. Array members go through array_row tables, where the
// element number moves the id; single fields use the shared rows. The set handlers also keep state
// for others: the multiplex mode per port feeds one global switch, and the multi-screen mode is
// stored for the system block to use when it picks chip-half configurations.
R582_REPORT_LEVEL(1);

namespace r582::blocks {
namespace {

// A per-slot (or per-rendition) field: element k of an array member.
template <class S>
struct array_row {
    // Takes the element number at call time, so one row serves the whole array.
    std::int32_t (*field)(const S&, int k);
    int id;  // id of element 0
};
template <class S, auto M>
std::int32_t at(const S& s, int k) {
    return std::int32_t((s.*M)[k]);
}

// ---- logo -----------------------------------------------------------------

using Logo = r582_logo_param_t;
constexpr int kSlots = 6;

// Each array goes out for all six slots before the next one.
constexpr array_row<Logo> kLogoSlots[] = {
    {&at<Logo, &Logo::logoPosX>, LOGOCTRL_DST_X0},
    {&at<Logo, &Logo::logoPosY>, LOGOCTRL_DST_Y0},
    {&at<Logo, &Logo::logoOnoff>, LOGOCTRL_SHOW_ENABLE0},
    {&at<Logo, &Logo::logoOpacity>, LOGOCTRL_OPACITY0},
    {&at<Logo, &Logo::logoType>, LOGOCTRL_LOGO_TYPE0},
};
// Settings of slot 0 only.
constexpr row<Logo> kLogoSlot0[] = {
    {&word<Logo, &Logo::logoDtW>, {mod::logoctrl, LOGOCTRL_DST_W0}},
    {&word<Logo, &Logo::logoScrollMode>, {mod::logoctrl, LOGOCTRL_PLAY_MODE0}},
    {&word<Logo, &Logo::logoScrollSpeed>, {mod::logoctrl, LOGOCTRL_SPEED0}},
    {&word<Logo, &Logo::logoLoopCount>, {mod::logoctrl, LOGOCTRL_LOOP_COUNT0}},
};

// ---- statistical multiplex ---------------------------------------------------

using Smc = r582_statmux_param_t;
template <auto M>
constexpr auto FS = &word<Smc, M>;
// Adds the port to the id: the weight of port 3 goes to ES_GET_SMC_WEIGHT0 + 3.
constexpr target ESGET(int id) { return {mod::esget, id, true}; }

// statmuxMode is not in this table; its handler writes it separately, so statmux_fields does not
// list it.
constexpr row<Smc> kStatmux[] = {
    {FS<&Smc::statmuxABRMinBitrate>, ESGET(ES_GET_SMC_MIN_BITRATE0)},
    {FS<&Smc::statmuxABRMaxBitrate>, ESGET(ES_GET_SMC_MAX_BITRATE0)},
    {FS<&Smc::statmuxABRBitrate>, ESGET(ES_GET_SMC_BITRATE0)},
    {FS<&Smc::statmuxWeight>, ESGET(ES_GET_SMC_WEIGHT0)},
};

// ---- multi-screen -------------------------------------------------------------

using Ms = r582_multi_screen_param_t;
// Distance between the ids of one setting in neighbouring renditions. The assertion stops the
// build if the ids are renumbered, since the id arithmetic below relies on equal blocks of nine.
constexpr int kRenditionStride = MSCTRL_V1_BITRATE - MSCTRL_V0_BITRATE;
static_assert(kRenditionStride == 9);

// The nine settings of rendition k, ids + 9k.
constexpr array_row<Ms> kRendition[] = {
    {&at<Ms, &Ms::width>, MSCTRL_V0_RES_W},
    {&at<Ms, &Ms::height>, MSCTRL_V0_RES_H},
    {&at<Ms, &Ms::bitrate>, MSCTRL_V0_BITRATE},
    {&at<Ms, &Ms::cabac>, MSCTRL_V0_CABAC},
    {&at<Ms, &Ms::profile>, MSCTRL_V0_PROFILE},
    {&at<Ms, &Ms::level>, MSCTRL_V0_LEVEL},
    {&at<Ms, &Ms::res>, MSCTRL_V0_RES},
    {&at<Ms, &Ms::gopStr>, MSCTRL_V0_GOPSTR},
    {&at<Ms, &Ms::codingMode>, MSCTRL_V0_CODING_MODE},
};

// The chip half of a multi-screen port follows its mode unless the card
// system block pinned the half to configuration 7.
void half_config(const writer& w, std::uint32_t mode) {
    int p = w.port();
    // The shift is in range because the caller admits only multi-screen ports, at most 20.
    if (config7_port_mask.load() & (1u << p)) return;
    int cfg = parse_multi_screen_config(mode);
    // A group has eight ports, with a multi-screen port at the start of each half. Port 8 sets
    // SYSCONFIG_CONFIGA of sysconfig1 and port 12 sets SYSCONFIG_CONFIGB of the same module.
    bool first = p % 8 == 0;
    if (first)
        plat::log_print("^^^^^^^^^^^^^^port:%d, ms_configA:%d\r\n", p, cfg);
    else
        plat::log_print("^^^^^^^^^^^^^^port:%d, ms_configB:%d\r\n", p, cfg);
    w.set(mod::sysconfig, p / 8, first ? SYSCONFIG_CONFIGA : SYSCONFIG_CONFIGB, cfg);
}

}  // namespace

int logoParamSet(pthread_link_handle link, const Logo& b) {
    int p = port_of(b.head.index);
    if (p >= kR582Ports) return -1;
    writer w(link, p);
    // Slot ids follow one another, so slot i is the id of slot 0 plus i.
    for (const auto& r : kLogoSlots)
        for (int i = 0; i < kSlots; ++i) w.set(mod::logoctrl, p, r.id + i, r.field(b, i));
    w.rows(b, kLogoSlot0);
    w.apply();
    return int(b.head.index);
}

int statMuxParamSet(pthread_link_handle link, const Smc& b) {
    int p = port_of(b.head.index);
    if (p >= kR582Ports) return -1;
    writer w(link, p);
    LOG_DBG("statmuxABRminBitrate:%d\n", int(b.statmuxABRMinBitrate));
    LOG_DBG("statmuxABRmaxBitrate:%d\n", int(b.statmuxABRMaxBitrate));
    LOG_DBG("statmuxABRBitrate:%d\n", int(b.statmuxABRBitrate));
    LOG_DBG("statmuxWeight:%d\n", int(b.statmuxWeight));
    LOG_DBG("statmuxMode:%d\n", int(b.statmuxMode));
    w.rows(b, kStatmux);
    // Stored before the count below, so that this block's mode is part of it.
    onoff[p] = std::int32_t(b.statmuxMode);
    w.set(ESGET(ES_GET_SMC_MODE0), std::int32_t(b.statmuxMode));
    w.apply();
    // The global switch is 1 as long as any port has a nonzero mode. Switching one port off must
    // not clear it while another is still on, hence the scan over all ports.
    int count = 0;
    for (const auto& m : onoff) count += m.load() != 0;
    r582_global_smc_onoff = count > 0 ? 1 : 0;
    LOG_DBG("r582_global_smc_onoff = %d\n", int(r582_global_smc_onoff));
    return int(b.head.index);
}

int multiScreenParamSet(pthread_link_handle link, const Ms& b) {
    int p = port_of(b.head.index);
    // Stricter than a plain port check: it admits only 0, 4 and so on up to 20, which also keeps p
    // / 4 within the six entries of multi_screen_mode.
    if (!is_multi_screen_port(p)) return -1;
    writer w(link, p);
    // The module counts modes from 1.
    w.set(mod::multiscreen, p, MSCTRL_MULTI_SCREEN_MODE, std::int32_t(b.multi_screen_mode + 1));
    // Kept as received, counted from 0, because parse_multi_screen_config expects that form. For
    // mode 2 the module gets 3 and this entry holds 2.
    multi_screen_mode[p / 4] = b.multi_screen_mode;
    // Rendition k shifts the ids by 9k, so the bitrate of rendition 2 goes to MSCTRL_V0_BITRATE +
    // 18.
    for (int k = 0; k < kRenditions; ++k)
        for (const auto& r : kRendition)
            w.set(mod::multiscreen, p, r.id + kRenditionStride * k, r.field(b, k));
    w.set(mod::multiscreen, p, MSCTRL_VIDEO_PCR_PID_SAME, std::int32_t(b.video_pcr_en));
    // Comes before the apply, so the chip-half configuration goes out together with the port's
    // settings.
    half_config(w, b.multi_screen_mode);
    w.apply();
    return int(b.head.index);
}

namespace {
// Lists element by element, with all rows of one element together. For the logo this differs from
// the order in logoParamSet, which sends one array for all slots first; the field and entry pairs
// are the same.
template <class S, std::size_t N>
void list_array_rows(field_list& out, mod m, int p, int elements, int stride,
                     const array_row<S> (&rows)[N]) {
    // Built once per block type, on first use. Reading element k from it yields the byte offset of
    // that element, which is what the list stores.
    static const S probe = offset_probe<S>();
    for (int k = 0; k < elements; ++k)
        for (const auto& r : rows)
            out.push_back({std::uint32_t(r.field(probe, k)), {m, name_of(m, p), r.id + stride * k}});
}
}  // namespace

void logo_fields(field_list& out, int p) {
    list_array_rows(out, mod::logoctrl, p, kSlots, 1, kLogoSlots);
    list_rows(out, p, kLogoSlot0);
}

void statmux_fields(field_list& out, int p) { list_rows(out, p, kStatmux); }

// Lists the rendition settings only; the mode and video_pcr_en are written outside the table and
// do not appear. Other ports get an empty list, just as multiScreenParamSet refuses them.
void multi_screen_fields(field_list& out, int p) {
    if (is_multi_screen_port(p))
        list_array_rows(out, mod::multiscreen, p, kRenditions, kRenditionStride, kRendition);
}

int statMuxParamUpdate(std::span<std::uint8_t> sendData, std::uint32_t index) {
    return put_zero_reply<Smc>(sendData, R582_STATMUX_CMD, index);
}

int logoParamUpdate(std::span<std::uint8_t> sendData, std::uint32_t index) {
    return put_zero_reply<Logo>(sendData, R582_LOGO_CMD, index);
}

}  // namespace r582::blocks
