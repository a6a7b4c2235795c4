// #VC for port I/O: IN and OUT through the GHCB registers, INS and OUTS
// through its shared buffer, at most one buffer's worth per exception.
#include "memory_ops.h"
#include "vc_handler.h"

namespace {

// Exit information 1 of an IOIO exit.
constexpr uint64_t IOIO_TYPE_IN = 1u << 0;
constexpr uint64_t IOIO_REP = 1u << 3;
constexpr uint64_t IOIO_STR = 1u << 2;
constexpr uint64_t IOIO_DATA_8 = 1u << 4;
constexpr uint64_t IOIO_DATA_16 = 1u << 5;
constexpr uint64_t IOIO_DATA_32 = 1u << 6;
constexpr uint64_t IOIO_ADDR_16 = 1u << 7;
constexpr uint64_t IOIO_ADDR_32 = 1u << 8;
constexpr uint64_t IOIO_ADDR_64 = 1u << 9;
constexpr unsigned IOIO_SEG_SHIFT = 10;
constexpr uint64_t IOIO_SEG_ES = 0;
constexpr uint64_t IOIO_SEG_DS = 3;
constexpr unsigned IOIO_PORT_SHIFT = 16;
constexpr uint64_t RFLAGS_DF = 1u << 10;

// One decoded port access: exit_info is what the hypervisor receives, and the other fields steer
// the copying on the guest's side.
struct ioio_access {
    uint64_t exit_info;
    unsigned size;  // bytes per element
    bool in;
    bool string;
    bool repeat;
};

// Builds exit information 1 from opcode, prefixes and port. OUT DX, AL (0xEE) to port 0x3F8 with
// 8-byte addresses gives 0x3F80000 for the port, 0x10 for one byte and 0x200 for the address size,
// so 0x3F80210. For an opcode not listed it returns false and leaves io unwritten.
bool ioio_decode(vc_context* context, ioio_access* io)
{
    decoded_insn& insn = context->insn;
    uint16_t dx_port = static_cast<uint16_t>(context->regs->rdx);
    uint8_t opcode = insn.opcode.bytes[0];
    uint64_t info;
    uint16_t port;
    switch (opcode) {
    case 0x6C: case 0x6D:  // INS
        info = IOIO_TYPE_IN | IOIO_STR | IOIO_SEG_ES << IOIO_SEG_SHIFT;
        port = dx_port;
        break;
    case 0x6E: case 0x6F:  // OUTS
        info = IOIO_STR | IOIO_SEG_DS << IOIO_SEG_SHIFT;
        port = dx_port;
        break;
    case 0xE4: case 0xE5:  // IN imm8
        info = IOIO_TYPE_IN;
        port = insn.immediate1.bytes[0];
        break;
    case 0xE6: case 0xE7:  // OUT imm8
        info = 0;
        port = insn.immediate1.bytes[0];
        break;
    case 0xEC: case 0xED:  // IN DX
        info = IOIO_TYPE_IN;
        port = dx_port;
        break;
    case 0xEE: case 0xEF:  // OUT DX
        info = 0;
        port = dx_port;
        break;
    default:
        return false;
    }
    info |= static_cast<uint64_t>(port) << IOIO_PORT_SHIFT;
    // An even opcode moves one byte. An odd one moves two bytes with a 2-byte operand size and
    // otherwise four, as x86 has no 8-byte port access.
    if (!(opcode & 1)) {
        io->size = 1;
        info |= IOIO_DATA_8;
    } else if (insn.opnd_bytes == 2) {
        io->size = 2;
        info |= IOIO_DATA_16;
    } else {
        io->size = 4;
        info |= IOIO_DATA_32;
    }
    info |= insn.addr_bytes == 2 ? IOIO_ADDR_16 : insn.addr_bytes == 4 ? IOIO_ADDR_32 : IOIO_ADDR_64;
    io->repeat = repeat_prefix_present(&insn);
    if (io->repeat)
        info |= IOIO_REP;
    io->exit_info = info;
    // Both are read back from the finished bits, so they cannot disagree with what is sent.
    io->in = info & IOIO_TYPE_IN;
    io->string = info & IOIO_STR;
    return true;
}

uint64_t size_mask(unsigned size)
{
    return size == 4 ? 0xFFFFFFFF : size == 2 ? 0xFFFF : 0xFF;
}

// Handles one element through RAX and leaves the caller's advance flag as it was.
int port_io(ghcb* page, vc_context* context, const ioio_access& io)
{
    exception_frame* regs = context->regs;
    uint64_t mask = size_mask(io.size);
    // OUT shows the hypervisor only the bytes being written, and IN sends 0, so the rest of RAX is
    // not disclosed. When IN AL answers 0x56 and RAX holds 0x1234, the merge below gives 0x1256.
    page->rax = io.in ? 0 : regs->rax & mask;
    ghcb_mark_valid(page, GHCB_VALID_RAX);
    if (ghcb_request(page, context, SVM_EXIT_IOIO, io.exit_info, 0) != GHCB_REQUEST_DONE)
        return -1;
    if (io.in) {
        if (!ghcb_is_valid(page, GHCB_VALID_RAX))
            return -1;
        // IN AL and IN AX leave the rest of RAX alone; IN EAX clears the top half.
        if (io.size == 4)
            regs->rax = page->rax & mask;
        else
            regs->rax = (regs->rax & ~mask) | (page->rax & mask);
    }
    return 0;
}

// Element i of a string starting at base, walking down with the direction flag.
uint8_t* element(uint64_t base, uint64_t i, unsigned size, bool down)
{
    uint64_t offset = i * size;
    return reinterpret_cast<uint8_t*>(down ? base - offset : base + offset);
}

// Moves up to one buffer of elements. The index registers, RCX and advance change only after the
// request has succeeded.
int string_io(ghcb* page, vc_context* context, const ioio_access& io, bool* advance)
{
    exception_frame* regs = context->regs;
    uint64_t count = 1;
    if (io.repeat) {
        // Counts whole elements, so none is split between two exceptions.
        uint64_t fits = GHCB_SHARED_BUFFER_BYTES / io.size;
        uint64_t remaining = static_cast<uint32_t>(regs->rcx);
        count = remaining < fits ? remaining : fits;
    }
    bool down = regs->rflags & RFLAGS_DF;
    // OUTS fills the buffer before the request, while INS empties it afterwards. Elements lie
    // upwards in the buffer even when memory is walked downwards: with 2-byte elements from 0x1000
    // down, element 3 is at 0xFFA and at buffer offset 6.
    if (!io.in) {
        for (uint64_t i = 0; i < count; i++)
            OVLAN_LIBC(memcpy)(page->shared_buffer + i * io.size, element(regs->rsi, i, io.size, down), io.size);
    }
    // Tells the hypervisor where the data lies; the element count goes in exit information 2.
    page->sw_scratch = reinterpret_cast<uint64_t>(page->shared_buffer);
    ghcb_mark_valid(page, GHCB_VALID_SW_SCRATCH);
    if (ghcb_request(page, context, SVM_EXIT_IOIO, io.exit_info, count) != GHCB_REQUEST_DONE)
        return -1;

    uint64_t moved = count * io.size;
    if (io.in) {
        for (uint64_t i = 0; i < count; i++)
            OVLAN_LIBC(memcpy)(element(regs->rdi, i, io.size, down), page->shared_buffer + i * io.size, io.size);
        regs->rdi = down ? regs->rdi - moved : regs->rdi + moved;
    } else {
        regs->rsi = down ? regs->rsi - moved : regs->rsi + moved;
    }
    // If 5 more elements are wanted than fit, RCX is left at 5 and rip stays, so the next
    // exception moves those 5 and completes the instruction.
    if (io.repeat)
        regs->rcx -= count;
    // A repeated instruction with elements left runs again and raises the next #VC.
    *advance = !io.repeat || regs->rcx == 0;
    return 0;
}

}  // namespace

// Returns before io is read when decoding fails. Only string_io can change advance, so the caller
// must set it to true beforehand.
int vc_handle_ioio(ghcb* page, vc_context* context, bool* advance)
{
    ioio_access io;
    if (!ioio_decode(context, &io))
        return -1;
    return io.string ? string_io(page, context, io, advance) : port_io(page, context, io);
}
