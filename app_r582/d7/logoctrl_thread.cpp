// The overlay thread: finds each slot's image, downloads it into the
// channel's region of the chip's logo buffer, creates and shows the logos,
// and deletes them again before anything is recreated or reloaded.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "app_r582/core/module_pattern.h"
#include "app_r582/core/vemo_api.h"
#include "app_r582/d7/chip_sequence.h"
#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"
#include "app_r582/d7/limit/limitParamConfig.h"
#include "app_r582/d7/logo/extreme_logo_proc.h"
#include "app_r582/d7/logoctrl.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "platform/common/file_ptr.h"
#include "platform/common/road.h"

R582_REPORT_LEVEL(2);

namespace {

using r582::d7::own;

constexpr int kStateWaits = 10000;    // 10 ms polls for a logo back in state 1 (100 s)
constexpr int kChannelWaits = 1000;   // 10 ms polls for the channel before a teardown goes on (10 s)
constexpr std::uint32_t kMinOutputRate = 19;
constexpr int kShowPairs = 21;

using r582::plat::file_ptr;

logoctrl_params params_of(logoctrl_obj* m) { return r582::core::params_snapshot(m); }

bool stopping(const logoctrl_obj* m) { return m->head.start_stop_rst.load() || m->head.quit.load(); }

void set_status(logoctrl_obj* m, int st) {
    own(m, [&](logoctrl_params& p) { p.status = st; });
}

int command(logoctrl_obj* m, int code, vemo_d7_arg arg) { return r582::d7::chip_command(m, code, arg); }

std::unique_lock<std::mutex> config_lock(logoctrl_obj* m) { return r582::d7::config_lock(m->mux_set_flag); }

bool channel_running(logoctrl_obj* m) {
    return m->get_main_channel_status && m->get_main_channel_status(m->pthread_index) == 0;
}

// Logo commands: pair 0 names the logo, pair 1 carries the command, pairs
// with a value have index 1.
struct logo_pairs {
    vemo_d7_para p[kShowPairs] = {};
    logo_pairs(int logo, int cmd) {
        p[0] = {logo, 0};
        p[1] = {1, cmd};
    }
    void put(int k, std::int32_t v) { p[k] = {1, v}; }
};

int logo_command(logoctrl_obj* m, logo_pairs& lp) { return command(m, VEMO_D7_LOG, vemo_d7_arg(lp.p)); }

int simple_logo_command(logoctrl_obj* m, int slot, int cmd) {
    logo_pairs lp(logoctrl_logo_number(m, slot), cmd);
    return logo_command(m, lp);
}

bool hd_of(const logoctrl_params& p) { return p.systemconfig == 8; }

// The crawl as frames in a working file of its own; the path to download,
// or empty when the image cannot be read or the frames not be written.
std::string crawl_frames(const std::string& path, const std::string& name, int w, int h,
                         logo_split_result s) {
    LOG_INF(": eas_width %d eas_height %d", w, h);
    int padded = w + s.padding;
    LOG_INF(": singleFrameWidth %d split_num %d insert_pixel_number %d", padded, s.frames, s.padding);
    if (s.frames <= 1) return path;  // already one frame of its own width
    const std::size_t in_bytes = std::size_t(w) * std::size_t(h) * 4;
    const std::size_t out_bytes = std::size_t(padded) * std::size_t(h) * 4;
    file_ptr in(std::fopen(r582::plat::host_path(path).c_str(), "rb"));
    if (!in) {
        LOG_ERR(": can't open logo file %s", path.c_str());
        return {};
    }
    std::unique_ptr<std::uint8_t[]> one(new (std::nothrow) std::uint8_t[in_bytes]);
    if (!one) {
        LOG_ERR(": can't malloc eas_1frame_addr!");
        return {};
    }
    // A file shorter than its name says is not downloaded: its frames
    // would carry bytes it never had.
    if (std::fread(one.get(), 1, in_bytes, in.get()) != in_bytes) {
        LOG_ERR(": Error happens while reading logo file!");
        return {};
    }
    in.reset();
    std::unique_ptr<std::uint8_t[]> frames(new (std::nothrow) std::uint8_t[out_bytes]);
    if (!frames) {
        LOG_ERR(": can't malloc eas_nframe_addr!");
        return {};
    }
    LOG_INF(": singleFrameWidth %d singleFrameHeight %d", padded / s.frames, h);
    logo_get_split_eas_number(one.get(), frames.get(), padded, h, s.frames, s.padding);
    one.reset();
    std::string work = std::string(kLogoFramesDir) + name;
    std::string host = r582::plat::host_path(work);
    if (host.empty() || r582::plat::make_dirs(r582::plat::host_path(kLogoFramesDir)) != 0) {
        LOG_ERR(": can't open logo file %s", work.c_str());
        return {};
    }
    file_ptr out(std::fopen(host.c_str(), "wb+"));
    if (!out) {
        LOG_ERR(": can't open logo file %s", work.c_str());
        return {};
    }
    LOG_INF(": writeSize %zu", out_bytes);
    LOG_INF(": logo_file %s", work.c_str());
    bool ok = std::fwrite(frames.get(), 1, out_bytes, out.get()) == out_bytes;
    ok = std::fclose(out.release()) == 0 && ok;
    if (!ok) {
        LOG_ERR(": Error happens while writing logo file!");
        std::remove(host.c_str());
        return {};
    }
    return work;
}

// What one slot's file gives for its download.
struct slot_asset {
    std::string path;   // file to download
    std::string frames_file;  // working file to remove afterwards
    int width = 0;      // frame width
    int height = 0;
    int frames = 0;
    int type = 0;
    int info_width = 0;  // width reported in logo_info
    std::int64_t footprint = 0;
};

// Finds and checks a slot's image; false leaves the slot empty.
bool find_asset(logoctrl_obj* m, const logoctrl_params& p, int slot, std::int64_t budget, slot_asset* a) {
    const int type = p.u32LogoType[slot];
    const bool r582 = m->card_bitrate_type == 1;
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, r582 ? "r582_channel%d_index%d_%d" : "r581_channel%d_index%d_%d",
                  r582 ? m->pthread_index + 1 : m->pthread_index, slot, type);
    LOG_WRN(":chip_index %d channel %d,index:%d filetype:%s", m->chip_index, m->channel, slot, prefix);
    const char* dir = logo_dir_of_type(type);
    char name[kLogoNameSize] = {};
    osd_file_name f{};
    if (vemo_search_osd_file(dir, prefix, name, sizeof name) != 0) return false;
    if (vemo_phase_osd_file_name(name, &f, r582) != 0) return false;
    m->u32AssetW[slot] = std::uint32_t(f.width);
    m->u32AssetH[slot] = std::uint32_t(f.height);
    a->path = std::string(dir) + name;
    a->type = type;
    a->height = f.height;
    const bool hd = hd_of(p);
    auto beyond = [&] {
        LOG_ERR(":chip_index %d channel %d,index:%d", m->chip_index, m->channel, slot);
        LOG_ERR(":logo_width %d logo_height %d beyond the range", f.width, f.height);
        return false;
    };
    if (type == kLogoTypeCrawl) {
        // The limit is the crawl's own width; the padding only regroups it.
        logo_split_result s = logo_split(f.width);
        a->width = s.frames > 0 ? (f.width + s.padding) / s.frames : 0;
        a->frames = s.frames;
        a->info_width = f.width + s.padding;
        a->footprint = logoctrl_footprint(type, s.frames, a->width, f.height);
        if (s.frames < 1 || !eas_limit_size(hd, f.width, f.height) || a->footprint > budget) {
            LOG_ERR(": eas_width %d eas_height %d beyond the range", f.width, f.height);
            return false;
        }
        a->path = crawl_frames(a->path, name, f.width, f.height, s);
        if (a->path.empty()) return false;
        if (a->path != std::string(dir) + name) a->frames_file = a->path;
        return true;
    }
    // A still logo (types 0 and 3) is one frame; a logo of frames (type 1)
    // has the count its file name gives, within what NFRAMES can hold.
    a->width = f.width;
    a->info_width = f.width;
    a->frames = type == kLogoTypeFrames ? f.frames : 1;
    if (a->frames < 1 || a->frames > kLogoMaxFrames) return beyond();
    a->footprint = logoctrl_footprint(type, a->frames, f.width, f.height);
    if (!logo_limit_size(hd, f.width, f.height) || a->footprint > budget) return beyond();
    return true;
}

constexpr std::int64_t kShownWaitMs = 1000;  // only a safety net: changes wake the wait

void mark_shown(logoctrl_obj* m) {
    own(m, [](logoctrl_params& p) {
        p.status = LOGO_STATE_SHOWN;
        p.d7_param_set = 0;  // so the channel module's next call counts as a change again
    });
}

// Shown logos need nothing until a change: the thread sleeps until the app
// callback (a change from the chassis, or the channel module's
// change_logo_status) raises real_time_rst, rather than polling for it.
void wait_while_shown(logoctrl_obj* m) {
    module_head& hd = m->head;
    if (hd.real_time_rst.load() || hd.quit.load()) return;
    mark_shown(m);
    bool changed = false;
    while (!changed) {
        changed = r582::core::module_wait_change(&hd, kShownWaitMs);
        mark_shown(m);
    }
}

}  // namespace

int logoctrl_logo_number(const logoctrl_obj* m, int slot) { return m->channel * kLogoSlots + slot; }

std::int64_t logoctrl_footprint(int type, std::int64_t frames, std::int64_t width, std::int64_t height) {
    bool table = type == kLogoTypeFrames || type == kLogoTypeCrawl;
    return frames * width * height * 4 + (table ? 4 * frames : 0);
}

int logoctrl_logo_state(logoctrl_obj* m, int slot) {
    vemo_d7_para p[1] = {{logoctrl_logo_number(m, slot), 0}};
    command(m, VEMO_D7_LOG_STATE, vemo_d7_arg(p));
    return p[0].value;
}

void logoctrl_load_assets(logoctrl_obj* m) {
    logoctrl_params p = params_of(m);
    std::int64_t budget = hd_of(p) ? kLogoBudgetHd : kLogoRegion;
    const std::uint32_t region = std::uint32_t(std::int64_t(m->channel) * kLogoRegion);
    for (int s = 0; s < kLogoSlots; ++s) {
        m->u32AssetOffset[s] = region;
        m->load_logo_enable[s] = 0;
        m->logo_in_use[s] = 0;
        m->logo_status[s] = 0;
    }
    for (int s = 0; s < kLogoSlots; ++s) {
        own(m, [&](logoctrl_params& q) { q.logo_info[s] = 0; });
        m->load_logo_enable[s] = 0;
        p = params_of(m);
        slot_asset a;
        if (!find_asset(m, p, s, budget, &a)) continue;
        m->u32AssetW[s] = std::uint32_t(a.width);
        m->u32AssetH[s] = std::uint32_t(a.height);
        vemo_d7_para d[6] = {{0, std::int32_t(m->u32AssetOffset[s])}, {0, a.width}, {0, a.height},
                             {0, a.frames}, {0, a.type}, {0, 0}};
        int r = command(m, VEMO_D7_LOGO_DOWNLOAD, vemo_d7_arg(d, a.path.c_str()));
        if (!a.frames_file.empty()) std::remove(r582::plat::host_path(a.frames_file).c_str());
        // Each slot stands on its own download; the error word keeps them all.
        if (r != 0) {
            LOG_ERR("port:%d, D7_DOWNLOAD_LOGO, err, ID:%d\r\n", m->pthread_index, params_of(m).settting_err);
            continue;
        }
        m->load_logo_enable[s] = 1;
        m->u32AssetFrames[s] = a.frames;
        own(m, [&](logoctrl_params& q) { q.u32NFrames[s] = a.frames; });
        budget -= a.footprint;
        for (int later = s + 1; later < kLogoSlots; ++later)
            m->u32AssetOffset[later] = m->u32AssetOffset[s] + std::uint32_t(a.footprint);
        own(m, [&](logoctrl_params& q) { q.logo_info[s] = a.info_width * 4096 + a.height; });
        vemo_mssleep(10);
    }
    m->buf_in_free = int(budget);
}

bool logoctrl_wait_ready(logoctrl_obj* m) {
    for (;;) {
        if (stopping(m)) return false;
        // Changes while waiting are taken up by the creation that follows.
        m->head.malloc_free_rst = 0;
        if (!channel_running(m)) {
            vemo_mssleep(10);
            continue;
        }
        vemo_mssleep(80);
        logoctrl_params p = params_of(m);
        for (int s = 0; s < kLogoSlots; ++s) {
            std::int32_t w = 0, h = 0;
            if (p.u32LogoType[s] == kLogoTypeCrawl) limit_eas_display(p.systemconfig, &w, &h);
            else limit_logo_display(p.systemconfig, &w, &h);
            m->max_w = w;
            m->max_h = h;
            m->display_w[s] = std::min(w, std::int32_t(m->u32AssetW[s]));
            m->display_h[s] = std::min(h, std::int32_t(m->u32AssetH[s]));
        }
        std::uint32_t rate = m->get_v_bitrate
                                 ? m->get_v_bitrate(m->pid_br_get, std::uint32_t(m->pthread_index + 1) * 256, 0)
                                 : 0;
        if (rate > kMinOutputRate) return true;
        vemo_mssleep(1);
    }
}

void logoctrl_create_logos(logoctrl_obj* m) {
    logoctrl_params p = params_of(m);
    auto lock = config_lock(m);
    for (int s = 0; s < kLogoSlots; ++s) {
        m->load_logo_create[s] = 0;
        if (!m->load_logo_enable[s] || !p.ShowEnable[s]) continue;
        int st = logoctrl_logo_state(m, s);
        if (st != 0) {
            vemo_mssleep(100);
            if (st == 1) {
                simple_logo_command(m, s, 7);
                LOG_WRN("&:port %d, LOG_CONFIG i=%d,before creat status == 1 delete again", m->pthread_index, s);
                vemo_mssleep(10);
            }
        }
        logo_pairs lp(logoctrl_logo_number(m, s), 0);
        lp.put(2, std::int32_t(m->u32AssetOffset[s]));
        lp.put(3, m->display_w[s]);
        lp.put(4, m->display_h[s]);
        lp.put(5, p.u32LogoType[s]);
        lp.put(6, m->u32AssetFrames[s]);
        logo_command(m, lp);
        m->load_logo_create[s] = 1;
        vemo_mssleep(10);
    }
}

void logoctrl_show_logos(logoctrl_obj* m) {
    logoctrl_params p = params_of(m);
    for (int s = 0; s < kLogoSlots; ++s) {
        if (!m->load_logo_enable[s] || !p.ShowEnable[s]) continue;
        if (logoctrl_logo_state(m, s) != 1) {
            LOG_INF("port:%d logo[%d]...before set show command\r\n", m->pthread_index, s);
            vemo_mssleep(1000);
        }
        logo_pairs lp(logoctrl_logo_number(m, s), 1);
        lp.put(8, p.u32Opacity[s] * 2);
        lp.put(10, s + 1);
        lp.put(11, p.u32DstX[s]);
        lp.put(12, p.u32DstY[s]);
        lp.put(15, m->display_w[s]);
        lp.put(16, m->display_h[s]);
        if (p.u32LogoType[s] == kLogoTypeCrawl) {
            // A destination width of 0 takes slot 0's display width and
            // stays 0; a wider one is cut to it and kept cut.
            std::int32_t dst_w = m->display_w[0];
            if (p.u32DtW != 0) {
                dst_w = std::min(m->display_w[0], p.u32DtW);
                own(m, [&](logoctrl_params& q) { q.u32DtW = dst_w; });
            }
            lp.put(17, dst_w);
            lp.put(18, p.u32PlayMode);
            lp.put(19, p.u32Speed);
            lp.put(20, p.u32LoopCount[0]);
        }
        {
            auto lock = config_lock(m);
            logo_command(m, lp);
        }
        LOG_INF(":port  %d,D7_LOGO_CONFIG channel=%d, show, loopcount:%d", m->pthread_index,
                logoctrl_logo_number(m, s), p.u32LoopCount[0]);
        m->logo_in_use[s] = 1;
        vemo_mssleep(10);
    }
}

void logoctrl_teardown(logoctrl_obj* m) {
    vemo_mssleep(80);
    // A channel that does not come back (stopped with the module) must not
    // keep its logos for ever: after a while they are deleted anyway.
    for (int i = 0; i < kChannelWaits && !channel_running(m) && !m->head.quit.load(); ++i) vemo_mssleep(10);
    {
        auto lock = config_lock(m);
        for (int s = 0; s < kLogoSlots; ++s) m->logo_status[s] = logoctrl_logo_state(m, s);
        for (int s = 0; s < kLogoSlots; ++s)
            if ((m->logo_in_use[s] || m->load_logo_create[s]) && m->logo_status[s] > 1) {
                simple_logo_command(m, s, 2);
                vemo_mssleep(10);
            }
    }
    vemo_mssleep(80);
    for (int s = 0; s < kLogoSlots; ++s) {
        if (!(m->logo_in_use[s] || m->load_logo_create[s]) || m->logo_status[s] == 0) continue;
        // Polled without the configuration lock, so the other channels'
        // sequences go on while a logo takes its time.
        int waited = 0, st = -1;
        for (; waited < kStateWaits && !m->head.quit.load(); ++waited) {
            {
                auto lock = config_lock(m);
                st = logoctrl_logo_state(m, s);
            }
            if (st == 1) break;
            vemo_mssleep(10);
        }
        if (st != 1)
            LOG_ERR("channel:%d, logo:%d, logo_status:%d, wait 100s, can't wait logo err\r\n", m->channel, s, st);
        {
            auto lock = config_lock(m);
            simple_logo_command(m, s, 7);
        }
        LOG_WRN("&:port %d, LOG_CONFIG i=%d, delete finish, wait_count:%dms", m->pthread_index, s, waited * 10);
        vemo_mssleep(10);
        m->logo_in_use[s] = 0;
        m->load_logo_create[s] = 0;
    }
}

void* tskLogoctrl(void* h) {
    auto* m = static_cast<logoctrl_obj*>(h);
    module_head& hd = m->head;
    for (;;) {
        set_status(m, LOGO_STATE_IDLE);
        if (!r582::core::module_wait_start(&hd)) break;
        hd.start_stop_rst = 0;
        own(m, [](logoctrl_params& p) { p.settting_err = 0; });
        set_status(m, LOGO_STATE_LOADING);
        vemo_mssleep(8000);
        logoctrl_load_assets(m);
        r582::plat::road_mark("Logoctrl loaded", m->pthread_index, params_of(m).logo_info[0]);
        while (!stopping(m)) {
            hd.malloc_free_rst = 0;
            set_status(m, LOGO_STATE_WAITING);
            if (!logoctrl_wait_ready(m)) break;
            logoctrl_create_logos(m);
            while (!hd.malloc_free_rst.load() && !hd.quit.load()) {
                hd.real_time_rst = 0;
                set_status(m, LOGO_STATE_SHOWING);
                logoctrl_show_logos(m);
                wait_while_shown(m);
                vemo_mssleep(80);
                set_status(m, LOGO_STATE_SHOWING);
            }
            logoctrl_teardown(m);
            set_status(m, LOGO_STATE_WAITING);
        }
        set_status(m, LOGO_STATE_LOADING);
        if (hd.quit.load()) break;
    }
    return nullptr;
}
