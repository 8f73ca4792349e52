// Transport stream packet headers and the PAT, PMT and SDT of one input.
// Plain functions without state; a section is parsed only when it lies
// wholly in the payload of one packet.
#pragma once

#include <cstdint>

struct TsPkt {
    const std::uint8_t* buf;  // 188 bytes from the sync byte; set by the caller
    std::uint8_t sync_byte;
    std::uint8_t transport_error_indicator;
    std::uint8_t payload_unit_start_indicator;
    std::uint8_t transport_priority;
    std::uint8_t transport_scrambling_control;
    std::uint8_t adaptation_field_control;
    std::uint8_t continuity_counter;
    std::uint16_t PID;
    std::uint8_t adaptation_field_length;
    const std::uint8_t* adaptation_field;
    std::uint8_t PCR_flag;
    std::uint64_t pcrbase;
    std::uint32_t pcrext;
    const std::uint8_t* payload;  // behind the pointer field for sections
    std::uint8_t payload_len;
};

struct M2VInfo {
    std::int32_t width, height, aspect_ratio, frame_rate_code, bitrate;
};
struct M2AInfo {
    std::int32_t layer, bitrate, samplerate, mode;
};
struct DDInfo {  // AC-3 bit stream information
    std::int32_t bitrate, samplerate, channels, fscod, frmsizecod, bsid, bsmod, acmod;
    std::int32_t cmixlev, surmixlev, dsurmod, lfeon, dialnorm, compre, compr, addbsi;
};
struct M2AACInfo {
    std::int32_t layer, bitrate, samplerate, profile, channels;
};

struct EsInfo {
    std::uint8_t status;
    std::uint8_t stream_type;
    std::uint8_t scrambling;
    std::uint8_t stream_id;
    std::uint16_t pid;
    std::uint16_t descriptor_len;
    // Copy of the ES descriptor loop from malloc(), owned by this entry:
    // whoever clears or discards the entry frees it with free().
    std::uint8_t* descriptor;
    union {
        M2VInfo m2v;
        M2AInfo m2a;
        DDInfo dd;
        M2AACInfo aac;
    } info;
};

constexpr int TS_MAX_PROG = 32;
constexpr int TS_MAX_ES = 12;
constexpr int TS_NAME_MAX = 32;

struct ProgInfo {
    int status;  // 1 once its PMT was parsed
    std::uint16_t program_number;
    std::uint16_t pmtpid;
    std::uint16_t pcrpid;
    std::uint16_t program_info_length;
    std::uint8_t* descriptor;
    std::uint16_t esCount;
    EsInfo esList[TS_MAX_ES];
    std::uint8_t type;
    std::uint8_t prvd_name_len;
    std::uint8_t svc_name_len;
    // Up to 32 name bytes; the extra byte keeps a terminating zero even
    // for names of full length. Use the lengths, not the terminator.
    char prvd_name[TS_NAME_MAX + 1];
    char svc_name[TS_NAME_MAX + 1];
};

// status bits
constexpr int TS_PAT_DONE = 1 << 0;
constexpr int TS_PMT_DONE = 1 << 1;
constexpr int TS_SDT_DONE = 1 << 2;

struct TsInfo {
    int status;
    std::uint16_t tsid;
    std::uint16_t netid;
    std::uint16_t netpid;
    std::uint8_t last_section_number;
    std::uint16_t section_number_flag;
    std::uint16_t progCount;
    ProgInfo progList[TS_MAX_PROG];
};

// MPEG-2 section CRC-32 of [first, last).
std::uint32_t avcLib_CalculateCRC(const std::uint8_t* first, const std::uint8_t* last);

std::uint16_t tsGetPid(const std::uint8_t* buf);
void tsParseBase(TsPkt* tsPkt, int psiFlag);

// -1 rejected, 0 accepted or ignored and not complete, 1 PAT complete.
int tsParsePatDetail(TsInfo* psi, const std::uint8_t* buf, int bufLen);
// -1 rejected, 0 other programme, not current or truncated, 1 parsed.
int tsParsePmtDetail(ProgInfo* prog, const std::uint8_t* buf, int bufLen);
// -1 rejected, -2 CRC failure, 0 not current, 1 parsed.
int tsParseSdtDetail(TsInfo* tsInfo, const std::uint8_t* buf, int bufLen);

// Packet steps; each returns the new status of tsInfo.
int tsParsePATFunction(TsInfo* tsInfo, TsPkt* tsPkt);
int tsParsePMTFunction(TsInfo* tsInfo, TsPkt* tsPkt);
int tsParseSDTFunction(TsInfo* tsInfo, TsPkt* tsPkt);

// 1 when the ES descriptor loop marks AC-3 audio for this stream type.
int ac3DescrptorTag(const std::uint8_t* descriptor, int stream_type, int es_info_len);
// Known tags packed one per byte from bit 0; a subtitling descriptor gives
// its tag and language code instead.
std::uint32_t DescrptorTag(const std::uint8_t* descriptor, int es_info_len);
