#include "tdx.h"

#include "console.h"
#include "cpu_features.h"
#include "port_io.h"

namespace {

constexpr uint64_t TDVMCALL_STANDARD = 0;
constexpr uint64_t IO_READ = 0;
constexpr uint64_t IO_WRITE = 1;
constexpr uint32_t CPUID_TDX_GUEST = 0x21;
// "IntelTDX    " as CPUID returns it in EBX, EDX, ECX.
constexpr uint32_t TDX_SIGNATURE_EBX = 0x65746E49;
constexpr uint32_t TDX_SIGNATURE_EDX = 0x5844546C;
constexpr uint32_t TDX_SIGNATURE_ECX = 0x20202020;

enum : uint64_t { ACCEPT_4K = 0, ACCEPT_2M = 1, ACCEPT_1G = 2 };

// With the module failing, the console's own output would call it again.
uint8_t port_read_nothing(uint16_t)
{
    return 0xFF;
}
void port_write_nothing_u8(uint8_t, uint16_t) {}
void port_write_nothing_u16(uint16_t, uint16_t) {}

uint64_t port_io(uint64_t size, uint64_t direction, uint16_t port, uint64_t value, uint64_t* read)
{
    tdx_module_args args{};
    args.r10 = TDVMCALL_STANDARD;
    args.r11 = TDVMCALL_INSTRUCTION_IO;
    args.r12 = size;
    args.r13 = direction;
    args.r14 = port;
    args.r15 = value;
    uint64_t status = tdx_vmcall(&args);
    if (read)
        *read = args.r11;
    return status;
}

bool page_accept(uint64_t start, uint64_t level)
{
    tdx_module_args args{};
    args.rcx = start | level;
    return tdx_tdcall(TDG_MEM_PAGE_ACCEPT, &args) == 0;
}

}  // namespace

uint64_t tdx_vmcall(tdx_module_args* args)
{
    args->rcx = TDVMCALL_EXPOSE_REGS;
    if (tdx_tdcall_saved(TDG_VP_VMCALL, args) != 0) {
        port_io_table.read_u8 = port_read_nothing;
        port_io_table.write_u8 = port_write_nothing_u8;
        port_io_table.write_u16 = port_write_nothing_u16;
        fatal_error("TDVMCALL failed. TDX module bug?");
    }
    return args->r10;
}

uint8_t tdx_port_read_u8(uint16_t port)
{
    uint64_t value;
    if (port_io(1, IO_READ, port, 0, &value) != 0)
        return 0xFF;
    return static_cast<uint8_t>(value);
}

void tdx_port_write_u8(uint8_t value, uint16_t port)
{
    port_io(1, IO_WRITE, port, value, nullptr);
}

void tdx_port_write_u16(uint16_t value, uint16_t port)
{
    port_io(2, IO_WRITE, port, value, nullptr);
}

bool tdx_signature_present()
{
    uint32_t eax, ebx, ecx, edx;
    cpuid_query(CPUID_TDX_GUEST, 0, &eax, &ebx, &ecx, &edx);
    return ebx == TDX_SIGNATURE_EBX && edx == TDX_SIGNATURE_EDX && ecx == TDX_SIGNATURE_ECX;
}

void tdx_detect()
{
    if (!tdx_signature_present())
        return;
    port_io_table.read_u8 = tdx_port_read_u8;
    port_io_table.write_u8 = tdx_port_write_u8;
    port_io_table.write_u16 = tdx_port_write_u16;
}

bool tdx_accept_range(uint64_t start, uint64_t end)
{
    static constexpr struct {
        uint64_t bytes;
        uint64_t level;
    } pieces[] = {{uint64_t{1} << 30, ACCEPT_1G}, {uint64_t{1} << 21, ACCEPT_2M}, {uint64_t{1} << 12, ACCEPT_4K}};
    while (start < end) {
        uint64_t remaining = end - start;
        bool accepted = false;
        // The largest piece that fits; a refused piece is tried again smaller.
        for (const auto& piece : pieces) {
            if ((start & (piece.bytes - 1)) || remaining < piece.bytes)
                continue;
            if (page_accept(start, piece.level)) {
                start += piece.bytes;
                accepted = true;
                break;
            }
        }
        if (!accepted)
            return false;
    }
    return true;
}
