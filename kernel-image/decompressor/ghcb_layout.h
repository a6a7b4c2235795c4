#pragma once
// The Guest-Hypervisor Communication Block: the 4 KiB page that an SEV-ES
// guest shares with the hypervisor (the published layout, versions 1 and 2).
#include <stddef.h>
#include <stdint.h>

struct ghcb {
    uint8_t reserved_0[0x1F8];
    uint64_t rax;
    uint8_t reserved_1[0x308 - 0x200];
    uint64_t rcx;
    uint64_t rdx;
    uint64_t rbx;
    uint8_t reserved_2[0x390 - 0x320];
    uint64_t sw_exit_code;
    uint64_t sw_exit_info_1;
    uint64_t sw_exit_info_2;
    uint64_t sw_scratch;
    uint8_t reserved_3[0x3E8 - 0x3B0];
    uint64_t xcr0;
    // Bit n set: the u64 at offset 8 * n holds a valid value.
    uint8_t valid_bitmap[16];
    uint8_t reserved_4[0x800 - 0x400];
    uint8_t shared_buffer[2032];
    uint8_t reserved_5[10];
    uint16_t protocol_version;
    uint32_t usage;
};
static_assert(offsetof(ghcb, rax) == 0x1F8);
static_assert(offsetof(ghcb, rcx) == 0x308);
static_assert(offsetof(ghcb, rdx) == 0x310);
static_assert(offsetof(ghcb, rbx) == 0x318);
static_assert(offsetof(ghcb, sw_exit_code) == 0x390);
static_assert(offsetof(ghcb, sw_exit_info_1) == 0x398);
static_assert(offsetof(ghcb, sw_exit_info_2) == 0x3A0);
static_assert(offsetof(ghcb, sw_scratch) == 0x3A8);
static_assert(offsetof(ghcb, xcr0) == 0x3E8);
static_assert(offsetof(ghcb, valid_bitmap) == 0x3F0);
static_assert(offsetof(ghcb, shared_buffer) == 0x800);
static_assert(offsetof(ghcb, protocol_version) == 0xFFA);
static_assert(offsetof(ghcb, usage) == 0xFFC);
static_assert(sizeof(ghcb) == 4096);

// Valid-bitmap bits of the fields the guest and the hypervisor exchange.
enum : unsigned {
    GHCB_VALID_RAX = offsetof(ghcb, rax) / 8,
    GHCB_VALID_RCX = offsetof(ghcb, rcx) / 8,
    GHCB_VALID_RDX = offsetof(ghcb, rdx) / 8,
    GHCB_VALID_RBX = offsetof(ghcb, rbx) / 8,
    GHCB_VALID_SW_EXIT_CODE = offsetof(ghcb, sw_exit_code) / 8,
    GHCB_VALID_SW_EXIT_INFO_1 = offsetof(ghcb, sw_exit_info_1) / 8,
    GHCB_VALID_SW_EXIT_INFO_2 = offsetof(ghcb, sw_exit_info_2) / 8,
    GHCB_VALID_SW_SCRATCH = offsetof(ghcb, sw_scratch) / 8,
    GHCB_VALID_XCR0 = offsetof(ghcb, xcr0) / 8,
};

inline void ghcb_mark_valid(ghcb* page, unsigned bit)
{
    page->valid_bitmap[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

inline bool ghcb_is_valid(const ghcb* page, unsigned bit)
{
    return page->valid_bitmap[bit / 8] & (1u << (bit % 8));
}

// Nothing in the page counts as valid any more.
inline void ghcb_invalidate(ghcb* page)
{
    page->sw_exit_code = 0;
    for (uint8_t& byte : page->valid_bitmap)
        byte = 0;
}

// Exit codes the guest puts in sw_exit_code.
inline constexpr uint64_t SVM_EXIT_EXCEPTION_FIRST = 0x40;
inline constexpr uint64_t SVM_EXIT_EXCEPTION_LAST = 0x5F;
inline constexpr uint64_t SVM_EXIT_RDTSC = 0x6E;
inline constexpr uint64_t SVM_EXIT_CPUID = 0x72;
inline constexpr uint64_t SVM_EXIT_IOIO = 0x7B;
inline constexpr uint64_t SVM_EXIT_RDTSCP = 0x87;
inline constexpr uint64_t SVM_VMGEXIT_TERMINATE = 0x8000FFFE;

// The shared buffer's size bounds one string I/O exchange.
inline constexpr unsigned GHCB_SHARED_BUFFER_BYTES = sizeof(ghcb::shared_buffer);
