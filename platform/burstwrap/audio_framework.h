// Host stand-in of the audio processors' framework that calls the plug-in:
// chip memory with 32-bit addresses (each region its own heap block, so the
// sanitizers see every overrun), the symbol table as a name -> entry map,
// debug printing into a log, the assertion, and the driver loop (GetInfo,
// allocate, Init, Encode until the input stops moving).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plat::audio {

class ChipMemory {
public:
    // A region of exactly `bytes`, zeroed; returns its chip address.
    std::uint32_t alloc(std::uint32_t bytes);
    void release(std::uint32_t addr);
    // Host pointer of a chip address inside a region, null elsewhere.
    void* ptr(std::uint32_t addr) const;

private:
    struct Region {
        std::uint32_t addr, size;
        std::unique_ptr<std::uint8_t[]> mem;
    };
    std::vector<Region> regions_;
    std::uint32_t next_ = 0x10000000;
};

class SymbolTable {
public:
    void add(const std::string& name, void* entry) { names_[name] = entry; }
    void remove(const std::string& name) { names_.erase(name); }
    void* find(const std::string& name) const;
    bool has(const std::string& name) const { return names_.count(name) != 0; }

private:
    std::map<std::string, void*> names_;
};

// What the framework sets in the record before Init.
struct Settings {
    std::uint32_t smpte = 0;
    std::uint32_t repeat_n = 0;
    std::uint32_t repeat_on = 0;
    std::uint32_t mute_mode = 0;
    std::uint32_t parse_on = 1;
    std::uint32_t out_capacity = 49152;
    std::uint32_t max_input = 2 * 49152 + 64;  // input handed to one call at most
    // Hand each call only the next period the plug-in asked for, plus the
    // 16 bytes of the following preamble, instead of all that is queued.
    bool exact_input = false;
};

struct EncodeCall {
    std::uint32_t given;  // input bytes handed over
    std::uint32_t result;
    std::uint32_t consumed;
    std::uint32_t produced;
    std::uint32_t next_period;
    std::vector<std::uint8_t> out;
};

class AudioFramework {
public:
    AudioFramework();  // becomes the framework the plug-in's services reach
    ~AudioFramework();
    AudioFramework(const AudioFramework&) = delete;
    AudioFramework& operator=(const AudioFramework&) = delete;

    Settings settings;
    SymbolTable& symbols() { return symbols_; }
    ChipMemory& memory() { return memory_; }

    // GetInfo, allocation of the memory it asks for, Init, CheckEncode.
    int start();
    // Queues input bytes, or 32-bit sample words in the processor's order.
    void feed(const std::vector<std::uint8_t>& bytes);
    void feed_words(const std::vector<std::uint32_t>& words);
    std::size_t pending() const { return fifo_.size() - head_; }

    // One Encode call on what is queued.
    EncodeCall encode_once();
    // Encode calls until one neither consumes nor produces.
    std::vector<EncodeCall> run(std::size_t max_calls = 100000);

    std::uint8_t* record() { return record_.data(); }
    std::uint32_t field(std::uint32_t off) const;
    std::uint32_t memory_need() const { return memory_need_; }
    std::string& log() { return log_; }

    static AudioFramework* current();

private:
    ChipMemory memory_;
    SymbolTable symbols_;
    std::vector<std::uint8_t> record_;
    std::vector<std::uint8_t> fifo_;
    std::size_t head_ = 0;
    std::uint32_t work_ = 0, out_ = 0, in_ = 0, in_size_ = 0;
    std::uint32_t memory_need_ = 0;
    std::uint32_t asked_ = 16384;
    std::string log_;
};

}  // namespace plat::audio
