// Host stand-in of the card's I2C bus 1 with its AD7414 temperature sensor
// at address 0x49: a register pointer, the temperature register (first byte
// whole degrees in two's complement, second byte the quarter degrees in bits
// 7-6), the configuration and the two alert limits. Every transfer is
// recorded; faults make the bus refuse transfers or cut them short.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/i2c/i2c_port.h"

namespace r582::plat {

class Ad7414Model : public I2cBackend {
public:
    static constexpr std::uint16_t kAddress = 0x49;

    enum class Fault {
        none,
        no_answer,       // the sensor does not acknowledge its address: the request fails
        short_transfer,  // the adapter stops after the first message and reports one done
        bus_busy,        // arbitration lost: the request fails before anything is sent
    };

    // One message as the bus saw it: what was written, or how much was read.
    struct Msg {
        std::uint16_t addr;
        std::uint16_t flags;
        std::uint16_t len;
        std::vector<std::uint8_t> written;  // write messages only
    };
    using Transfer = std::vector<Msg>;

    explicit Ad7414Model(int bus = 1, std::uint16_t address = kAddress);

    int open_bus(const char* path) override;
    int transfer(int fd, std::span<I2cMsg> msgs) override;
    int close_bus(int fd) override;

    // Temperature in quarter degrees Celsius (the sensor's resolution),
    // kept within the sensor's range of -55 to 125 degrees.
    void set_temperature_quarters(int quarters);
    void set_temperature(int celsius) { set_temperature_quarters(4 * celsius); }
    // The fault applies to the next `count` transfers (-1: until cleared).
    void set_fault(Fault f, int count = -1);
    void set_fail_open(bool on);

    std::uint8_t reg(int r) const;  // 0 the temperature's first byte, 1-3 the others
    std::uint8_t pointer() const;
    std::vector<Transfer> transfers() const;
    void clear_transfers();
    int open_count() const;
    int open_fds() const;
    std::string bus_path() const { return path_; }

private:
    std::uint8_t read_byte_locked(int index);

    mutable std::mutex mu_;
    std::string path_;
    std::uint16_t address_;
    int temp_quarters_ = 25 * 4;
    std::array<std::uint8_t, 4> regs_{0, 0x40, 0x7F, 0x80};  // power-up values of 1-3
    std::uint8_t pointer_ = 0;
    Fault fault_ = Fault::none;
    int fault_count_ = 0;
    bool fail_open_ = false;
    int next_fd_ = 100;
    std::vector<int> fds_;
    int opens_ = 0;
    std::vector<Transfer> log_;
};

}  // namespace r582::plat
