/*
 * Runs the setup program as a whole on the fake machine, from its entry to the jump into protected
 * mode. SetUp plays the boot loader: it describes a suitable processor and fills in the loaded
 * header and command line. A test changes parts of that, runs setup_start or setup_main, and reads
 * the boot parameters, the screen and the event log. The log matters most, since it shows the
 * order of the BIOS queries.
 */
#include <algorithm>
#include <string>

#include "console.h"
#include "heap.h"
#include "setup_main.h"
#include "setup_state.h"
#include "setup_test.h"

namespace {

class SetupMainTest : public SetupTest {
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        // A processor that is fit: long mode and the required features.
        m().cpuid[{0, 0}] = {7, 0x756E6547, 0x6C65746E, 0x49656E69};
        m().cpuid[{1, 0}] = {0x000306A9, 0, 0, 0x0700A169};
        m().cpuid[{0x80000000, 0}] = {0x80000008, 0, 0, 0};
        // Values stand in the order EAX, EBX, ECX, EDX. Bit 29 of EDX in this leaf announces long
        // mode.
        m().cpuid[{0x80000001, 0}] = {0, 0, 0, 0x20000000};
        loaded_setup_header.header = SETUP_HEADER_MAGIC;
        loaded_setup_header.loadflags = LOADED_HIGH | CAN_USE_HEAP;
        loaded_setup_header.heap_end_ptr = 0xFE00;
        loaded_setup_header.code32_start = 0x100000;
        loaded_setup_header.vid_mode = 0x0F04;
        loaded_setup_header.cmd_line_ptr = 0x20000;
        // Six bytes include the terminator.
        fake::put(0x20000, "quiet", 6);
    }

    // Enters at setup_main, past the signature check that setup_start makes. The jump arrives as
    // an exception carrying its arguments, and a normal return is a failure.
    fake::EnteredProtectedMode run_main()
    {
        try {
            setup_main();
        } catch (const fake::EnteredProtectedMode& e) {
            return e;
        }
        ADD_FAILURE() << "setup_main did not reach protected mode";
        return {};
    }

    // Gives the index of the first event starting with the prefix, or the number of events if
    // there is none. A missing event thus compares as later than any that happened.
    size_t first_event(const std::string& prefix)
    {
        auto it = std::find_if(m().events.begin(), m().events.end(),
                               [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
        return static_cast<size_t>(it - m().events.begin());
    }
};

// Before the zero-initialised data is cleared, a stale serial port variable
// must not send the message to a port.
TEST_F(SetupMainTest, MissingSignatureHaltsWithItsMessageOnTheBiosConsoleOnly)
{
    setup_signature = 0;
    setup_serial_port = 0x3F8;
    EXPECT_THROW(setup_start(), fake::Halted);
    EXPECT_EQ(m().screen, "\aNo setup signature found...\r\n");
    EXPECT_TRUE(m().ports.empty());
    // The signature is checked before the clearing, so the variables still hold whatever was in
    // memory.
    EXPECT_FALSE(m().zero_data_cleared);
}

TEST_F(SetupMainTest, SequenceEndsInTheJumpWithTheBootParams)
{
    fake::EnteredProtectedMode e;
    try {
        setup_start();
    } catch (const fake::EnteredProtectedMode& entered) {
        e = entered;
    }
    EXPECT_TRUE(m().zero_data_cleared);
    EXPECT_EQ(e.target, 0x100000u);
    EXPECT_EQ(e.boot_params, 0x10000u + rm::offset_of(&setup_boot_params));
    // The program works on a copy of the loaded header inside the boot parameters.
    EXPECT_EQ(setup_boot_params.hdr.header, SETUP_HEADER_MAGIC);
    EXPECT_EQ(setup_boot_params.hdr.heap_end_ptr, 0xFE00);
    // 0xFE00 + 0x200 would be 0x10000, so the limit of 0x400 below the stack applies: 0xFFF0 -
    // 0x400.
    EXPECT_EQ(setup_heap.end, 0xFBF0);
    EXPECT_EQ(m().screen, "");  // "quiet": no EDD message

    // BIOS queries in their order, then the switch.
    size_t long_mode = first_event("int 15 ax=ec00"), e820 = first_event("int 15 ax=e820"),
           e801 = first_event("int 15 ax=e801"), kbd = first_event("int 16 ax=0200"),
           rate = first_event("int 16 ax=0305"), ist = first_event("int 15 ax=e980"),
           edd = first_event("int 13 ax=4100"), video = first_event("int 10 ax=0300"),
           cli = first_event("cli"), tables = first_event("tables");
    // Each comparison is strict and the last one is against the number of events, so the chain
    // also proves that each of these events took place.
    EXPECT_LT(long_mode, e820);
    EXPECT_LT(e820, e801);
    EXPECT_LT(e801, kbd);
    EXPECT_LT(kbd, rate);
    EXPECT_LT(rate, ist);
    EXPECT_LT(ist, edd);
    EXPECT_LT(edd, video);
    EXPECT_LT(video, cli);
    EXPECT_LT(cli, tables);
    EXPECT_LT(tables, m().events.size());
}

TEST_F(SetupMainTest, DebugAndAncientLoaderMessages)
{
    // Takes the place of "quiet" and has the same length. Further messages may now follow, so only
    // the start of the screen is compared.
    fake::put(0x20000, "debug", 6);
    // A loader that does not set CAN_USE_HEAP is the one called ancient.
    loaded_setup_header.loadflags = LOADED_HIGH;
    run_main();
    EXPECT_EQ(m().screen.rfind("early console in setup code\r\n"
                               "WARNING: Ancient bootloader, some functionality may be limited!\r\n", 0), 0u)
        << m().screen;
    // The heap ends where the program does, so it is empty.
    EXPECT_EQ(setup_heap.end, SETUP_END);
}

TEST_F(SetupMainTest, KeyboardAndIst)
{
    m().bios[0x16] = [](bios_regs& r) {
        if (r.ah == 0x02)
            r.al = 0x20;
    };
    // Replaces the INT 15h handler; calls other than this one return with their registers
    // unchanged. EDX carries the request's signature in and a result out.
    m().bios[0x15] = [](bios_regs& r) {
        if (r.ax == 0xE980 && r.edx == 0x47534943)
            r.eax = 0x11, r.ebx = 0x22, r.ecx = 0x33, r.edx = 0x44;
    };
    run_main();
    EXPECT_EQ(setup_boot_params.kbd_status, 0x20);
    // The four words are stored in the order EAX, EBX, ECX, EDX.
    EXPECT_EQ(setup_boot_params.ist_info[0], 0x11u);
    EXPECT_EQ(setup_boot_params.ist_info[3], 0x44u);
}

TEST_F(SetupMainTest, OldCommandLineProtocol)
{
    // The offset is compared with setup_move_size, 0x8000 here. Below it the base is the setup
    // segment: 0x10000 + 0x100. From there on the base is 0x90000, which gives 0x98000.
    const struct {
        uint16_t offset;
        uint32_t want;
    } cases[] = {
        {0x0100, 0x10100},  // in the setup segment
        {0x8000, 0x98000},  // not below setup_move_size: segment 0x9000
    };
    for (const auto& c : cases) {
        SetUp();
        // The old protocol is consulted only when the header has no pointer of its own.
        loaded_setup_header.cmd_line_ptr = 0;
        loaded_setup_header.setup_move_size = 0x8000;
        // The magic word at offset 0x20 of the setup segment makes the word after it valid as the
        // offset.
        uint16_t words[2] = {0xA33F, c.offset};
        fake::put(0x10020, words, sizeof words);
        run_main();
        EXPECT_EQ(setup_boot_params.hdr.cmd_line_ptr, c.want);
    }
    // Without the magic word there is no command line.
    SetUp();
    // SetUp has reset the machine, so the words stored by the loop no longer count.
    loaded_setup_header.cmd_line_ptr = 0;
    run_main();
    EXPECT_EQ(setup_boot_params.hdr.cmd_line_ptr, 0u);
}

}  // namespace
