// The paging-level switch of the legacy path: the decision, the trampoline's
// place, the toggle template's bytes and fix-up, the new top tables both ways,
// and the borrowed low memory given back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_state.h"
#include "fake_hw.h"
#include "legacy_state.h"
#include "paging_levels.h"
#include "sev.h"

namespace {

constexpr uint64_t KIB = 1024;

// Writes a word of the BIOS data area in the fake low memory. memcpy is needed because 0x413 is an
// odd address.
void put_low16(uint64_t at, uint16_t v)
{
    memcpy(hw::low_memory(at), &v, 2);
}

class PagingLevels : public LegacyTest {
protected:    static void la57_processor(bool has)
    {
        // Leaf 7 is believed only if leaf 0 reports it as present, so both are set; LA57 is bit 16
        // of the third word, ECX.
        fake_hw::state().cpuid[{0, 0}] = {7, 0, 0, 0};
        fake_hw::state().cpuid[{7, 0}] = {0, 0, has ? 1u << 16 : 0u, 0};
    }
};

TEST_F(PagingLevels, TrampolinePlacement)
{
    struct Record {
        uint64_t base, length;
        uint32_t type;
    };
    struct Case {
        const char* name;
        // The EBDA is given as a real-mode segment, an address divided by 16, so 1 KiB is 64
        // segments: 634 * 64 stands for 0x9E800, which rounds down to the page at 632 KiB.
        uint16_t conventional_kib, ebda_segment;
        bool efi;
        std::vector<Record> e820;
        // The lowest address of the two-page trampoline, which is 0x2000 below the limit found.
        // 639 KiB is 0x9FC00, rounded down to 0x9F000, so the trampoline starts at 0x9D000. A RAM
        // record only serves if 8 KiB fit in it below the limit, which rules out the 4 KiB one at
        // 576 KiB.
        uint64_t want;
    } cases[] = {
        {"639 KiB of conventional memory", 639, 0, false, {}, 0x9F000 - 0x2000},
        {"64 KiB is too little to believe", 64, 0, false, {}, 0x9F000 - 0x2000},
        {"an EBDA at 634 KiB below 639 KiB", 639, 634 * 64, false, {}, 632 * KIB - 0x2000},
        {"an EBDA at or below 128 KiB is ignored", 639, 0x2000, false, {}, 0x9F000 - 0x2000},
        {"RAM from 0 to 632 KiB", 639, 0, false, {{0, 632 * KIB, 1}}, 624 * KIB},
        {"a RAM record too small goes to the next lower one", 639, 0, false,
         {{0, 0x10000, 1}, {576 * KIB, 4 * KIB, 1}}, 0x10000 - 0x2000},
        {"records at or above the limit and other types are skipped", 639, 0, false,
         {{0, 0x50000, 1}, {0x60000, 0x20000, 2}, {0x9F000, 0x1000, 1}}, 0x50000 - 0x2000},
        {"a RAM record is cut at the limit", 639, 0, false, {{0x90000, 0x100000, 1}}, 0x9F000 - 0x2000},
        {"an EFI loader's block: limit 0x9F000, no BIOS data read", 64, 100 * 64, true, {{0, 0xA0000, 1}},
         0x9F000 - 0x2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset comes first and this case's BIOS words are laid on top, so nothing of the
        // previous case decides the result.
        legacy_state_reset();
        put_low16(0x413, c.conventional_kib);
        put_low16(0x40E, c.ebda_segment);
        boot_params bp{};
        if (c.efi)
            bp.efi_info.loader_signature = EFI64_LOADER_SIGNATURE;
        for (size_t i = 0; i < c.e820.size(); i++)
            bp.e820_table[i] = {c.e820[i].base, c.e820[i].length, c.e820[i].type};
        bp.e820_entries = static_cast<uint8_t>(c.e820.size());
        EXPECT_EQ(trampoline_choose(&bp), c.want);
    }
}

TEST_F(PagingLevels, AnE820CountBeyondTheTableIsCapped)
{
    put_low16(0x413, 639);
    boot_params bp{};
    // All records start at 4 GiB, far above the limit, so they are skipped; only record 0, set
    // next, can hold the trampoline.
    for (auto& e : bp.e820_table)
        e = {0x100000000, 0x1000, 1};
    bp.e820_table[0] = {0, 0x40000, 1};
    // Behind the table's 128 records, bytes that would read as a RAM record
    // ending at 0x80000 if record 129 were read.
    e820_record fake{0x70000, 0x10000, 1};
    // The address is computed from the start of the block because index 128 is already outside the
    // array.
    memcpy(reinterpret_cast<uint8_t*>(&bp) + offsetof(boot_params, e820_table) + 128 * sizeof fake, &fake, sizeof fake);
    bp.e820_entries = 200;
    // Record 0 ends at 0x40000, which gives 0x3E000. Had the record behind the table been read,
    // the answer would be 0x7E000.
    EXPECT_EQ(trampoline_choose(&bp), 0x40000u - 0x2000);
}

TEST_F(PagingLevels, TemplateBytesAndFixUp)
{
    // The offsets checked here are a contract: the far jump, the fix-up and the installer all rely
    // on them, so moving an instruction in the template means changing them together.
    const uint8_t* t = paging_toggle_template;
    EXPECT_EQ(t[0x00], 0x41);
    EXPECT_EQ(t[0x01], 0x57) << "push r15 first";
    EXPECT_EQ(t[0x1C], 0xCB) << "the prologue ends in a far return";
    EXPECT_EQ(std::vector<uint8_t>(t + 0x1D, t + 0x21), (std::vector<uint8_t>{0x48, 0xC1, 0xE3, 0x20}))
        << "the epilogue at 0x1D shifts the kept RSP half back";
    EXPECT_EQ(t[0x2E], 0xC3) << "and returns";
    EXPECT_EQ(std::vector<uint8_t>(t + 0x2F, t + 0x32), (std::vector<uint8_t>{0x0F, 0x20, 0xC0}))
        << "the 32-bit part at 0x2F reads CR0";
    EXPECT_EQ(t[0x5F], 0xEA);
    // Behind the far jump's opcode at 0x5F come a 4-byte offset and a 2-byte selector, which ends
    // the code at 0x66. The word there is not code: it names 0x60, the place of the operand that
    // has to be relocated.
    uint32_t operand;
    uint16_t selector, fixup;
    memcpy(&operand, t + 0x60, 4);
    memcpy(&selector, t + 0x64, 2);
    memcpy(&fixup, t + 0x66, 2);
    EXPECT_EQ(operand, 0x1Du);
    EXPECT_EQ(selector, 0x10);
    EXPECT_EQ(fixup, 0x60);
    EXPECT_EQ(std::vector<uint8_t>(t + 0x68, t + 0xA0), std::vector<uint8_t>(0x38, 0));

    // The page is filled with 0x90 beforehand, so bytes that the installer leaves alone can be
    // told from the template's zeros.
    std::vector<uint8_t> page(4096, 0x90);
    // The buffer written and the address the copy will run at are separate arguments; the jump
    // target must be computed from the second, not from where the vector happens to lie.
    paging_toggle_install(page.data(), 0x12345000, PAGING_TOGGLE_CODE_SIZE);
    EXPECT_EQ(memcmp(page.data(), t, 0x60), 0);
    memcpy(&operand, page.data() + 0x60, 4);
    EXPECT_EQ(operand, 0x1234501Du) << "the far jump lands on the copy's epilogue";
    EXPECT_EQ(page[0x66], 0x90) << "only the code is copied";
    const uint64_t gdt[3] = {0, 0x00CF9B000000FFFF, 0x00AF9B000000FFFF};
    EXPECT_EQ(memcmp(page.data() + PAGING_TOGGLE_GDT_AT, gdt, sizeof gdt), 0);
}

TEST_F(PagingLevels, NewTopTablesBothWays)
{
    // Bit 51 plays the memory encryption bit. It sits in CR3 and in table entries but is no part
    // of an address, so both readers below have to strip it along with the low flag bits.
    encryption_mask = 1ull << 51;
    alignas(4096) uint64_t current[512] = {};
    current[0] = 0x0000000123456000 | encryption_mask | 0x63;
    uint64_t cr3 = reinterpret_cast<uint64_t>(current) | encryption_mask | 0x18;
    fake_hw::state().cr3 = cr3;
    EXPECT_EQ(paging_current_top(), reinterpret_cast<uint64_t>(current));
    EXPECT_EQ(paging_first_lower_table(paging_current_top()), 0x123456000u);

    // Filled with 0xFFFF so that an entry which is not written shows up; slots 1 to 511 must be
    // cleared, as leftovers would be taken for mappings.
    std::vector<uint64_t> table(512, 0xFFFF);
    paging_fill_5level_top(table.data(), 0x7654321000);
    std::vector<uint64_t> want(512, 0);
    want[0] = 0x7654321067;
    EXPECT_EQ(table, want);
}

// The legacy 64-bit entry's step, with the switch run by the fake toggle.
class LevelConfigure : public PagingLevels {
protected:
    void SetUp() override
    {
        PagingLevels::SetUp();
        put_low16(0x413, 639);
        // Covers 0x80000 to 0x9FFFF, which includes the trampoline at 0x9D000 to 0x9EFFF. As 13 is
        // odd, 256 neighbouring bytes all differ, so a page restored wrongly or at an odd offset
        // is noticed.
        for (uint64_t a = 0x80000; a < 0xA0000; a++)
            *hw::low_memory(a) = static_cast<uint8_t>(a * 13);
        saved.assign(hw::low_memory(0x80000), hw::low_memory(0x80000) + 0x20000);
        // Only the switch down to four levels follows this entry; the way up just hangs the whole
        // of current under a new table. The single marker in lower[7] makes the copied table
        // recognisable.
        current[0] = reinterpret_cast<uint64_t>(lower) | 0x63;
        lower[7] = 0xABCDE063;
        fake_hw::state().cr3 = reinterpret_cast<uint64_t>(current);
    }
    bool low_memory_intact() const
    {
        return memcmp(hw::low_memory(0x80000), saved.data(), saved.size()) == 0;
    }
    alignas(4096) uint64_t current[512] = {};
    alignas(4096) uint64_t lower[512] = {};
    // The page for the final top table. It lies outside the borrowed low memory, so it stays valid
    // once that memory has its old contents back.
    alignas(4096) uint64_t spare[512] = {};
    std::vector<uint8_t> saved;
};

TEST_F(LevelConfigure, ToFiveLevels)
{
    la57_processor(true);
    LegacyBlock block("quiet");
    // Kept before the call, because the switch loads another GDT and the one in use now has to be
    // loaded again afterwards.
    const hw::DescriptorTable image_gdt = fake_hw::state().gdt;
    paging_level_configure(&block.bp, reinterpret_cast<uint8_t*>(spare));

    // With five levels the top index starts at bit 48, nine bits above the four-level 39, and the
    // fourth level has its full 512 entries.
    EXPECT_EQ((std::vector<uint32_t>{paging_5level, top_level_shift, p4d_entries}),
              (std::vector<uint32_t>{1, 48, 512}));
    // 0x9D000. Here the table takes the first page and the code the second, at 0x9E000, the
    // reverse of the EFI stub's layout.
    uint64_t t = 0x9F000 - 0x2000;
    EXPECT_EQ(trampoline_page, t);
    ASSERT_EQ(fake_hw::state().toggle_calls.size(), 1u);
    EXPECT_EQ(fake_hw::state().toggle_calls[0].code, t + 0x1000);
    EXPECT_EQ(fake_hw::state().toggle_calls[0].top_table, t);
    ASSERT_EQ(fake_hw::state().gdt_loads.size(), 2u);
    EXPECT_EQ(fake_hw::state().gdt_loads[0].base, t + 0x1000 + PAGING_TOGGLE_GDT_AT) << "the toggle's own GDT";
    EXPECT_EQ(fake_hw::state().gdt_loads[0].limit, 23);
    EXPECT_EQ(fake_hw::state().gdt_loads[1].base, image_gdt.base) << "then the image's again";
    // The toggle ran on a table in the borrowed page. CR3 must move to the copy in spare before
    // that page is restored, or the processor would be walking the old low-memory bytes as page
    // tables.
    EXPECT_EQ(fake_hw::state().cr3_writes.back(), reinterpret_cast<uint64_t>(spare));
    std::vector<uint64_t> want(512, 0);
    want[0] = reinterpret_cast<uint64_t>(current) | 0x67;
    EXPECT_EQ(std::vector<uint64_t>(spare, spare + 512), want);
    EXPECT_TRUE(low_memory_intact());
    EXPECT_TRUE(fake_hw::state().cr4 & CR4_LA57);
}

TEST_F(LevelConfigure, ToFourLevels)
{
    la57_processor(true);
    // The processor arrives with five levels on and the command line forbids them, so the switch
    // goes down.
    fake_hw::state().cr4 |= CR4_LA57;
    LegacyBlock block("root=/dev/sda no5lvl");
    paging_level_configure(&block.bp, reinterpret_cast<uint8_t*>(spare));
    // With four levels the fourth-level table is folded away: it counts as a single entry, and the
    // top index starts at bit 39.
    EXPECT_EQ((std::vector<uint32_t>{paging_5level, top_level_shift, p4d_entries}), (std::vector<uint32_t>{0, 39, 1}));
    ASSERT_EQ(fake_hw::state().toggle_calls.size(), 1u);
    EXPECT_EQ(std::vector<uint64_t>(spare, spare + 512), std::vector<uint64_t>(lower, lower + 512))
        << "the table under the first fifth-level slot becomes the top";
    EXPECT_EQ(fake_hw::state().cr3_writes.back(), reinterpret_cast<uint64_t>(spare));
    EXPECT_TRUE(low_memory_intact());
}

TEST_F(LevelConfigure, NothingSwitchesWhenTheDepthIsRight)
{
    struct Case {
        const char* name;
        const char* cmdline;
        bool has_la57, running_la57;
        uint32_t want_5level;
    } cases[] = {
        {"five wanted, five running", "quiet", true, true, 1},
        {"no5lvl, four running", "no5lvl", true, false, 0},
        {"no LA57 processor, four running", "quiet", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also drops the LA57 bit and the recorded calls of the case before, which is why the
        // processor and CR3 are set again below.
        legacy_state_reset();
        la57_processor(c.has_la57);
        if (c.running_la57)
            fake_hw::state().cr4 |= CR4_LA57;
        fake_hw::state().cr3 = reinterpret_cast<uint64_t>(current);
        LegacyBlock block(c.cmdline);
        paging_level_configure(&block.bp, reinterpret_cast<uint8_t*>(spare));
        // The variable describes the mode in force, so it has to be 1 even when the loader had
        // already turned five levels on and no switch took place.
        EXPECT_EQ(paging_5level, c.want_5level);
        EXPECT_TRUE(fake_hw::state().toggle_calls.empty());
        EXPECT_TRUE(fake_hw::state().cr3_writes.empty());
        // No low memory is borrowed when nothing switches, so there is nothing to give back later.
        EXPECT_EQ(trampoline_page, 0u);
    }
    // Without leaf 7 five levels are never wanted.
    legacy_state_reset();
    // The highest leaf is now 6 while leaf 7 still shows LA57: the bit must not be read without
    // checking leaf 0 first.
    fake_hw::state().cpuid[{0, 0}] = {6, 0, 0, 0};
    fake_hw::state().cpuid[{7, 0}] = {0, 0, 1u << 16, 0};
    LegacyBlock block("quiet");
    paging_level_configure(&block.bp, reinterpret_cast<uint8_t*>(spare));
    EXPECT_EQ(paging_5level, 0u);
}

TEST_F(LevelConfigure, TheBlockIsCleanedAndMadeActiveFirst)
{
    la57_processor(false);
    // Garbage in the high half of the command line's address, which only the
    // clean-up makes harmless before "no5lvl" is looked for.
    LegacyBlock block;
    // A sentinel that is not zero tells that the loader did not clear the block, so fields it did
    // not know about may hold garbage and are wiped.
    block.bp.sentinel = 1;
    // As the upper 32 bits of the address this would put the command line at 0x1234 times 4 GiB,
    // where reading for options would go wrong.
    block.bp.ext_cmd_line_ptr = 0x1234;
    block.bp.acpi_rsdp_addr = 0x55;
    // Cleared so that the check below sees the call's own assignment and not one left by the
    // fixture.
    active_boot_params = nullptr;
    paging_level_configure(&block.bp, reinterpret_cast<uint8_t*>(spare));
    EXPECT_EQ(active_boot_params, &block.bp);
    EXPECT_EQ(block.bp.ext_cmd_line_ptr, 0u);
    EXPECT_EQ(block.bp.acpi_rsdp_addr, 0u);
    EXPECT_EQ(block.bp.sentinel, 0u);
}

}  // namespace
