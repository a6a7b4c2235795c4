/*
 * Tests the BIOS disk probe, which fills the EDD records and the MBR signatures in
 * setup_boot_params. The fixture keeps a map of drives and answers INT 13h from it, so a test
 * describes its drives, sets a command line, runs the probe and then reads the boot parameters,
 * the screen and the logged BIOS calls. The placement test also varies the data segment, the heap
 * end and the heap flag, because they decide whether and where a sector can be read. Tests that
 * loop over cases call SetUp() again for each one, since drives and results would otherwise carry
 * over.
 */
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "disk_probe.h"
#include "heap.h"
#include "setup_state.h"
#include "setup_test.h"

namespace {

// Defaults describe a healthy drive with EDD, and a test names only what differs. Designated
// initialisers must keep the order of these fields.
struct Drive {
    bool edd = true;
    uint16_t sector_size = 512;
    uint32_t signature = 0;
    bool boot_flag = true;
    bool read_fails = false;
    // CL holds the sector count in its low six bits and cylinder bits 8 and 9 in the top two, with
    // the rest of the cylinder in CH. The default 0x0F, 0x3F thus means cylinder 0x0F and 63
    // sectors.
    uint8_t ch = 0x0F, cl = 0x3F, dh = 0x0F;  // legacy geometry answer
};

class DiskProbeTest : public SetupTest {
protected:
    std::map<uint8_t, Drive> drives;
    // Reads that the fake refuses are not entered here, but calls(0x02) counts them.
    std::vector<std::pair<uint16_t, uint16_t>> sector_reads;  // ES:BX of each read

    void SetUp() override
    {
        SetupTest::SetUp();
        drives.clear();
        sector_reads.clear();
        setup_boot_params.hdr.loadflags = CAN_USE_HEAP;
        // A heap end of 0xFBF0 leaves ample room behind SETUP_END; the state after a plain reset
        // is an empty heap, in which no sector would fit.
        setup_heap = {SETUP_END, 0xFBF0};
        // The handler lives in the fake's state and is lost with a reset, so it is installed after
        // the base class has set up.
        m().bios[0x13] = [this](bios_regs& r) { serve(r); };
    }

    // Failure is reported by returning early with the registers as they came in. That reads as an
    // error only because the caller enters with carry set; a served function clears it.
    void serve(bios_regs& r)
    {
        auto it = drives.find(r.dl);
        if (it == drives.end())
            return;  // carry stays set
        const Drive& d = it->second;
        switch (r.ah) {
        case 0x41:
            // The EDD check needs 0x55AA in BX on entry and answers with the bytes swapped,
            // 0xAA55.
            if (!d.edd || r.bx != 0x55AA)
                return;
            r.eflags &= ~EFLAGS_CF;
            r.bx = 0xAA55;
            r.ah = 0x30;
            r.cx = 0x0007;
            break;
        case 0x48: {
            // DS:SI may name an object of the program rather than plain memory, and fake::at
            // resolves both.
            uint8_t* p = fake::at(r.ds, r.si);
            uint16_t size = 0x1E, bps = d.sector_size;
            // The block opens with its own length, 0x1E or 30 bytes, and holds the bytes per
            // sector at offset 24.
            std::memcpy(p, &size, 2);
            std::memcpy(p + 24, &bps, 2);
            p[16] = r.dl;  // a recognisable total-sector byte
            r.eflags &= ~EFLAGS_CF;
            r.ah = 0;
            break;
        }
        case 0x08:
            r.eflags &= ~EFLAGS_CF;
            r.ch = d.ch, r.cl = d.cl, r.dh = d.dh;
            break;
        case 0x02: {
            // Only a read of one sector at cylinder 0, head 0, sector 1 is served, which is where
            // the MBR lies. CX = 1 encodes both the cylinder and the sector.
            if (r.al != 1 || r.cx != 1 || r.dh != 0 || d.read_fails)
                return;
            sector_reads.emplace_back(r.es, r.bx);
            // The disk's sector, 512 bytes at least whatever EDD reported.
            std::vector<uint8_t> sector(d.sector_size < 512 ? 512 : d.sector_size, 0xEE);
            // The four signature bytes lie at 0x1B8 and the boot flag at 0x1FE. The 0xEE filler
            // elsewhere makes a signature taken from the wrong offset differ from the expected
            // one.
            std::memcpy(&sector[0x1B8], &d.signature, 4);
            sector[0x1FE] = d.boot_flag ? 0x55 : 0;
            sector[0x1FF] = d.boot_flag ? 0xAA : 0;
            for (size_t i = 0; i < sector.size(); i++)
                *fake::at(r.es, static_cast<uint16_t>(r.bx + i)) = sector[i];
            r.eflags &= ~EFLAGS_CF;
            break;
        }
        }
    }

    // Counts from the log of input registers, which is written before the handler runs, so a
    // refused call counts and an AH changed by the answer does not matter.
    int calls(uint8_t ah)
    {
        int n = 0;
        for (const auto& [i, r] : m().bios_calls)
            n += i == 0x13 && r.ah == ah;
        return n;
    }
};

TEST_F(DiskProbeTest, RecordsAndSignatures)
{
    // CH = 0xFF and CL = 0xFF decode to cylinder 0xFF | 0x300 = 0x3FF and 0xFF & 0x3F = 63
    // sectors.
    drives[0x80] = {.signature = 0x11223344, .ch = 0xFF, .cl = 0xFF, .dh = 0xFE};
    drives[0x81] = {.signature = 0x55667788, .boot_flag = false};
    drives[0x82] = {.edd = false, .signature = 0x99AABBCC};
    fake::set_command_line("root=/dev/sda1");
    disk_edd_probe();

    EXPECT_EQ(m().screen, "Probing EDD (edd=off to disable)... ok\r\n");
    ASSERT_EQ(setup_boot_params.eddbuf_entries, 2);
    const edd_record& e = setup_boot_params.eddbuf[0];
    EXPECT_EQ(e.drive, 0x80);
    EXPECT_EQ(e.edd_version, 0x30);
    EXPECT_EQ(e.interface_bits, 0x0007);
    EXPECT_EQ(e.legacy_cylinders, 0x3FF);
    EXPECT_EQ(e.legacy_heads, 0xFE);
    EXPECT_EQ(e.legacy_sectors, 0x3F);
    EXPECT_EQ(e.drive_params[0], 0x1E);
    // The fake puts the drive number in byte 16, so this shows that the parameter block belongs to
    // this drive.
    EXPECT_EQ(e.drive_params[16], 0x80);
    EXPECT_EQ(setup_boot_params.eddbuf[1].drive, 0x81);

    // 0x81's sector has no boot flag but its signature slot is filled; 0x82 has no EDD but a 512-byte MBR.
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 3);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0x11223344u);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[1], 0x55667788u);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[2], 0x99AABBCCu);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[3], 0u);
    // Sixteen drive numbers, 0x80 to 0x8F, are asked although three exist: a missing drive does
    // not end the search.
    EXPECT_EQ(calls(0x41), 16);
    EXPECT_EQ(calls(0x02), 16);
}

TEST_F(DiskProbeTest, SixRecordsAtMostButSixteenSignatures)
{
    for (uint8_t d = 0x80; d < 0x88; d++)
        drives[d] = {.signature = 0xA0u + d};
    drives[0x83].read_fails = true;
    disk_edd_probe();
    EXPECT_EQ(setup_boot_params.eddbuf_entries, 6);
    EXPECT_EQ(setup_boot_params.eddbuf[5].drive, 0x85);
    // The count is the highest filled slot plus one, not the number of good reads: seven reads
    // succeed, and the failed 0x83 leaves a zero gap in slot 3.
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 8);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[3], 0u);  // its read failed
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[7], 0xA0u + 0x87);
}

TEST_F(DiskProbeTest, Options)
{
    // Skipping the MBR drops the sector reads but keeps the records, while "off" drops both and
    // prints nothing even without "quiet". An empty value behaves like "on".
    const struct {
        const char* cmdline;
        bool records, signatures;
        const char* screen;
    } cases[] = {
        {"edd=off", false, false, ""},
        {"edd=skip quiet", true, false, ""},
        {"edd=skipmbr", true, false, "Probing EDD (edd=off to disable)... ok\r\n"},
        {"edd=on quiet", true, true, ""},
        {"edd= quiet", true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        SetUp();
        drives[0x80] = {.signature = 0x1234};
        fake::set_command_line(c.cmdline);
        disk_edd_probe();
        EXPECT_EQ(setup_boot_params.eddbuf_entries, c.records ? 1 : 0);
        EXPECT_EQ(calls(0x41), c.records ? 16 : 0);
        EXPECT_EQ(calls(0x02), c.signatures ? 16 : 0);
        EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, c.signatures ? 1 : 0);
        EXPECT_EQ(m().screen, c.screen);
    }
}

// The sector buffer lies behind setup_end, aligned as a linear address to
// the sector size; its offset must leave the sector below the heap end, and
// the sector may not cross a 64 KiB boundary.
TEST_F(DiskProbeTest, SectorBufferPlace)
{
    // With DS 0x1000 the buffer starts at linear 0x10000 + 0x5A00 and ends at offset 0x5C00, so a
    // heap end of 0x5C00 just fits and 0x5B00 does not. With DS 0x1010 the 4096-byte boundary
    // 0x16000 lies at offset 0x16000 - 0x10100 = 0x5F00. In the 64 KiB row the multiple of 3000
    // behind setup_end is 63000, and a sector there would end at 66000, past 65536.
    const struct {
        const char* what;
        uint16_t ds;
        uint16_t sector_size;
        uint16_t heap_end;
        bool can_use_heap;
        int want_offset;  // -1: no read
    } cases[] = {
        {"the segment QEMU's loader uses", 0x1000, 512, 0xFBF0, true, 0x5A00},
        {"4096-byte sectors", 0x1000, 4096, 0xFBF0, true, 0x6000},
        {"aligned as a linear address", 0x1010, 4096, 0xFBF0, true, 0x5F00},
        {"a heap too small for the sector", 0x1000, 512, 0x5B00, true, -1},
        {"a heap exactly one sector long", 0x1000, 512, 0x5C00, true, 0x5A00},
        {"a sector across 64 KiB", 0x09C0, 3000, 0xFBF0, true, -1},
        // A reported size below 512 bytes gets the room of a 512-byte sector,
        // which the read fills and the signature and boot flag lie in.
        {"a drive that reports 256-byte sectors", 0x1000, 256, 0xFBF0, true, 0x5A00},
        {"room for 256 bytes only", 0x1000, 256, 0x5B00, true, -1},
        {"no heap", 0x1000, 512, 0xFBF0, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Set after SetUp(), which would put the usual heap end and flag back over the row's
        // values.
        m().ds = c.ds;
        setup_heap.end = c.heap_end;
        setup_boot_params.hdr.loadflags = c.can_use_heap ? CAN_USE_HEAP : 0;
        drives[0x80] = {.sector_size = c.sector_size, .signature = 0xCAFEF00D};
        fake::set_command_line("quiet");
        disk_edd_probe();
        if (c.want_offset < 0) {
            EXPECT_TRUE(sector_reads.empty());
            EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 0);
            continue;
        }
        ASSERT_EQ(sector_reads.size(), 1u);
        EXPECT_EQ(sector_reads[0].first, c.ds);
        EXPECT_EQ(sector_reads[0].second, c.want_offset);
        EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0xCAFEF00Du);
    }
}

}  // namespace
