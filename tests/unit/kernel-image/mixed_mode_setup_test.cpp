// The pure steps of the switch into long mode on 32-bit firmware, run as the image
// runs them: the very 32-bit routines of mixed_mode.S, executed in compatibility mode
// (the test program is linked below 4 GiB). The GDT copy, the far-pointer fix-up and
// the identity map are checked byte by byte.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

struct CompatRegs {
    uint32_t eax, ecx, edx, ebx, esi, edi, ebp, routine;
};

}  // namespace

extern "C" {
void compat_mode_call(CompatRegs* regs, void* stack_top);

// What mixed_mode.S refers to besides its own symbols.
uint8_t firmware_64bit = 1;
alignas(4096) uint8_t mixed_mode_page_tables[0x6000];
void efi_stub_entry(void*, void*, void*) {}

void mixed_mode_gdt_build();
void mixed_mode_far_pointer_fix();
void mixed_mode_identity_map();
void mixed_mode_call32();
extern uint8_t mixed_mode_far_pointer[6];
}

namespace {

struct [[gnu::packed]] PseudoDescriptor {
    uint16_t limit;
    uint32_t base;
};

constexpr uint64_t CODE64_DESCRIPTOR = 0x00AF9B000000FFFFull;
constexpr uint32_t KEPT_EBX = 0xB1B1B1B1, KEPT_ESI = 0x51515151, KEPT_EBP = 0xBBBBBBBB;

uint32_t low(const void* p) {
    auto v = reinterpret_cast<uintptr_t>(p);
    EXPECT_LT(v, uintptr_t{1} << 32);
    return static_cast<uint32_t>(v);
}

// Memory below 4 GiB for the routine's data and stack.
class Low {
public:
    Low() {
        base_ = static_cast<uint8_t*>(
            mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
        if (base_ == MAP_FAILED)
            base_ = nullptr;
    }
    ~Low() {
        if (base_)
            munmap(base_, SIZE);
    }
    uint8_t* at(size_t offset) { return base_ + offset; }
    uint8_t* stack_top() { return base_ + SIZE; }
    bool ok() const { return base_ != nullptr; }

private:
    static constexpr size_t SIZE = 1 << 20;
    uint8_t* base_;
};

CompatRegs run(Low& mem, void (*routine)(), CompatRegs regs) {
    regs.routine = low(reinterpret_cast<void*>(routine));
    auto* in_low = reinterpret_cast<CompatRegs*>(mem.at(0));
    *in_low = regs;
    compat_mode_call(in_low, mem.stack_top());
    return *in_low;
}

class MixedModeSetup : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mem.ok());
        // A kernel without 32-bit program support faults on the far call: find out in a child.
        pid_t child = fork();
        if (child == 0) {
            run(mem, mixed_mode_far_pointer_fix, {0, 0, 0, 0, 0, low(mem.at(0x100)), 0, 0});
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            GTEST_SKIP() << "no 32-bit code segment for programs on this kernel";
    }
    Low mem;
};

TEST_F(MixedModeSetup, GdtCopyAppendsTheLongModeDescriptor) {
    struct Case {
        uint16_t limit;
        uint32_t selector;  // = bytes of whole firmware descriptors
        uint16_t new_limit;
    } cases[] = {
        {31, 0x20, 39},    // four descriptors
        {0x47, 0x48, 0x4F},  // nine, as 32-bit OVMF has them
        {0x2A, 0x28, 0x2F},  // a limit that ends inside a descriptor: that one is left out
        {7, 0x08, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        auto* firmware = mem.at(0x1000);
        for (size_t i = 0; i < 0x100; i++)
            firmware[i] = static_cast<uint8_t>(0x40 + i);
        auto* fw_gdtr = reinterpret_cast<PseudoDescriptor*>(mem.at(0x2000));
        *fw_gdtr = {c.limit, low(firmware)};
        auto* room = mem.at(0x3000);
        memset(room, 0xEE, 0x200);
        auto* gdtr = reinterpret_cast<PseudoDescriptor*>(mem.at(0x2100));
        *gdtr = {};

        CompatRegs out = run(mem, mixed_mode_gdt_build,
                             {low(fw_gdtr), 0, low(gdtr), KEPT_EBX, KEPT_ESI, low(room), KEPT_EBP, 0});
        EXPECT_EQ(out.eax, c.selector);
        EXPECT_EQ(gdtr->limit, c.new_limit);
        EXPECT_EQ(gdtr->base, low(room));
        EXPECT_EQ(memcmp(room, firmware, c.selector), 0);
        uint64_t appended;
        memcpy(&appended, room + c.selector, 8);
        EXPECT_EQ(appended, CODE64_DESCRIPTOR);
        EXPECT_EQ(room[c.selector + 8], 0xEE) << "written past the copy";
        EXPECT_EQ(out.ebx, KEPT_EBX);
        EXPECT_EQ(out.esi, KEPT_ESI);
        EXPECT_EQ(out.ebp, KEPT_EBP);
    }
}

// The image holds the distance from the pointer to mixed_mode_call32; made absolute
// it names mixed_mode_call32 wherever the image runs.
TEST_F(MixedModeSetup, FarPointerNamesTheThirtyTwoBitHalf) {
    uint32_t stored;
    memcpy(&stored, mixed_mode_far_pointer, 4);
    EXPECT_EQ(stored, low(reinterpret_cast<void*>(mixed_mode_call32)) - low(mixed_mode_far_pointer));
    EXPECT_GT(stored, 0x80000000u) << "the code lies before the data: a negative distance";

    // A copy as it would lie in an image placed elsewhere by the same distance.
    constexpr uint32_t moved = 0x12345000;
    auto* copy = mem.at(0x4000);
    memcpy(copy, mixed_mode_far_pointer, 6);
    CompatRegs out = run(mem, mixed_mode_far_pointer_fix, {0x10, 0, 0, KEPT_EBX, KEPT_ESI, low(copy), KEPT_EBP, 0});
    uint32_t offset;
    uint16_t selector;
    memcpy(&offset, copy, 4);
    memcpy(&selector, copy + 4, 2);
    EXPECT_EQ(offset, low(reinterpret_cast<void*>(mixed_mode_call32)) - low(mixed_mode_far_pointer) + low(copy));
    EXPECT_EQ(offset - low(copy) + moved, stored + moved);
    EXPECT_EQ(selector, 0x10);
    EXPECT_EQ(out.ebx, KEPT_EBX);
}

TEST_F(MixedModeSetup, IdentityMapOfFourGiB) {
    memset(mixed_mode_page_tables, 0, sizeof mixed_mode_page_tables);
    const uint32_t base = low(mixed_mode_page_tables);
    CompatRegs out =
        run(mem, mixed_mode_identity_map, {0, 0, 0, KEPT_EBX, KEPT_ESI, base, KEPT_EBP, 0});
    EXPECT_EQ(out.eax, base + 0x5000) << "CR3: the top-level table";
    EXPECT_EQ(out.ebx, KEPT_EBX);
    EXPECT_EQ(out.esi, KEPT_ESI);
    EXPECT_EQ(out.ebp, KEPT_EBP);

    auto entry = [&](size_t table, size_t i) {
        uint64_t e;
        memcpy(&e, mixed_mode_page_tables + table * 0x1000 + i * 8, 8);
        return e;
    };
    for (size_t i = 0; i < 2048; i++)
        ASSERT_EQ(entry(i / 512, i % 512), uint64_t{i} * 0x200000 | 0x83) << "directory entry " << i;
    for (size_t i = 0; i < 512; i++)
        EXPECT_EQ(entry(4, i), i < 4 ? uint64_t{base + i * 0x1000} | 0x3 : 0) << "PDPT entry " << i;
    for (size_t i = 0; i < 512; i++)
        EXPECT_EQ(entry(5, i), i == 0 ? uint64_t{base + 0x4000} | 0x3 : 0) << "top-level entry " << i;

    // Only the low halves are written: stale high halves would stay.
    memset(mixed_mode_page_tables, 0xFF, sizeof mixed_mode_page_tables);
    run(mem, mixed_mode_identity_map, {0, 0, 0, 0, 0, base, 0, 0});
    EXPECT_EQ(entry(0, 1), 0xFFFFFFFF00200083ull);
}

}  // namespace
