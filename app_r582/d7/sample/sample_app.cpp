/*
 * Brings two chips from a closed device to running channels, then shuts them down again. test_main
 * sets the order: open and boot the chips, open the host interface, bring the FPGAs up to the
 * version in a file, write the fixed configuration, then initialise and start the system and its
 * channels. Chip structures are handled as an image: read_struct sizes and fills it, the caller
 * patches configuration words, and dx_set_struct sends back the configuration part alone. Once the
 * host interface is open with its interrupts enabled, every exit passes through the leave lambda,
 * success included.
 */
#include "app_r582/d7/sample/sample_app.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_r582/chip/dx_memory.h"
#include "app_r582/d7/boot/d7_boot.h"
#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"
#include "protocol/chip/cw_structs.h"
#include "protocol/r582_wire.h"
#include "platform/common/file_ptr.h"

namespace {

using r582::plat::log_print;

constexpr std::uint32_t kRegDriveStrength = 0xBE7300C8;
constexpr std::uint32_t kDriveStrengthBit = 0x200;

using r582::plat::file_ptr;

// One structure instance as the chip holds it, both parts.
struct image {
    // The words hold the configuration part first and the status part straight after it; cfg is
    // the byte size of the first and so the byte offset of the second. With cfg 4, sts(0) reads
    // w[1].
    std::uint32_t tag = 0, index = 0;
    std::size_t cfg = 0;
    std::vector<std::uint32_t> w;
    // Offsets are in bytes and must fall inside w, so read_struct has to size the image before a
    // field is set or read.
    void set(std::size_t off, std::uint32_t v) { w[off / 4] = v; }
    std::uint32_t sts(std::size_t off) const { return w[(cfg + off) / 4]; }
};

// Host sizes of a tag; false for a tag the size table does not know.
bool sizes_of(std::uint32_t tag, std::size_t* cfg, std::size_t* sts) {
    // On a miss neither output is touched; read_struct relies on this to keep its defaults.
    for (const cw_tag_info& t : cw_catalogue)
        if (t.id == tag) {
            *cfg = t.config_size;
            *sts = t.status_size;
            return true;
        }
    return false;
}

int read_struct(DX_HOSTIF_HANDLE host, std::uint32_t tag, std::uint32_t index, image* im) {
    std::size_t cfg = 4, sts = 4;  // a tag the table lacks gets 4 and 4, and the chip refuses it
    sizes_of(tag, &cfg, &sts);
    im->tag = tag;
    im->index = index;
    im->cfg = cfg;
    // Any earlier content is dropped, so one image can be read into repeatedly. The sizes are
    // bytes: 4 and 4 give two words.
    im->w.assign((cfg + sts) / 4, 0);
    return int(DxHostIFStructureGet(host, tag, index, int(cfg + sts), im->w.data()));
}

// Fields of one step of the sample configuration.
using fields = std::vector<std::pair<std::size_t, std::uint32_t>>;

struct sample_step {
    const char* tag;
    std::uint32_t index;
    const char* name;  // in the failure lines
    fields set;
};

// Read, patch, write, wait on every chip of the range.
int config_step(DX_HOSTIF_HANDLE* host, int first, int count, const sample_step& s) {
    for (int c = first; c < first + count; ++c) {
        image im;
        // The step's tag is a plain pointer, so its three letters and the closing zero are spelled
        // out for cw_tag.
        if (int r = read_struct(host[c], cw_tag({s.tag[0], s.tag[1], s.tag[2], 0}), s.index, &im)) {
            log_print("Error occured while querying %s.\n", s.name);
            return r;
        }
        // Fields a step does not list keep the value just read from the chip; a step with an empty
        // list, such as CDB, writes back what it read.
        for (const auto& [off, v] : s.set) im.set(off, v);
        // Only the first cfg bytes go out, never the status words. A failure ends the step at
        // once, and chips handled before it keep their new values.
        if (dxErrCode r = dx_set_struct(host, c, 1, int(im.cfg), im.w.data())) {
            log_print("Error occured while setting %s.\n", s.name);
            return int(r);
        }
    }
    return 0;
}

// A channel of two audios: input channel 0 with video 0x100, audio 0x101
// and 0x102, encoded by output channel 0 on PIDs 0x200 onward.
std::vector<sample_step> sample_configuration() {
    using namespace std;
    // Four entries: i = 0 to 3 gives instances 0, 1, 0, 1, audio types 1, 1, 5, 5 and decoder
    // marks 1, 1, 0, 0. That is one decoder and one encoder for each of the two audios. The
    // applied count of 4 must match the loop.
    auto mal = [] {
        fields f = {{cw_mal::c_appliedNum, 4}};
        for (std::uint32_t i = 0; i < 4; ++i) {
            std::size_t e = cw_mal::c_allocInfo + cw_mal::kEntrySize * i;
            f.push_back({e + cw_mal::e_instanceID, i % 2});
            f.push_back({e + cw_mal::e_audioType, i < 2 ? 1u : 5u});  // MPEG decoders, AAC-LC encoders
            f.push_back({e + cw_mal::e_numCh, 2});
            f.push_back({e + cw_mal::e_isDec, i < 2 ? 1u : 0u});
        }
        return f;
    };
    auto scaler = [](std::uint32_t w, std::uint32_t h) {
        return fields{{cw_vpp::c_u32Width, w}, {cw_vpp::c_u32Height, h}, {cw_vpp::c_u32FrameRate, 3},
                      {cw_vpp::c_u32AFDApplyMode, 1}};
    };
    // Both audio encoders share these settings and differ in PID alone.
    auto aen = [](std::uint32_t pid) {
        return fields{{cw_aen::c_u32PID, pid}, {cw_aen::c_u32EncoderType, 5}, {cw_aen::c_u32BitRate, 7},
                      {cw_aen::c_u32AlignedPES, 1}, {cw_aen::c_u32FramesPerPES, 1}};
    };
    auto app = [] {
        return fields{{cw_app::c_u32SampleRate, 3},           {cw_app::c_u32VolumeAdjust, 1},
                      {cw_app::c_u32VolumeAdjustMantissa, 0x40000000}, {cw_app::c_u32VolumeAdjustExponent, 127},
                      {cw_app::c_u32ChannelConfig, 1}};
    };
    // ConfigStruct applies the steps in list order. The index picks the instance of a structure,
    // so the second audio has its own DIN, ADC, AEN and APP step. Inside ICH and OCH the per-audio
    // fields are arrays of words, which is why the second audio sits at the field's offset plus 4.
    return {
        // The cadence database goes by its tag in the size table, CDB.
        {"CDB", 0, "CDB", {}},
        {"MAL", 0, "MAL", mal()},
        {"SYS", 0, "SYS", {{cw_sys::c_u32SystemConfigA, 7}, {cw_sys::c_u32SystemConfigB, 7}}},
        {"ICH", 0, "ICH", {{cw_ich::c_u32NumAudio, 2}, {cw_ich::c_u32Audio, 0}, {cw_ich::c_u32AudioEnable, 1},
                           {cw_ich::c_u32Audio + 4, 1}, {cw_ich::c_u32AudioEnable + 4, 1}}},
        {"OCH", 0, "OCH", {{cw_och::c_u32SrcChannel, 0}, {cw_och::c_u32StartTimeLow, 0xFFFFFFFF},
                           {cw_och::c_u32StartTimeHigh, 0xFFFFFFFF}, {cw_och::c_u32NumAudio, 2},
                           {cw_och::c_u32Audio, 0}, {cw_och::c_u32AudioEnable, 1}, {cw_och::c_u32AudioSrc, 0},
                           {cw_och::c_u32Audio + 4, 1}, {cw_och::c_u32AudioEnable + 4, 1},
                           {cw_och::c_u32AudioSrc + 4, 1}, {cw_och::c_u32ETEdelay, 4500}}},
        {"DIN", 0, "DIN", {{cw_din::c_u32PID, 0x100}, {cw_din::c_u32StreamEncoding, 1}}},
        {"DIN", 1, "DIN 2", {{cw_din::c_u32PID, 0x101}, {cw_din::c_u32StreamEncoding, 1},
                             {cw_din::c_u32AudioChannelNumber, 2}}},
        {"PSI", 0, "PSI", {{cw_psi::c_u32PCRPID, 0x100}}},
        {"ADC", 0, "ADC", {{cw_adc::c_u32ChannelConfig, 1}}},
        {"ADC", 1, "ADC 2", {{cw_adc::c_u32ChannelConfig, 1}}},
        {"VPP", 0, "VPP", scaler(720, 576)},
        {"VSC", 0, "VSC", scaler(352, 288)},
        {"VEN", 0, "VEN", {{cw_ven::c_u32PID, 0x200}, {cw_ven::c_u32CodingMode, 3}, {cw_ven::c_u32BitRate, 4000000},
                           {cw_ven::c_u32DynamicMaxM, 3}, {cw_ven::c_u32DynamicMinM, 1}, {cw_ven::c_u32GopSize, 12},
                           {cw_ven::c_u32IDRFrequency, 1}, {cw_ven::c_u32Profile, 4}, {cw_ven::c_u32FadeDetect, 1}}},
        {"TPG", 0, "TPG", {{cw_tpg::c_u32PCRPID, 0x201}, {cw_tpg::c_u32PMTPID, 0x205}, {cw_tpg::c_u32PCRInterval, 30}}},
        {"AEN", 0, "AEN", aen(0x202)},
        {"AEN", 1, "AEN 2", aen(0x203)},
        {"APP", 0, "APP", app()},
        {"APP", 1, "APP 2", app()},
        {"TMX", 0, "TMX", {{cw_tmx::c_u32BitRate, 70000000}}},
        {"PEI", 0, "PEI", {}},
        {"PEP", 0, "PEP", {}},
    };
}

constexpr std::size_t kVersionLineMax = 255;  // characters of a version line, its end not counted
constexpr int kVersionDigitsMax = 8;          // hex digits of a 32-bit version

// The cast matters: isxdigit is undefined for a negative value, which a plain char above 0x7F can
// be.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The version on line `which` (0 first) of the version file: the hex number
// after its "0x". False, with a message, when the file has no such line, the
// line is longer than a version line may be, or it holds no version that
// fits 32 bits.
bool local_version(const std::string& path, int which, std::uint32_t* version) {
    file_ptr f(std::fopen(r582::plat::host_path(path).c_str(), "r"));
    if (!f) {
        log_print("\n Can't open file %s! \n", path.c_str());
        return false;
    }
    std::string line;
    bool got = false;
    // Reads lines from the start until the wanted one is in the buffer. `got` tells an empty line
    // from the end of the file: a lone newline sets it, and so does a last line without a newline,
    // while end of file at once leaves it false.
    for (int i = 0; i <= which; ++i) {
        line.clear();
        got = false;
        for (int ch; (ch = std::fgetc(f.get())) != EOF;) {
            got = true;
            if (ch == '\n') break;
            line.push_back(char(ch));
        }
        if (!got) break;
    }
    const int number = which + 1;
    if (!got) {
        log_print("\n FPGA version file %s has no line %d! \n", path.c_str(), number);
        return false;
    }
    // A file with CR LF line ends leaves a CR here; it is removed before the length is checked, so
    // 255 characters pass and 256 do not.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kVersionLineMax) {
        log_print("\n FPGA version file %s: line %d is longer than %d characters! \n", path.c_str(), number,
                  int(kVersionLineMax));
        return false;
    }
    // The upper-case prefix is tried only when the line has no lower-case one. The first match
    // counts, whatever text stands before it: "ver=0x1A;" gives position 4 and two digits.
    std::size_t at = line.find("0x");
    if (at == std::string::npos) at = line.find("0X");
    std::size_t digits = 0;
    while (at != std::string::npos && at + 2 + digits < line.size() && is_hex(line[at + 2 + digits])) ++digits;
    // A missing prefix also ends here, since it leaves the digit count at 0. Nine digits must be
    // refused because HexStr_to_int would silently shift the first one out: 0x123456789 would
    // become 0x23456789.
    if (digits == 0 || digits > std::size_t(kVersionDigitsMax)) {
        log_print("\n FPGA version file %s: line %d holds no version of 1 to %d hex digits! \n", path.c_str(),
                  number, kVersionDigitsMax);
        return false;
    }
    *version = HexStr_to_int(line.c_str() + at);
    return true;
}

// Both lines hold a version before either FPGA is programmed: a file cut
// short would otherwise leave the input FPGAs updated and the output ones not.
bool version_file_whole() {
    // The value is thrown away; downloadFPGA reads its own line again when it runs.
    std::uint32_t v = 0;
    return local_version(kFpgaVersionFile, 0, &v) && local_version(kFpgaVersionFile, 1, &v);
}

const char* result_text(std::uint32_t r) {
    switch (r) {
    case cw_fud::kResultSuccess: return "\n FPGA program success! ";
    case cw_fud::kResultFailed: return "\n FPGA program failed! ";
    case cw_fud::kResultInvalid: return "\n FPGA bit stream invalid! ";
    case cw_fud::kResultNeedEco: return "\n Need eco possible ";
    default: return "\n Unknow error! ";
    }
}

// The read replaces the whole image, so configuration words patched earlier survive only if the
// chip reports them back. A failure gives -1, whereas set_fud passes on the library's code.
int query_fud(DX_HOSTIF_HANDLE* host, int c, image* fud) {
    if (read_struct(host[c], cw_tag("FUD"), 0, fud) != 0) {
        log_print("Error occured while querying FUD structure.\n");
        return -1;
    }
    return 0;
}

int set_fud(DX_HOSTIF_HANDLE* host, int c, image& fud) {
    if (dxErrCode r = dx_set_struct(host, c, 1, int(fud.cfg), fud.w.data())) {
        log_print("Error occured while setting FUD.\n");
        return int(r);
    }
    return 0;
}

// Sends the bit file in chunks of 4096 bytes, every word byte-reversed.
int program_fpga(DX_HOSTIF_HANDLE* host, int c, int which, image& fud) {
    // `which` indexes a table of two, so it must be 0 or 1.
    const char* path = kFpgaBitFile[which];
    file_ptr f(std::fopen(r582::plat::host_path(path).c_str(), "rb"));
    if (!f) {
        log_print("\n Error while opening FPGA file! \n");
        return -1;
    }
    // The size is measured up front because each chunk's command carries the total length of the
    // file.
    std::fseek(f.get(), 0, SEEK_END);
    long total = std::ftell(f.get());
    std::fseek(f.get(), 0, SEEK_SET);
    // Covers both an empty file and a failed ftell, which returns -1, before anything is sent to
    // the chip.
    if (total <= 0) {
        log_print("\n Error while opening FPGA file! \n");
        return -1;
    }
    log_print("\n programming FPGA ... \n");
    std::uint8_t chunk[cw_fud::kChunkBytes];
    for (long sent = 0; sent < total;) {
        std::size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
        // No data although bytes are still due means a read error or a file that shrank; without
        // this exit the loop would never end.
        if (n == 0) {
            log_print("\n Error while opening FPGA file! \n");
            return -1;
        }
        // A short last chunk is padded with zeros, or it would carry the tail of the chunk before
        // it. A file of 10000 bytes goes as 4096, 4096 and 1808 bytes, the last followed by 2288
        // zeros.
        std::memset(chunk + n, 0, sizeof chunk - n);
        fud.set(cw_fud::c_u32Command, which == 0 ? cw_fud::kProgramInput : cw_fud::kProgramOutput);
        fud.set(cw_fud::c_u32FileSize, std::uint32_t(total));
        // The count of real bytes goes along with the chunk, so the padding is not counted as
        // data.
        fud.set(cw_fud::c_u32ChunkSize, std::uint32_t(n));
        for (std::size_t k = 0; k < cw_fud::kChunkBytes; k += 4)
            fud.set(cw_fud::c_u32Data + k, r582::load_u32(chunk + k, r582::WordOrder::little));
        if (int r = set_fud(host, c, fud)) return r;
        sent += long(n);
    }
    // Status is read once, after the last chunk. The result word is only logged: a return of 0
    // means that the file was sent and the status read, not that the FPGA accepted it.
    if (query_fud(host, c, &fud)) return -1;
    log_print("%s\n", result_text(fud.sts(cw_fud::s_u32Result)));
    return 0;
}

// Drive strength of the chip's pads: one bit more.
void drive_strength(DX_HANDLE dx) {
    // Read, change and write back, so the register's other bits are kept: 0x11 becomes 0x211. The
    // last read logs what the register holds after the write.
    std::uint32_t w = 0;
    DxRead(dx, kRegDriveStrength, 4, &w);
    log_print("Drive Strength: 0x%X\n", w);
    w |= kDriveStrengthBit;
    DxWrite(dx, kRegDriveStrength, 4, &w);
    DxRead(dx, kRegDriveStrength, 4, &w);
    log_print("Drive Strength: 0x%X\n", w);
}

// A channel command; false when it failed.
bool channel(DX_HOSTIF_HANDLE* host, int ch, bool input, int command, const char* fail) {
    // The command goes to both chips at once, and the flag after the channel number is 1 for an
    // input and 0 for an output.
    if (dx_execute_codec_command(host, 0, kSampleChips, ch, input ? 1 : 0, command) == DX_SUCCESS) return true;
    log_print("%s\n", fail);
    return false;
}

}  // namespace

void usage() { log_print("\n usage: \n"); }

std::uint32_t HexStr_to_int(const char* text) {
    // The first two characters are skipped without being looked at, so a shorter text has no
    // digits and gives 0, as does null.
    if (!text || std::strlen(text) < 2) return 0;
    std::uint32_t v = 0;
    // Digits up to the first that is none: with or without a line end.
    for (const char* p = text + 2; *p; ++p) {
        char c = *p;
        // The value -1 marks a character that is no hex digit and ends the number.
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) break;
        // Each digit moves the value up four bits: "0x1F" gives 1, then 16 + 15 = 31. Beyond eight
        // digits the leading ones fall off the top.
        v = v << 4 | std::uint32_t(d);
    }
    return v;
}

int downloadFPGA(DX_HOSTIF_HANDLE* host, int first, int count, int which) {
    std::uint32_t local = 0;
    // The file is read once, before any chip is touched, and the same version is compared with
    // each chip's.
    if (!local_version(kFpgaVersionFile, which, &local)) return -1;
    log_print("\n local FPGA file version = 0x%x \n", local);
    for (int c = first; c < first + count; ++c) {
        image i2c;
        if (read_struct(host[c], cw_tag("I2C"), 0, &i2c) != 0) {
            log_print("Error occured while querying I2C structure.\n");
            return -1;
        }
        i2c.set(cw_i2c::c_u32Enable, 1);
        if (dxErrCode r = dx_set_struct(host, c, 1, int(i2c.cfg), i2c.w.data())) {
            log_print("Error occured while setting I2C.\n");
            return int(r);
        }
        image fud;
        if (query_fud(host, c, &fud)) return -1;
        // Asking for the version takes a full round: read the structure, write it back with the
        // query command, then read it again for the status word holding the answer.
        fud.set(cw_fud::c_u32Command, which == 0 ? cw_fud::kQueryInput : cw_fud::kQueryOutput);
        if (int r = set_fud(host, c, fud)) return r;
        if (query_fud(host, c, &fud)) return -1;
        // An equal version counts as current: with 0x12 in the file, a chip at 0x12 is skipped and
        // one at 0x11 is programmed. Skipping moves on to the next chip and does not end the
        // function.
        if (fud.sts(cw_fud::s_u32Version) >= local) {
            log_print("Don't need to update FPGA.\n");
            continue;
        }
        if (int r = program_fpga(host, c, which, fud)) return r;
    }
    return 0;
}

int ConfigStruct(DX_HOSTIF_HANDLE* host, int first, int count) {
    // Each step is finished on the whole range of chips before the next step begins, and the first
    // failure leaves the remaining steps unwritten.
    for (const sample_step& s : sample_configuration())
        if (int r = config_step(host, first, count, s)) return r;
    for (int c = first; c < first + count; ++c) {
        DX_HANDLE dx = nullptr;
        // The check works on the device handle, so that is fetched from the host interface handle
        // first. It runs after the whole configuration has been written.
        if (dxErrCode r = DxHostIFGetDXHandle(host[c], &dx)) return int(r);
        if (int r = vemo_d7_parameter_check(dx, c)) return r;
    }
    return 0;
}

int test_main(int, char**) {
    // The handles start as null so that close_all can tell the opened chips from the others.
    DX_HANDLE dx[kSampleChips] = {};
    DX_HOSTIF_HANDLE host[VEMO_D7_CHIPS] = {};
    auto close_all = [&] {
        for (DX_HANDLE& h : dx)
            if (h) DxClose(&h);
    };
    // A failed open is only logged; the result of d7_initialize decides whether the run goes on.
    for (int c = 0; c < kSampleChips; ++c)
        if (DxOpen(c, &dx[c]) != DX_SUCCESS) log_print("\n <<<<< Unable to open device for chip %d >>>>>\n", c);
    if (d7_initialize(dx, 0, kSampleChips) != 0) {
        log_print("Error occured while initializing the chips! \n");
        close_all();
        return -1;
    }
    // Interrupts are enabled only if the host interface opened, as the second call is skipped when
    // the first fails.
    if (dx_open_hostif(dx, 0, kSampleChips, 0, host) != DX_SUCCESS ||
        dx_enableInterrupt(host, 0, kSampleChips) != DX_SUCCESS) {
        log_print("Error occured while opening the host interface\n");
        close_all();
        return -1;
    }
    // Undoes the setup in reverse: interrupts off, host interface closed, devices closed. It hands
    // the given code back so that callers can return it directly.
    auto leave = [&](int rc) {
        dx_disableInterrupt(host, 0, kSampleChips);
        dx_close_hostif(host, 0, kSampleChips);
        close_all();
        return rc;
    };
    r582::plat::sleep_ms(1000);
    if (!version_file_whole()) return leave(-1);
    // The input FPGAs of both chips are done before any output FPGA.
    for (int which : {0, 1})
        if (int r = downloadFPGA(host, 0, kSampleChips, which)) return leave(r);
    log_print("FPGA download complete\n");
    for (DX_HANDLE h : dx) drive_strength(h);
    if (int r = ConfigStruct(host, 0, kSampleChips)) return leave(r);
    r582::plat::sleep_ms(2000);

    // The system must be initialised and started before the channel commands below are sent.
    if (dx_execute_sys_command(host, 0, kSampleChips, 0, CW_COMMAND_INITIALIZE) != DX_SUCCESS) {
        log_print("Chip INIT command failed\n");
        return leave(-1);
    }
    if (dx_execute_sys_command(host, 0, kSampleChips, 0, CW_COMMAND_START) != DX_SUCCESS) {
        log_print("CHIP start command failed\n");
        return leave(-1);
    }
    r582::plat::sleep_ms(1000);
    for (int ich : {0, 6}) {
        std::string fail = "InputChannel " + std::to_string(ich) + " INIT command failed";
        if (!channel(host, ich, true, CW_COMMAND_INITIALIZE, fail.c_str())) return leave(-1);
    }
    // All outputs are initialised in one pass and started in a second one, so none runs while
    // another is still being initialised.
    const int outs[] = {0, 1, 9, 4, 5, 12, 13};
    for (int och : outs) {
        std::string fail = "OutputChannel " + std::to_string(och) + " INIT command failed";
        if (!channel(host, och, false, CW_COMMAND_INITIALIZE, fail.c_str())) return leave(-1);
    }
    for (int och : outs) {
        std::string fail = "OutputChannel " + std::to_string(och) + " START command failed";
        // Outputs 4, 5, 12 and 13 are extras: a failed start is only told.
        bool extra = och == 4 || och == 5 || och == 12 || och == 13;
        if (!channel(host, och, false, CW_COMMAND_START, fail.c_str()) && !extra) return leave(-1);
    }
    r582::plat::sleep_ms(1000);
    // Inputs start last, after a pause, so the outputs are already running when data begins to
    // arrive. A refused start is logged by channel and does not end the run.
    for (int ich : {0, 6}) {
        std::string fail = "InputChannel " + std::to_string(ich) + " START command failed";
        channel(host, ich, true, CW_COMMAND_START, fail.c_str());
    }
    log_print("\n\n\n <<<<<< SYSTEM IS UP >>>>>>\n\n");
    r582::plat::sleep_ms(3000);
    // The channels run for the three seconds above, then the normal teardown closes both chips.
    return leave(0);
}
