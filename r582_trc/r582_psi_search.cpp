/*
 * Prepares the answer to a PSI request as whole 188-byte packets and hands them out one per read.
 * R582PsiSearch picks a builder by PID, fills the port's buffer and sets the packet count and read
 * position; R582ReadPsi goes by those and by the first packet in the buffer, not by the PID or
 * table in its own request. A search therefore has to come before the reads, and a new one
 * replaces the answer and restarts it. Both hold the slot's set lock while they touch this state.
 */
#include "r582_trc/r582_psi_search.h"

#include <algorithm>
#include <cstring>

#include "r582_trc/r582_card.h"
#include "r582_trc/r582_fields.h"

R582SearchPsiRec R582SearchPSI[MAX_BOARD_NUM][R582_PORT_NUM];
R582SearchPsiRec* pSearchCmd = nullptr;
std::uint8_t R582_SDT_SECTION_PKT[MAX_BOARD_NUM][R582_PORT_NUM][R582_PSI_BUF_SIZE];

namespace {

constexpr std::uint16_t kSdtPid = 0x11;
constexpr std::uint8_t kSdtTable = 0x42;
constexpr std::uint16_t kOriginalNetworkId = 0x1234;

// Per port: packets of the prepared answer and the next one a read copies.
// Both change only under the slot's set semaphore.
int g_answer_pkts[MAX_BOARD_NUM][R582_PORT_NUM];
int g_send_cnt[MAX_BOARD_NUM][R582_PORT_NUM];

using r582::trc::put16;

// A PMT of programme k (1 to 5) exists only on a multi-screen port whose
// mode gives it a rendition (mode 0 gives two).
bool rendition_served(const R582CardObj* obj, int port, int k) {
    if (obj->port_mode[port] != 2) return false;
    std::uint32_t mode = obj->card_block->params.port_param[port].MultiScreenParams.multi_screen_mode;
    // Programme 1 passes in every screen mode and a higher k needs mode >= k: mode 3 serves 1 to
    // 3, not 4 or 5.
    return k == 1 || mode + 1 >= std::uint32_t(k) + 1;
}

// The rendition programme (1 to 5) whose PMT has this PID, else 0.
int rendition_of(const r582_psi_info_t& info, std::uint16_t pid) {
    for (int k = 1; k <= 5; ++k)
        if (info.program[k].program_map_PID == pid) return k;
    return 0;
}

bool pmt_pid_of(const r582_psi_info_t& info, std::uint16_t pid) {
    for (int k = 0; k < 6; ++k)
        if (info.program[k].program_map_PID == pid) return true;
    return false;
}

}  // namespace

int r582_make_sdt_section(const r582_psi_info_t* info, int slot, int port) {
    std::uint8_t* s = R582_SDT_SECTION_PKT[slot][port];
    std::memset(s, 0, R582_PSI_BUF_SIZE);
    s[0] = kSdtTable;
    // The same transport stream as the PAT, or a reader pairing the two refuses the SDT.
    put16(s + 3, info->transport_stream_id);
    s[5] = 0xC1;
    s[6] = 0;
    s[7] = 0;
    put16(s + 8, kOriginalNetworkId);
    s[10] = 0xFF;
    int at = 11;
    int count = std::min<int>(info->program_count, 10);
    for (int i = 0; i < count; ++i) {
        const r582_psi_program_t& pr = info->program[i];
        int pl = std::min<int>(pr.server_provider_length, R582_SDT_NAME_MAX);
        int nl = std::min<int>(pr.server_name_length, R582_SDT_NAME_MAX);
        // Descriptor bytes: tag, length, service type and the two name lengths, plus the names.
        // Lengths 3 and 4 give 12 here and 10 in the descriptor's own length byte, which leaves
        // out tag and length.
        int loop = pl + nl + 5;
        // The entry header takes 5 bytes and the CRC needs 4 behind the last entry. The first
        // service that does not fit ends the list, even if a later one is shorter.
        if (at + 5 + loop + 4 > R582_SDT_SECTION_MAX) {
            bbPrintf("R582 slot:%d, port:%d, sdt full, service %d left out\r\n", slot, port, unsigned(pr.program_number));
            break;
        }
        put16(s + at, pr.program_number);
        s[at + 2] = 0;
        put16(s + at + 3, unsigned(loop) & 0x0FFF);
        std::uint8_t* d = s + at + 5;
        d[0] = 0x48;
        d[1] = std::uint8_t(pl + nl + 3);
        d[2] = 1;
        d[3] = std::uint8_t(pl);
        std::memcpy(d + 4, pr.server_provider, std::size_t(pl));
        d[4 + pl] = std::uint8_t(nl);
        std::memcpy(d + 5 + pl, pr.server_name, std::size_t(nl));
        at += 5 + loop;
    }
    // Counts what follows the three leading bytes, CRC included, and goes in before the CRC is
    // taken, which covers it. With no services at is 11, the field 12 and the whole section 15
    // bytes.
    int section_length = at - 3 + 4;
    s[1] = std::uint8_t(0xB0 | (section_length >> 8 & 0x0F));
    s[2] = std::uint8_t(section_length);
    std::uint32_t crc = CalculateCRC(s, at);
    for (int i = 0; i < 4; ++i) s[at + i] = std::uint8_t(crc >> (24 - 8 * i));
    return section_length + 3;
}

int r582_make_ts(std::uint8_t* buf, const r582_psi_info_t* info, int slot, int port) {
    if (!buf) {
        bbPrintf("make_ts *data is null\n");
        return 0;
    }
    if (!info) {
        bbPrintf("make_ts *p_tsInfo is null\n");
        return 0;
    }
    int len = r582_make_sdt_section(info, slot, port);
    const std::uint8_t* sec = R582_SDT_SECTION_PKT[slot][port];
    int n = 0, at = 0;
    while (at < len && n < R582_PSI_MAX_PKTS) {
        std::uint8_t* p = buf + 188 * n;
        std::memset(p, 0xFF, 188);
        int o = 4;
        p[0] = 0x47;
        p[2] = kSdtPid;
        if (n == 0) {
            p[1] = 0x40;
            p[3] = 0x10;
            p[o++] = 0;  // pointer field
        } else {
            p[1] = 0x00;
            p[3] = std::uint8_t(0x10 | (n & 0x0F));
        }
        // The first packet carries 183 bytes behind header and pointer field, later ones 184: a
        // section of 200 bytes splits into 183 and 17, and the rest of the second packet stays
        // stuffing.
        int take = std::min(len - at, 188 - o);
        std::memcpy(p + o, sec + at, std::size_t(take));
        at += take;
        ++n;
    }
    bbPrintf("port:%d TScnt:%d\r\n", port, n);
    return n;
}

int R582PsiSearch(R582PsiSchInfo* info) {
    R582_ASSERT(info && info->slot < std::uint32_t(MAX_BOARD_NUM), "slotNo < MAX_BOARD_NUM");
    R582_ASSERT(info->port < std::uint32_t(R582_PORT_NUM), "port < R582_OUT_PORT_NUM");
    int slot = int(info->slot), port = int(info->port);
    R582CardObj* obj = GetR582CardObj(slot);
    if (!obj || !obj->card_block || !obj->port_buf[port]) return -1;
    std::uint16_t pid = std::uint16_t(info->pid & 0x1FFF);
    std::uint8_t table = std::uint8_t(info->table_id);

    R582SetLock lk{std::uint32_t(slot)};
    R582SearchPSI[slot][port] = {pid, table};
    pSearchCmd = &R582SearchPSI[slot][port];
    std::uint8_t* buf = obj->port_buf[port];
    const r582_psi_info_t& psi = obj->card_block->psiInfo[port];
    // Nothing prepared leaves stuffing, so a read never hands out the
    // answer of an earlier request.
    std::memset(buf, 0xFF, R582_PSI_BUF_SIZE);
    int n = 0;
    // PAT and PMT go by PID alone; only the SDT also needs its table id. Programme 0 is tested
    // before the renditions, so it wins a shared PID. An unknown PID or an unserved rendition
    // leaves n at 0, and the call still returns 0.
    if (pid == 0) {
        n = make_pat(buf, &psi, 0);
    } else if (pid == psi.program[0].program_map_PID) {
        n = make_pmt(buf, &psi, 0);
    } else if (int k = rendition_of(psi, pid); k > 0) {
        if (rendition_served(obj, port, k)) n = make_pmt(buf, &psi, k);
    } else if (pid == kSdtPid && table == kSdtTable) {
        n = r582_make_ts(buf, &psi, slot, port);
    }
    g_answer_pkts[slot][port] = std::clamp(n, 0, R582_PSI_MAX_PKTS);
    g_send_cnt[slot][port] = 0;
    return 0;
}

int R582ReadPsi(R582PsiSchInfo* info, std::uint8_t* out) {
    R582_ASSERT(info && info->slot < std::uint32_t(MAX_BOARD_NUM), "slotNo < MAX_BOARD_NUM");
    R582_ASSERT(info->port < std::uint32_t(R582_PORT_NUM), "port < R582_OUT_PORT_NUM");
    int slot = int(info->slot), port = int(info->port);
    R582CardObj* obj = GetR582CardObj(slot);
    if (!out || !obj || !obj->card_block || !obj->port_buf[port]) return 4;

    R582SetLock lk{std::uint32_t(slot)};
    const std::uint8_t* buf = obj->port_buf[port];
    std::uint16_t pid = std::uint16_t((buf[1] & 0x1F) << 8 | buf[2]);
    std::uint8_t table = buf[5];
    bool sdt = pid == kSdtPid && table == kSdtTable;
    int count = g_answer_pkts[slot][port];
    // A zero count has to be refused before the modulo below. A PMT is also refused once its PID
    // has left the port's description since the search.
    if (count == 0 || !(pid == 0 || pmt_pid_of(obj->card_block->psiInfo[port], pid) || sdt)) return 4;
    // Reads past the last packet start the answer again, as a carousel.
    int k = g_send_cnt[slot][port] % count;
    // At most count is stored, so the position cannot overflow; three packets give k as 0, 1, 2,
    // 0.
    g_send_cnt[slot][port] = k + 1;
    if (sdt) bbPrintf("R582_readPsi:port:%d, pSearchPsiDataSendCnt:%d\r\n", port, k);
    std::memcpy(out, buf + 188 * k, 188);
    return 0;
}

int r582_psi_answer_packets(int slot, int port) {
    // Out-of-range numbers are answered with 0 before the lock or the arrays use them.
    if (slot < 0 || slot >= MAX_BOARD_NUM || port < 0 || port >= R582_PORT_NUM) return 0;
    R582SetLock lk{std::uint32_t(slot)};
    return g_answer_pkts[slot][port];
}
