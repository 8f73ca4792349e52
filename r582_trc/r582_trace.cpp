#include "r582_trc/r582_trace.h"

#include <atomic>
#include <cstring>
#include <new>

#include "platform/chassis/chassis_fw.h"
#include "r582_trc/r582_card.h"
#include "r582_trc/r582_fpga.h"

namespace {

constexpr int kIdleWait = 2, kOverIdleWait = 1, kOffWait = 20;

std::atomic<bool> g_quit[MAX_BOARD_NUM];
std::atomic<std::uint32_t> g_cap{R582_TRACE_FILE_CAP};

// Waits `ticks`, in steps, so a stop request ends the wait early.
bool delay(int slot, int ticks) {
    while (ticks > 0) {
        if (g_quit[slot]) return false;
        int step = ticks < 10 ? ticks : 10;
        taskDelay(step);
        ticks -= step;
    }
    return !g_quit[slot];
}

bool open_file(r582_trace_ctx& c) {
    c.file = fwFileOpen(c.path, "ab+");
    if (!c.file) return false;
    std::fseek(c.file, 0, SEEK_END);
    long at = std::ftell(c.file);
    c.file_bytes = at > 0 ? std::uint64_t(at) : 0;
    return true;
}

// The file gives way to a fresh one; the one before it is dropped.
void rotate(r582_trace_ctx& c) {
    if (c.file) std::fclose(c.file);
    c.file = nullptr;
    if (fwFileRename(c.path, c.old_path) != 0) bbPrintf("R582 card %d trace log not rotated\n", c.slot + 1);
    if (!open_file(c)) bbPrintf("R582 card %d trace log failed!!!!!\n", c.slot + 1);
}

void flush_buffer(r582_trace_ctx& c) {
    r582_trace_write(c, c.buf, c.len);
    c.len = 0;
}

// Card information block (little-endian, as the controller reads it).
constexpr int kTypeAt = 2;
constexpr int kTextAt[] = {4, 36, 68, 100};
constexpr int kTextLen = 32, kTailAt = 132;

}  // namespace

void r582_set_trace_cap(std::uint32_t bytes) { g_cap = bytes ? bytes : R582_TRACE_FILE_CAP; }

bool r582_trace_open(r582_trace_ctx& c, int slot) {
    c = {};
    c.slot = slot;
    c.obj = GetR582CardObj(slot);
    std::snprintf(c.path, sizeof c.path, "/yaffs/root/r582_card_trace_slot%d_log.txt", slot + 1);
    std::snprintf(c.old_path, sizeof c.old_path, "%s.old", c.path);
    if (!c.obj || !open_file(c)) {
        bbPrintf("R582 card %d trace log failed!!!!!\n", slot + 1);
        return false;
    }
    c.buf = new (std::nothrow) std::uint8_t[R582_TRACE_BUF_BYTES];
    if (!c.buf) {
        r582_trace_close(c);
        return false;
    }
    return true;
}

void r582_trace_close(r582_trace_ctx& c) {
    if (c.buf && c.len) flush_buffer(c);
    if (c.file) std::fclose(c.file);
    delete[] c.buf;
    c.file = nullptr;
    c.buf = nullptr;
}

void r582_trace_write(r582_trace_ctx& c, const std::uint8_t* data, std::uint32_t n) {
    if (n == 0) return;
    if (c.file_bytes > 0 && c.file_bytes + n > g_cap.load()) rotate(c);
    // A file that could not be opened again is tried once per write.
    if (!c.file && !open_file(c)) return;
    std::size_t w = std::fwrite(data, 1, n, c.file);
    std::fflush(c.file);
    c.file_bytes += w;
    if (w != n) bbPrintf("R582 card %d trace log: %u of %u bytes written\n", c.slot + 1, unsigned(w), unsigned(n));
}

int r582_trace_step(r582_trace_ctx& c) {
    std::uint32_t window = c.obj->fpga_base;
    bool saving;
    std::uint32_t echo;
    {
        R582SetLock lk(c.obj->slotNo);
        saving = c.obj->card_block->params.cardSysParam.log_sav_ena != 0;
        echo = c.obj->uart_sel;
    }
    if (r582_fpga_read_reg(window, R582_FPGA_UART_RX_READY) == 1) {
        std::uint8_t ch = 0;
        r582_fpga_uart_read_file(window, &ch, R582_FPGA_UART_RX);
        if (echo) bbPrintf("%c", ch);
        if (saving) {
            c.buf[c.len++] = ch;
            c.idle = 0;
            // A full buffer goes out whole and fills again from its start.
            if (c.len == R582_TRACE_BUF_BYTES) flush_buffer(c);
        }
        return 0;
    }
    if (!saving) return kOffWait;
    if (c.idle < UINT32_MAX) ++c.idle;
    if (c.idle <= R582_TRACE_IDLE_POLLS) return kIdleWait;
    // Silence: what the buffer holds goes out, and only then does the idle
    // count start again; an empty buffer leaves it counting.
    if (c.len) {
        flush_buffer(c);
        c.idle = 0;
    }
    return kOverIdleWait + kIdleWait;
}

void r582UartPrint(int slot) {
    if (slot < 0 || slot >= MAX_BOARD_NUM) return;
    r582_trace_ctx c;
    if (r582_trace_open(c, slot)) {
        for (;;) {
            int wait = r582_trace_step(c);
            if (g_quit[slot] || (wait && !delay(slot, wait))) break;
        }
        r582_trace_close(c);
    }
    g_quit[slot] = false;  // a later task of the slot runs again
}

void r582_trace_stop(int slot) {
    if (slot >= 0 && slot < MAX_BOARD_NUM) g_quit[slot] = true;
}

void r582_get_cfg_info(R582CardObj* obj, int slot) {
    std::uint8_t b[R582_CARD_INFO_BYTES] = {};
    bool ok = eeprom_rd_nbytes(slot, 0, b, sizeof b) == 1 &&
              (b[0] | b[1] << 8) == R582_CARD_INFO_MAGIC;
    if (!ok) {
        std::memset(b, 0, sizeof b);
        for (int at : kTextAt) b[at] = '?';
    }
    {
        R582SetLock lk(obj->slotNo);
        std::memcpy(obj->card_info, b, sizeof b);
    }
    if (!ok) return;
    // The texts need not end inside their fields: each is printed to its end.
    bbPrintf("card type: %d, %.*s, %.*s, %.*s, %.*s, %.*s\r\n", b[kTypeAt] | b[kTypeAt + 1] << 8, kTextLen,
             reinterpret_cast<const char*>(b + kTextAt[3]), kTextLen, reinterpret_cast<const char*>(b + kTextAt[2]),
             kTextLen, reinterpret_cast<const char*>(b + kTextAt[0]), kTextLen,
             reinterpret_cast<const char*>(b + kTextAt[1]), R582_CARD_INFO_BYTES - kTailAt,
             reinterpret_cast<const char*>(b + kTailAt));
}

namespace {

// The card object of a shell command's slot (1 to 6), or null with the
// operator told why.
R582CardObj* shell_card(int slot) {
    if (slot < 1 || slot > MAX_BOARD_NUM) {
        bbPrintf("Please Write Right SlotNo(1~6)\n");
        return nullptr;
    }
    R582CardObj* obj = GetR582CardObj(slot - 1);
    if (!obj) bbPrintf("Slot%d Not Card or Card Type Error\n", slot);
    return obj;
}

}  // namespace

extern "C" void SlotPrintSet(int slot, int uart) {
    R582CardObj* obj = shell_card(slot);
    if (!obj) return;
    // Under the slot's lock, as the log switch of the variable layer
    // rewrites the same routing word.
    R582SetLock lk(obj->slotNo);
    r582_fpga_set_reg(obj->fpga_base, R582_FPGA_UART_ROUTE, 0);
    std::uint32_t value = std::uint32_t(uart) | obj->card_block->params.cardSysParam.log_sav_ena;
    r582_fpga_set_reg(obj->fpga_base, R582_FPGA_UART_ROUTE, std::uint16_t(value));
    bbPrintf("choose Uart%x, value :%d\n", unsigned(uart), int(value));
    obj->uart_sel = std::uint32_t(uart);
}

extern "C" void SlotPrintSetCmd(int slot, const char* text) {
    R582CardObj* obj = shell_card(slot);
    if (!obj) return;
    if (!text) text = "";
    bbPrintf("PortPrintSetString= %s\n", text);
    std::uint16_t ena = r582_fpga_read_reg(obj->fpga_base, R582_FPGA_UART_WR_ENA);
    bbPrintf("R582 UART writ ena =%d\n", int(ena));
    if (ena == 1) r582_fpga_uart_write_file(obj->fpga_base, text, std::uint32_t(std::strlen(text)), R582_FPGA_UART_TX);
    else bbPrintf("wena=%d,fpga busy;not support write\n", int(ena));
}

extern "C" void SlotBackupSet(int slot, int on) {
    R582CardObj* obj = shell_card(slot);
    if (!obj) return;
    {
        R582SetLock lk(obj->slotNo);
        std::uint32_t& sw = obj->card_block->params.cardSysParam.reserve0[0];
        bbPrintf("Slot%d bb_backup_on %d selc %d\n", slot, int(sw), on);
        sw = std::uint32_t(on);
    }
    r582_para_save(slot - 1);
}
