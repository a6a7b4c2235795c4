#pragma once
// A fake PC for host tests of the real-mode setup program (in place of
// machine_real.cpp and entry.S): 1 MiB and 64 KiB of memory with an A20
// gate, ports and BIOS interrupts served by the test, a scripted processor,
// and halts and the jump to protected mode that leave the code under test
// as exceptions.
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bios_regs.h"
#include "machine.h"

namespace fake {

struct Halted {};
struct EnteredProtectedMode {
    uint32_t target;
    uint32_t boot_params;
};

struct PortAccess {
    bool write;
    uint16_t port;
    uint32_t value;
    int width;  // 8 or 16
    bool operator==(const PortAccess&) const = default;
};

struct State {
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x110000, 0);
    bool a20 = true;  // off: linear addresses wrap at 1 MiB
    uint16_t ds = 0x1000, fs = 0x0123, gs = 0x0456;
    uint16_t sp = 0xFFF0;

    // Ports: reads come from `in` (default: scripted bytes per port, then 0xFF).
    std::function<uint8_t(uint16_t port)> in;
    std::function<void(uint16_t port, uint32_t value, int width)> out;
    std::map<uint16_t, std::deque<uint8_t>> port_reads;
    std::vector<PortAccess> ports;  // all but the writes to port 0x80
    uint64_t io_delays = 0;

    // BIOS: a handler per interrupt takes the input registers and leaves the
    // output in them. Without a handler the call changes nothing.
    std::map<uint8_t, std::function<void(bios_regs& r)>> bios;
    std::vector<std::pair<uint8_t, bios_regs>> bios_calls;
    std::string screen;  // INT 10h AH=0Eh characters

    // Processor.
    bool cpuid_available = true;
    std::map<std::pair<uint32_t, uint32_t>, rm::cpuid_result> cpuid;
    unsigned cpuid_calls = 0;
    std::map<uint32_t, uint64_t> msrs;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
    std::function<void(uint32_t msr, uint64_t value)> on_wrmsr;  // a processor that changes with its MSRs
    uint32_t cr0 = 0x10;
    std::vector<uint32_t> cr0_writes;
    uint16_t fpu_status = 0, fpu_control = 0x037F;
    bool fpu_present = true;

    // What the code did, in order: "cli", "hook", "tables", "int 15 ax=2401", "out 92=02", ...
    std::vector<std::string> events;
    bool record_port_events = true;
    uint32_t hook = 0;
    uint16_t gdt_limit = 0;
    uint32_t gdt_linear = 0;
    bool zero_data_cleared = false;
};

State& state();
// A fresh machine and a fresh setup program (its variables as the entry leaves them).
void reset();

// Memory as the program would reach it at seg:off (objects of the program
// that offset_of handed out are found again).
uint8_t* at(uint16_t seg, uint16_t off);
void put(uint32_t linear, const void* bytes, size_t n);
std::string read_string(uint32_t linear);
// The kernel command line at linear 0x20000 (or elsewhere), named by cmd_line_ptr.
void set_command_line(const std::string& text, uint32_t linear = 0x20000);

// The characters written to the serial port at base, in order.
std::string serial_output(uint16_t base);

}  // namespace fake
