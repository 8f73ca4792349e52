// Host stand-in of the card FPGA's register window: 2048 16-bit registers
// with reset values and per-register behaviour, a trace of accesses, counts
// of bad accesses and fault injection.
//
// State lives in one POD block (FpgaModelState) that may sit in shared
// memory, so that two processes (the card application and the chassis
// side) can drive one simulated FPGA. Everything that is not POD — the
// register hooks — is per process: each process that attaches installs its
// own hooks through FpgaModel.
//
// Hook API (public, for behaviours added elsewhere, e.g. the mailbox):
//  - set_read_hook(off, fn): a read of `off` returns fn(model, off) instead
//    of the stored value (unless a read fault or a stuck value applies).
//  - set_write_hook(off, fn): a write to `off` calls fn(model, off, value)
//    instead of storing the value (unless the register is read-only or
//    stuck); the write is traced either way.
//  - Hooks run with the model's lock held. Inside a hook use peek/poke
//    (raw, no trace, no hooks) and extension(); the lock is recursive, so
//    read/write from a hook are allowed but run hooks and trace again.
//  - Other code (e.g. a chassis-side view in another process) takes
//    lock() around multi-step work on the state or the extension area.
#pragma once

#include <pthread.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fpga/fpga_backend.h"
#include "platform/fpga/fpga_ext_layout.h"

namespace r582::plat {

inline constexpr std::uint32_t kFpgaWindowBytes = 4096;
inline constexpr std::uint32_t kFpgaRegs = kFpgaWindowBytes / 2;
inline constexpr std::size_t kFpgaTraceEntries = std::size_t(1) << 17;
// Room for the behaviours added elsewhere; regions in fpga_ext_layout.h.
inline constexpr std::size_t kFpgaExtensionBytes = ext::kTotal;

enum FpgaRegFlag : std::uint8_t {
    kRegReadOnly = 1,  // writes are traced but not stored
    kRegStuck = 2,     // reads return stuck_value, writes are not stored
};

enum class FpgaAccess : std::uint8_t { write = 0, read = 1 };

struct FpgaTraceEntry {
    std::uint32_t seq;  // running number of traced accesses (wraps)
    std::uint16_t off;  // byte offset
    std::uint16_t value;
    FpgaAccess kind;
    std::int64_t t_ns;  // virtual time of the access on the accessing process's clock
};

struct FpgaRegState {
    std::uint16_t value;
    std::uint16_t reset;
    std::uint16_t stuck_value;
    std::uint8_t flags;
    std::uint32_t fail_reads;  // the next N reads fail (return fail_value)
};

// Card behaviour of the start-up registers (see install_card_behaviour).
struct FpgaCardConfig {
    std::uint16_t version;           // 0x000
    std::int32_t ready_after_polls;  // 0x01C reads 0 for this many polls, then 1; -1 never
    std::uint32_t ready_polls;       // polls of 0x01C since the last reset assert
    std::uint32_t reset_asserts;     // writes to 0x002 other than 1
    std::uint32_t liveness_bad;      // the next N reads of 0x060 are wrong
    std::uint8_t liveness_stuck;     // 0x060 always reads its stuck value
    std::uint16_t liveness_stuck_value;
    std::uint16_t mem_error;         // 0x01A
};

// The POD block. Never copy it; attach FpgaModel to it.
struct FpgaModelState {
    std::uint32_t magic;
    pthread_mutex_t mu;  // process-shared, recursive
    FpgaRegState regs[kFpgaRegs];
    std::uint64_t reads, writes;
    std::uint64_t out_of_window;  // accesses at offsets >= 4096 (ignored)
    std::uint64_t odd_offset;     // accesses at odd offsets (ignored)
    std::uint64_t failed_reads;
    std::uint16_t fail_value;     // what a failed read returns
    std::uint8_t fail_open, fail_map;
    std::uint8_t trace_reads;     // also trace reads (default: writes only)
    std::uint64_t trace_total;    // accesses traced since the last clear
    FpgaTraceEntry trace[kFpgaTraceEntries];
    FpgaCardConfig card;
    alignas(16) unsigned char extension[kFpgaExtensionBytes];
};

class FpgaModel {
public:
    using ReadHook = std::function<std::uint16_t(FpgaModel&, std::uint32_t off)>;
    using WriteHook = std::function<void(FpgaModel&, std::uint32_t off, std::uint16_t value)>;

    // A model of its own (anonymous shared memory, survives fork).
    static std::unique_ptr<FpgaModel> create();
    // A model in a file that several processes map; `create` = make and reset
    // it, otherwise attach to an existing one (nullptr when missing/invalid).
    static std::unique_ptr<FpgaModel> open_shared(const std::string& host_file, bool create);
    ~FpgaModel();
    FpgaModel(const FpgaModel&) = delete;
    FpgaModel& operator=(const FpgaModel&) = delete;

    FpgaModelState& state() { return *st_; }

    // Bus accesses (the card's view): lock, fault checks, hooks, trace.
    std::uint16_t read(std::uint32_t off);
    void write(std::uint32_t off, std::uint16_t value);

    // Raw register storage (no lock, trace or hooks).
    std::uint16_t peek(std::uint32_t off) const;
    void poke(std::uint32_t off, std::uint16_t value);

    class Lock {
    public:
        explicit Lock(pthread_mutex_t* m);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
    private:
        pthread_mutex_t* m_;
    };
    Lock lock() { return Lock(&st_->mu); }

    // Register behaviour.
    void define(std::uint32_t off, std::uint16_t reset, std::uint8_t flags = 0);
    void set_read_hook(std::uint32_t off, ReadHook fn);
    void set_write_hook(std::uint32_t off, WriteHook fn);
    // All registers back to their reset values (hooks and faults stay).
    void reset_registers();

    // Faults.
    void set_stuck(std::uint32_t off, std::uint16_t value);
    void clear_stuck(std::uint32_t off);
    void fail_reads(std::uint32_t off, std::uint32_t count, std::uint16_t value = 0xFFFF);
    void set_fail_open(bool on);
    void set_fail_map(bool on);

    // Trace (ring of the last kFpgaTraceEntries accesses).
    void set_trace_reads(bool on);
    void clear_trace();
    std::vector<FpgaTraceEntry> trace();  // oldest first
    std::uint64_t trace_total();
    // Counters.
    std::uint64_t reads();
    std::uint64_t writes();
    std::uint64_t out_of_window();
    std::uint64_t odd_offset();

    // Extension area for behaviours added elsewhere (zeroed at create).
    unsigned char* extension() { return st_->extension; }
    static constexpr std::size_t extension_size() { return kFpgaExtensionBytes; }

    // Start-up registers of the card: 0x000 version, 0x002 reset (a write
    // other than 1 asserts it and restarts the ready count), 0x01C ready
    // (0 for the configured number of polls after a reset assert, then 1),
    // 0x01A memory error, 0x060 liveness
    // (echoes the last write; faults: wrong for N reads, or stuck).
    void install_card_behaviour();
    void set_version(std::uint16_t v);
    void set_ready_after(std::int32_t polls);  // -1: never ready
    void set_mem_error(std::uint16_t v);
    void set_liveness_bad(std::uint32_t reads);
    void set_liveness_stuck(bool on, std::uint16_t value = 0);
    FpgaCardConfig card();

    // The backend that maps windows onto this model.
    FpgaBackend& backend() { return backend_; }

private:
    class Backend : public FpgaBackend {
    public:
        explicit Backend(FpgaModel& m) : m_(m) {}
        int open_device(const char* path) override;
        void* map_window(int fd, std::size_t size) override;
        void unmap_window(void* base, std::size_t size) override;
        void close_device(int fd) override;
        std::uint16_t read16(void* base, std::size_t size, std::uint32_t off) override;
        void write16(void* base, std::size_t size, std::uint32_t off, std::uint16_t value) override;
    private:
        FpgaModel& m_;
    };

    FpgaModel(FpgaModelState* st, std::size_t map_size, bool init);
    void init_state();
    void trace_add(FpgaAccess kind, std::uint32_t off, std::uint16_t value);

    FpgaModelState* st_;
    std::size_t map_size_;
    std::array<ReadHook, kFpgaRegs> read_hooks_;
    std::array<WriteHook, kFpgaRegs> write_hooks_;
    Backend backend_{*this};
};

}  // namespace r582::plat
