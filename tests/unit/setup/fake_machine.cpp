/*
 * Stands in for the machine beneath the setup program: memory, BIOS calls, ports, CPUID, MSRs and
 * the final jump all act on one State object that the tests fill and inspect. Calls from the
 * program are logged there and then passed to the handler a test may have installed. Program
 * variables live in host memory, outside the fake 1 MiB, so offset_of lends them offsets in small
 * windows and at() turns such offsets back into host pointers. reset() replaces the State and puts
 * the program's globals back, so handlers must be installed again after it.
 */
#include "fake_machine.h"

#include <cstring>

#include "console.h"
#include "cpu_check.h"
#include "heap.h"
#include "port_io.h"
#include "setup_state.h"
#include "video.h"

// The loader's copy of the setup header and the signature word, which the
// real program finds at 0x1F1 and 0x4678 of its segment.
setup_header loaded_setup_header;
volatile uint32_t setup_signature = SETUP_SIGNATURE;

namespace fake {
namespace {

// Allocated at start-up so that state() has an object before the first reset(). References
// obtained from state() end with the next reset().
State* current = new State;

// Objects of the program handed to the BIOS by offset: each gets a window
// of offsets in the fake segment below the program's variables.
constexpr uint16_t WINDOW_FIRST = 0x1000, WINDOW_SIZE = 0x400;
// Twelve windows of 0x400 bytes take offsets 0x1000 to 0x3FFF of the data segment.
constexpr unsigned WINDOWS = 12;
struct Window {
    const uint8_t* base = nullptr;
};
Window windows[WINDOWS];
unsigned next_window = 0;

// A copy from program start, from which reset() restores whatever a test or a probe changed in the
// cards.
const video_card initial_cards[VIDEO_CARDS] = {video_cards[0], video_cards[1], video_cards[2]};

// With A20 off, bit 20 is dropped: FFFF:0010 is linear 0x100000 and lands on 0.
uint32_t linear_of(uint16_t seg, uint16_t off)
{
    uint32_t linear = uint32_t{seg} * 16 + off;
    return state().a20 ? linear : linear & ~0x100000u;
}

// The digit count is a minimum: port 0x92 gives "92" and port 0x3D4 gives "3d4".
std::string hex(uint32_t v, int digits)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%0*x", digits, v);
    return buf;
}

}  // namespace

State& state()
{
    return *current;
}

// Start and end of the heap are both set to SETUP_END, so the heap is empty until a test moves its
// end. The windows are dropped too, and offsets handed out earlier no longer lead to their
// objects.
void reset()
{
    delete current;
    current = new State;
    for (Window& w : windows)
        w = {};
    next_window = 0;
    loaded_setup_header = setup_header{};
    setup_signature = SETUP_SIGNATURE;
    setup_boot_params = boot_params{};
    setup_heap = {SETUP_END, SETUP_END};
    setup_serial_port = 0;
    setup_ports = {};
    setup_cpu = {};
    video = {};
    for (unsigned i = 0; i < VIDEO_CARDS; i++)
        video_cards[i] = initial_cards[i];
    port_ops_init();
}

uint8_t* at(uint16_t seg, uint16_t off)
{
    // Offset 0x1405 falls in window 1 at byte 5. A window not yet handed out falls through to the
    // plain memory of the segment, and other segments never see the windows.
    if (seg == state().ds && off >= WINDOW_FIRST && off < WINDOW_FIRST + WINDOWS * WINDOW_SIZE) {
        const Window& w = windows[(off - WINDOW_FIRST) / WINDOW_SIZE];
        if (w.base)
            return const_cast<uint8_t*>(w.base) + (off - WINDOW_FIRST) % WINDOW_SIZE;
    }
    return &state().memory.at(linear_of(seg, off));
}

void put(uint32_t linear, const void* bytes, size_t n)
{
    // Takes a linear address directly, past both the A20 gate and the windows. Only the first byte
    // is range-checked, so the caller must keep linear + n within the memory.
    std::memcpy(&state().memory.at(linear), bytes, n);
}

std::string read_string(uint32_t linear)
{
    return reinterpret_cast<const char*>(&state().memory.at(linear));
}

void set_command_line(const std::string& text, uint32_t linear)
{
    // The extra byte stores the terminating zero, without which text left from a longer command
    // line would follow.
    put(linear, text.c_str(), text.size() + 1);
    setup_boot_params.hdr.cmd_line_ptr = linear;
}

std::string serial_output(uint16_t base)
{
    std::string out;
    for (const PortAccess& a : state().ports)
        if (a.write && a.port == base && a.width == 8)
            out += static_cast<char>(a.value);
    return out;
}

}  // namespace fake

using fake::state;

extern "C" void bios_int_call(uint8_t n, const bios_regs* in, bios_regs* out)
{
    // Working on a copy lets in and out be the same object. The log keeps the input as it was,
    // because it is written before the handler can change the copy.
    bios_regs r = *in;
    state().bios_calls.emplace_back(n, *in);
    // Teletype output goes to the screen string instead of the events, so printed text does not
    // clutter the order of steps.
    if (n != 0x10 || in->ah != 0x0E)
        state().events.push_back("int " + fake::hex(n, 2) + " ax=" + fake::hex(in->ax, 4));
    if (n == 0x10 && in->ah == 0x0E)
        state().screen += static_cast<char>(in->al);
    auto handler = state().bios.find(n);
    if (handler != state().bios.end())
        handler->second(r);
    if (out)
        *out = r;
}

namespace rm {

uint8_t far_read8(uint16_t seg, uint16_t off)
{
    return *fake::at(seg, off);
}

uint16_t far_read16(uint16_t seg, uint16_t off)
{
    // Reading by bytes lets the offset wrap within the segment, so a word at 0xFFFF takes its high
    // byte from offset 0.
    return static_cast<uint16_t>(far_read8(seg, off) | far_read8(seg, static_cast<uint16_t>(off + 1)) << 8);
}

uint32_t far_read32(uint16_t seg, uint16_t off)
{
    // The direct copy needs four bytes before the end of the segment, hence 0xFFFC. The data
    // segment is left out because its offsets may belong to windows, which are not contiguous with
    // memory.
    if (off <= 0xFFFC && seg != state().ds) {  // the A20 test makes millions of these
        uint32_t v;
        std::memcpy(&v, fake::at(seg, off), 4);
        return v;
    }
    return far_read16(seg, off) | uint32_t{far_read16(seg, static_cast<uint16_t>(off + 2))} << 16;
}

void far_write16(uint16_t seg, uint16_t off, uint16_t value)
{
    *fake::at(seg, off) = static_cast<uint8_t>(value);
    *fake::at(seg, static_cast<uint16_t>(off + 1)) = static_cast<uint8_t>(value >> 8);
}

void far_write32(uint16_t seg, uint16_t off, uint32_t value)
{
    if (off <= 0xFFFC && seg != state().ds) {
        std::memcpy(fake::at(seg, off), &value, 4);
        return;
    }
    far_write16(seg, off, static_cast<uint16_t>(value));
    far_write16(seg, static_cast<uint16_t>(off + 2), static_cast<uint16_t>(value >> 16));
}

uint16_t data_segment()
{
    return state().ds;
}

uint16_t fs_segment()
{
    return state().fs;
}

uint16_t gs_segment()
{
    return state().gs;
}

// Tries three cases in turn: an address inside the fake data segment, one inside a window already
// lent, and a new window. An address 0x10 bytes into window 2 yields 0x1000 + 2 * 0x400 + 0x10 =
// 0x1810.
uint16_t offset_of(const void* object)
{
    auto* p = static_cast<const uint8_t*>(object);
    const uint8_t* segment = &state().memory[uint32_t{state().ds} * 16];
    if (p >= segment && p < segment + 0x10000)
        return static_cast<uint16_t>(p - segment);
    using namespace fake;
    for (unsigned i = 0; i < WINDOWS; i++)
        if (windows[i].base && p >= windows[i].base && p < windows[i].base + WINDOW_SIZE)
            return static_cast<uint16_t>(WINDOW_FIRST + i * WINDOW_SIZE + (p - windows[i].base));
    // Windows are reused in rotation: the thirteenth new object takes over window 0, and an offset
    // still held for the first one then leads to the new object. Only the first 0x400 bytes of an
    // object can be reached through its window.
    unsigned i = next_window++ % WINDOWS;
    windows[i].base = p;
    return static_cast<uint16_t>(WINDOW_FIRST + i * WINDOW_SIZE);
}

void* at_offset(uint16_t offset)
{
    return fake::at(state().ds, offset);
}

uint16_t stack_pointer()
{
    return state().sp;
}

void clear_zero_data()
{
    state().zero_data_cleared = true;
}

bool cpuid_available()
{
    return state().cpuid_available;
}

cpuid_result cpuid(uint32_t leaf, uint32_t subleaf)
{
    state().cpuid_calls++;
    auto it = state().cpuid.find({leaf, subleaf});
    // A leaf the test did not describe answers with zeros, yet still counts as a call.
    return it == state().cpuid.end() ? cpuid_result{} : it->second;
}

uint32_t read_cr0()
{
    return state().cr0;
}

void write_cr0(uint32_t value)
{
    state().cr0 = value;
    state().cr0_writes.push_back(value);
}

void fpu_probe(uint16_t* status_word, uint16_t* control_word)
{
    // Without an FPU both words stay as the caller left them, so the caller must preset values
    // that cannot pass for an answer.
    if (state().fpu_present) {
        *status_word = state().fpu_status;
        *control_word = state().fpu_control;
    }
}

uint64_t rdmsr(uint32_t msr)
{
    return state().msrs[msr];
}

void wrmsr(uint32_t msr, uint64_t value)
{
    state().msrs[msr] = value;
    state().msr_writes.emplace_back(msr, value);
    // Runs after the value is stored and logged, so the handler can change CPUID answers to match
    // the new MSR value.
    if (state().on_wrmsr)
        state().on_wrmsr(msr, value);
}

void cpu_pause() {}

void interrupts_off()
{
    state().events.push_back("cli");
}

void halt_forever()
{
    state().events.push_back("halt");
    // The real call does not return, so an exception leaves the code under test; the event is
    // logged first so that the order stays visible.
    throw fake::Halted{};
}

void call_realmode_hook(uint32_t hook)
{
    state().hook = hook;
    state().events.push_back("hook");
}

void load_descriptor_tables(uint16_t gdt_limit, uint32_t gdt_linear)
{
    state().gdt_limit = gdt_limit;
    state().gdt_linear = gdt_linear;
    state().events.push_back("tables");
}

void pm_jump(uint32_t target, uint32_t boot_params_linear)
{
    state().events.push_back("pm_jump");
    // Carries both arguments out to the test, which catches this in place of the jump.
    throw fake::EnteredProtectedMode{target, boot_params_linear};
}

}  // namespace rm

uint8_t plain_in8(uint16_t port)
{
    uint8_t v = 0xFF;
    auto& scripted = state().port_reads[port];
    // An installed handler takes precedence and leaves the scripted bytes unused. Otherwise they
    // are handed out one per read, and 0xFF follows once they run out, which matters to loops that
    // poll a port.
    if (state().in) {
        v = state().in(port);
    } else if (!scripted.empty()) {
        v = scripted.front();
        scripted.pop_front();
    }
    state().ports.push_back({false, port, v, 8});
    return v;
}

namespace {

void port_write(uint16_t port, uint32_t value, int width)
{
    if (port == 0x80) {  // io_delay: counted, not logged (the A20 tests make millions)
        state().io_delays++;
        return;
    }
    state().ports.push_back({true, port, value, width});
    // Two hex digits per byte: a width of 8 gives 8 / 4 = 2 digits, 16 gives 4.
    if (state().record_port_events)
        state().events.push_back("out " + fake::hex(port, 2) + "=" + fake::hex(value, width / 4));
    if (state().out)
        state().out(port, value, width);
}

}  // namespace

void plain_out8(uint8_t value, uint16_t port)
{
    port_write(port, value, 8);
}

void plain_out16(uint16_t value, uint16_t port)
{
    port_write(port, value, 16);
}
