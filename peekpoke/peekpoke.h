// peekpoke: read, write and fill physical memory from the command line,
// through /dev/mem or the file named by DEV_MEM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace peekpoke {

// One command: its name, the argument count including the name, the
// handler (given the command and its arguments) and the help line.
struct mem_op {
    const char* name;
    int argc;
    int (*handler)(int argc, char** argv);
    const char* help;
};

// The mapped window: page-aligned physical offset and length.
struct dev_mem {
    int fd = -1;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    void* addr = nullptr;
};

// The whole command line; 0 on success, -1 on failure (exit status 255),
// also when standard output could not take all of the output.
int peekpoke_main(int argc, char** argv);

int mem_read(int argc, char** argv);
int mem_write(int argc, char** argv);
int mem_fill(int argc, char** argv);

// Maps the pages holding [phys, phys + len) of the memory file; the address
// of the page holding phys, or nullptr after a message. A regular file must
// hold the whole range (touching a page past its end would kill the tool).
void* map_dev_mem(dev_mem& m, const char* path, std::uint64_t phys, std::uint64_t len);
void unmap_dev_mem(dev_mem& m);

// Hexadecimal with or without 0x, nothing else, at most max.
bool parse_hex(const char* text, std::uint64_t max, std::uint64_t& out);

char print_char(std::uint8_t c);

// One dump line: the 16 bytes at line_addr (16-aligned) in units of width
// bytes; units[k] is the value of slot first + k, slots outside are blank.
// The character column is made from these values, in memory byte order.
std::string dump_line(std::uint64_t line_addr, unsigned width, unsigned first,
                      std::span<const std::uint64_t> units);

}  // namespace peekpoke
