// The decompressor's early console: the serial port chosen from the command
// line and programmed through the port table, the VGA text screen with its
// cursor in screen_info, numbers, the message forms, and silence when nothing
// is configured.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_state.h"
#include "console.h"
#include "fake_hw.h"
#include "legacy_state.h"

namespace {

constexpr uint16_t COM1 = 0x3F8;

class EarlyConsole : public LegacyTest {};

// The divisor uart_init latched: the two bytes written to the data and
// interrupt-enable registers while the line control had the latch bit.
int latched_divisor(uint16_t port)
{
    const auto& writes = fake_hw::state().port_writes;
    for (size_t i = 0; i + 2 < writes.size(); i++)
        if (writes[i].first == port + 3 && (writes[i].second & 0x80) && writes[i + 1].first == port &&
            writes[i + 2].first == port + 1)
            return writes[i + 1].second | writes[i + 2].second << 8;
    return -1;
}

TEST_F(EarlyConsole, TheCommandLineChoosesPortAndRate)
{
    struct Case {
        const char* cmdline;
        uint16_t port;
        int divisor;  // -1: nothing programmed
    } cases[] = {
        {"earlyprintk=serial", COM1, 12},
        {"earlyprintk=ttyS1,115200", 0x2F8, 1},
        {"earlyprintk=serial,ttyS1,115200", 0x2F8, 1},
        {"earlyprintk=serial,ttyS0,115200", COM1, 1},
        {"earlyprintk=serial,0x2e8,57600", 0x2E8, 2},
        {"earlyprintk=,ttyS1", 0x2F8, 12},
        {"earlyprintk=serial,0x,19200", COM1, 12},
        // Above the UART's clock rate the fastest divisor, not 0.
        {"earlyprintk=serial,ttyS0,230400", COM1, 1},
        {"earlyprintk=vga console=uart8250,io,0x3f8,115200n8", COM1, 1},
        {"console=uart8250,io,0x2f8,38400", 0x2F8, 3},
        {"earlyprintk=vga", 0, -1},
        {"console=ttyS0", 0, -1},
        {"console=uart8250,io,0x0,9600", 0, -1},
        {"quiet", 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        legacy_state_reset();
        LegacyBlock block(c.cmdline);
        console_setup();
        EXPECT_EQ(uart_base_port, c.port);
        EXPECT_EQ(latched_divisor(c.port ? c.port : COM1), c.divisor);
    }
}

TEST_F(EarlyConsole, WithoutARateTheUartKeepsItsOwn)
{
    LegacyBlock block("console=uart,io,0x3f8");
    // Line control, then the latched divisor 6 (19200 baud) it is read back from.
    fake_hw::state().port_reads[COM1 + 3] = {0x03, 0x03};
    fake_hw::state().port_reads[COM1 + 0] = {6};
    fake_hw::state().port_reads[COM1 + 1] = {0};
    console_setup();
    EXPECT_EQ(uart_base_port, COM1);
    EXPECT_EQ(latched_divisor(COM1), 6);
}

TEST_F(EarlyConsole, UartInitProgramsEightNOne)
{
    fake_hw::state().port_reads[COM1 + 3] = {0x03};
    uart_init(COM1, 9600);
    std::vector<std::pair<uint16_t, uint8_t>> want = {
        {COM1 + 3, 0x03}, {COM1 + 1, 0}, {COM1 + 2, 0}, {COM1 + 4, 0x03},
        {COM1 + 3, 0x83}, {COM1 + 0, 12}, {COM1 + 1, 0}, {COM1 + 3, 0x03},
    };
    EXPECT_EQ(fake_hw::state().port_writes, want);
}

TEST_F(EarlyConsole, SerialLinesEndInCarriageReturnAndLineFeed)
{
    uart_base_port = COM1;
    // The transmitter is busy twice, then empty.
    fake_hw::state().port_reads[COM1 + 5] = {0x00, 0x00, 0x20};
    console_write("a\nb");
    EXPECT_EQ(serial_output(), "a\r\nb");
    EXPECT_EQ(fake_hw::state().pauses, 2u);
}

TEST_F(EarlyConsole, NumbersAndMessages)
{
    uart_base_port = COM1;
    console_write_number(0, 10, 1);
    console_write(" ");
    console_write_number(255, 16, 4);
    console_write(" ");
    console_write_hex(0x1F);
    console_write(" ");
    console_write_dec(18446744073709551615ull);
    console_write(" ");
    console_write_number(5, 2, 70);
    EXPECT_EQ(serial_output(), "0 00ff 000000000000001f 18446744073709551615 " + std::string(61, '0') + "101");

    fake_hw::state().port_writes.clear();
    warn_message("careful");
    EXPECT_EQ(serial_output(), "\r\n\r\ncareful\r\n\r\n");
}

TEST_F(EarlyConsole, FatalErrorsHaltAfterTheirFrame)
{
    uart_base_port = COM1;
    EXPECT_EQ(FAKE_HW_RUN(fatal_error("broken")), fake_hw::Stop::halted);
    EXPECT_EQ(serial_output(), "\r\n\r\nbroken\r\n\r\n -- System halted");

    // The formatted form drops one trailing line feed, not two.
    fake_hw::state().port_writes.clear();
    EXPECT_EQ(FAKE_HW_RUN(fatal_error_fmt("TDX: %s %d\n\n", "failed", 7)), fake_hw::Stop::halted);
    EXPECT_EQ(serial_output(), "\r\n\r\nTDX: failed 7\r\n\r\n\r\n -- System halted");
}

// An 80x25 colour text screen in a buffer, every attribute 0x17.
class VgaConsole : public EarlyConsole {
protected:
    static constexpr int COLS = 80, LINES = 25;
    void SetUp() override
    {
        EarlyConsole::SetUp();
        for (int i = 0; i < COLS * LINES; i++) {
            cells[2 * i] = '.';
            cells[2 * i + 1] = 0x17;
        }
        vga_memory = reinterpret_cast<uint64_t>(cells);
        vga_crt_port = 0x3D4;
        vga_cols = COLS;
        vga_lines = LINES;
    }
    std::string row(int y) const
    {
        std::string out;
        for (int x = 0; x < COLS; x++)
            out.push_back(static_cast<char>(cells[2 * (y * COLS + x)]));
        return out;
    }
    bool attributes_kept() const
    {
        for (int i = 0; i < COLS * LINES; i++)
            if (cells[2 * i + 1] != 0x17)
                return false;
        return true;
    }
    // The cursor position the CRT controller was told last.
    static int cursor()
    {
        const auto& w = fake_hw::state().port_writes;
        int high = -1, low = -1;
        for (size_t i = 0; i + 1 < w.size(); i++) {
            if (w[i] == std::pair<uint16_t, uint8_t>{0x3D4, 14} && w[i + 1].first == 0x3D5)
                high = w[i + 1].second;
            if (w[i] == std::pair<uint16_t, uint8_t>{0x3D4, 15} && w[i + 1].first == 0x3D5)
                low = w[i + 1].second;
        }
        return high < 0 || low < 0 ? -1 : high << 8 | low;
    }
    uint8_t cells[2 * COLS * LINES];
};

TEST_F(VgaConsole, WritesAtTheCursorAndMovesIt)
{
    LegacyBlock block;
    block.bp.screen_info.orig_x = 3;
    block.bp.screen_info.orig_y = 2;
    console_write("hi\nyo");
    EXPECT_EQ(row(2).substr(0, 6), "...hi.");
    EXPECT_EQ(row(3).substr(0, 3), "yo.");
    EXPECT_EQ(block.bp.screen_info.orig_x, 2);
    EXPECT_EQ(block.bp.screen_info.orig_y, 3);
    EXPECT_EQ(cursor(), 3 * COLS + 2);
    EXPECT_TRUE(attributes_kept());
}

TEST_F(VgaConsole, AFullRowThenALineFeedAdvancesTwoRows)
{
    LegacyBlock block;
    console_write((std::string(COLS, 'x') + "\n").c_str());
    EXPECT_EQ(row(0), std::string(COLS, 'x'));
    EXPECT_EQ(block.bp.screen_info.orig_y, 2);
    EXPECT_EQ(block.bp.screen_info.orig_x, 0);
}

TEST_F(VgaConsole, TheLastRowScrollsAndKeepsTheCursorThere)
{
    LegacyBlock block;
    block.bp.screen_info.orig_y = LINES - 1;
    console_write("one\ntwo");
    EXPECT_EQ(row(LINES - 2).substr(0, 4), "one.");
    EXPECT_EQ(row(LINES - 1), "two" + std::string(COLS - 3, ' '));
    EXPECT_EQ(row(0), std::string(COLS, '.'));
    EXPECT_EQ(block.bp.screen_info.orig_y, LINES - 1);
    EXPECT_TRUE(attributes_kept());
}

TEST_F(VgaConsole, ALoaderCursorOffTheScreenIsClampedToIt)
{
    LegacyBlock block;
    block.bp.screen_info.orig_x = 200;
    block.bp.screen_info.orig_y = 60;
    console_write("A");
    // A at the last cell, then a new line: the screen scrolls, A moves up a row.
    EXPECT_EQ(row(LINES - 2)[COLS - 1], 'A');
    EXPECT_EQ(block.bp.screen_info.orig_x, 0);
    EXPECT_EQ(block.bp.screen_info.orig_y, LINES - 1);
}

TEST_F(EarlyConsole, NothingConfiguredWritesNothingAndKeepsTheCursor)
{
    LegacyBlock block;
    block.bp.screen_info.orig_x = 7;
    block.bp.screen_info.orig_y = 9;
    console_write("lost\n");
    warn_message("lost too");
    EXPECT_EQ(FAKE_HW_RUN(fatal_error("silent")), fake_hw::Stop::halted);
    EXPECT_TRUE(fake_hw::state().port_writes.empty());
    EXPECT_EQ(block.bp.screen_info.orig_x, 7);
    EXPECT_EQ(block.bp.screen_info.orig_y, 9);

    // A screen without the block to keep its cursor in stays silent too.
    active_boot_params = nullptr;
    vga_cols = 80;
    vga_lines = 25;
    console_write("x");
    EXPECT_TRUE(fake_hw::state().port_writes.empty());
}

}  // namespace
