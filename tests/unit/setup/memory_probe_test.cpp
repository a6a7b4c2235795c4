/*
 * Runs the memory probe against a scripted INT 15h and checks what it leaves in the boot
 * parameters. The handler installed by SetUp answers E820, E801 and AH=88h from the fixture's
 * fields, so a test sets those fields and then calls memory_map_probe once. Tests that loop over
 * cases call SetUp again to get fresh program variables and the three-entry map.
 */
#include <cstring>
#include <vector>

#include "memory_probe.h"
#include "setup_state.h"
#include "setup_test.h"

namespace {

constexpr uint32_t SMAP = 0x534D4150;

struct E801 {
    bool carry;
    uint16_t ax, bx, cx, dx;
};

class MemoryProbeTest : public SetupTest {
protected:
    std::vector<e820_record> map;
    // Call index (from 0) at which the BIOS sets the carry flag or answers
    // without "SMAP"; -1 for never. Without an end, the continuation never becomes 0.
    int carry_at = -1, bad_signature_at = -1;
    bool map_ends = true;
    // Carry is set by default, so E801 counts as unsupported unless a test replaces the answer.
    E801 e801 = {true, 0, 0, 0, 0};
    uint16_t ext_mem = 0;
    int calls = 0;

    void SetUp() override
    {
        SetupTest::SetUp();
        calls = 0;
        m().bios[0x15] = [this](bios_regs& r) {
            // A request with another signature or a buffer size other than 20 gets no answer and
            // is not counted.
            if (r.ax == 0xE820 && r.edx == SMAP && r.cx == 20) {
                int i = calls++;
                // Carry is cleared explicitly because the caller's flags come in with the
                // registers.
                r.eflags &= ~EFLAGS_CF;
                if (i == carry_at) {
                    r.eflags |= EFLAGS_CF;
                    return;
                }
                // The remainder keeps the index valid if the continuation runs past a map without
                // an end.
                const e820_record& e = map.at(r.ebx % map.size());
                std::memcpy(fake::at(r.es, r.di), &e, sizeof e);
                // The record is stored even when the signature is missing, so the probe has to
                // judge by EAX and not by the buffer.
                r.eax = i == bad_signature_at ? 0 : SMAP;
                // The continuation is the index of the next record. After the last one it is 0,
                // which ends the probe's loop: 0, 1, 2, then 0 for three entries.
                r.ebx = map_ends && r.ebx + 1 == map.size() ? 0 : r.ebx + 1;
            } else if (r.ax == 0xE801) {
                r.eflags = e801.carry ? EFLAGS_CF : 0;
                r.ax = e801.ax, r.bx = e801.bx, r.cx = e801.cx, r.dx = e801.dx;
            } else if (r.ah == 0x88) {
                r.ax = ext_mem;
            }
        };
        map = {{0, 0x9FC00, 1}, {0x9FC00, 0x400, 2}, {0x100000, 0x1FEE0000, 1}};
    }
};

TEST_F(MemoryProbeTest, E820TableAsTheBiosGivesIt)
{
    memory_map_probe();
    ASSERT_EQ(setup_boot_params.e820_entries, 3);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(setup_boot_params.e820_table[i].base, map[i].base);
        EXPECT_EQ(setup_boot_params.e820_table[i].length, map[i].length);
        EXPECT_EQ(setup_boot_params.e820_table[i].type, map[i].type);
    }
    // Each call hands back the continuation value of the one before.
    std::vector<uint32_t> continuations;
    // The recorded registers are those passed in, so EBX is the continuation the probe sent.
    for (const auto& [n, r] : m().bios_calls)
        if (n == 0x15 && r.ax == 0xE820)
            continuations.push_back(r.ebx);
    EXPECT_EQ(continuations, (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(MemoryProbeTest, E820EdgeCases)
{
    // Carry ends the list but keeps what was read, while a missing signature discards it. The last
    // case shows the limit of 128 entries with a BIOS that would go on.
    const struct {
        const char* what;
        int carry_at, bad_signature_at;
        bool ends;
        size_t entries;
        uint8_t want;
    } cases[] = {
        {"carry on the first call", 0, -1, true, 3, 0},
        {"carry on the third call keeps two", 2, -1, true, 3, 2},
        {"three entries, then no SMAP: all dropped", -1, 3, true, 5, 0},
        {"more than 128 entries", -1, -1, false, 200, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        carry_at = c.carry_at;
        bad_signature_at = c.bad_signature_at;
        map_ends = c.ends;
        // Growing keeps the three entries from SetUp and fills up with reserved ranges.
        map.resize(c.entries, {0x200000, 0x1000, 2});
        memory_map_probe();
        EXPECT_EQ(setup_boot_params.e820_entries, c.want);
    }
}

TEST_F(MemoryProbeTest, E801AndInt88)
{
    // AX counts KiB from 1 to 16 MiB and BX counts 64 KiB blocks above. BX is added only when AX
    // is exactly 0x3C00, 15 MiB: 0x3C00 + 0x100 * 64 is 0x7C00. With less there is a hole below 16
    // MiB, and AX alone counts.
    const struct {
        E801 answer;
        uint32_t want;
    } cases[] = {
        {{false, 0x3C00, 0x0100, 0, 0}, 0x7C00},              // 31 MiB
        {{false, 0x3C01, 0x0100, 0, 0}, 0},                   // more than 15 MiB below 16 MiB: rejected
        {{false, 0x2000, 0x0100, 0, 0}, 0x2000},
        {{false, 0x1111, 0x2222, 0x3C00, 0x1F00}, 0x3C00 + 0x1F00 * 64},  // CX/DX in place of AX/BX
        {{false, 0x3C00, 0x0001, 0, 0x0004}, 0},              // DX non-zero with CX 0: CX is taken
        {{false, 0x3C00, 0xFFFF, 0, 0}, 0x3C00 + 0xFFFFu * 64},
        {{true, 0x3C00, 0x0100, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        e801 = c.answer;
        // The AH=88h size is expected in each case, whether E801 succeeds or not.
        ext_mem = 0xFC00;
        memory_map_probe();
        EXPECT_EQ(setup_boot_params.alt_mem_k, c.want) << std::hex << c.answer.ax << " " << c.answer.cx;
        EXPECT_EQ(setup_boot_params.screen_info.ext_mem_k, 0xFC00);
    }
}

}  // namespace
