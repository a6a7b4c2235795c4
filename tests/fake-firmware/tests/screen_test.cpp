// The drawable graphics output's screen and the bounds its Blt checks, and the console-control
// protocol.

#include <gtest/gtest.h>

#include <vector>

#include "efi/guids.h"
#include "fake_firmware/fixture.h"
#include "fake_firmware/screen.h"

namespace fake_firmware {
namespace {

class ScreenTest : public FakeFirmwareTest {};

// Compares all four bytes, Reserved included, so a copy that dropped that byte would show up.
bool same(const Pixel& a, const Pixel& b) {
    return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red && a.Reserved == b.Reserved;
}

// Works on an 8 x 4 screen small enough to check by coordinates: four accepted operations, each
// building on the pixels left by the one before, then six refused ones.
TEST_F(ScreenTest, BltOperationsAndTheirBounds) {
    auto& g = fw().module<Screen>();
    g.install(8, 4, Pixel{1, 1, 1, 1});
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
    ASSERT_EQ(boot_services()->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                              reinterpret_cast<void**>(&gop)),
              EFI_SUCCESS);
    EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 8u);
    EXPECT_EQ(gop->Mode->Info->VerticalResolution, 4u);

    Pixel red{0, 0, 255, 0};
    // Fills x 6 to 7 and y 2 to 3. The checks take the far corner and the pixel just left of the
    // block.
    EXPECT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 6, 2, 2, 2, 0), EFI_SUCCESS);
    EXPECT_TRUE(same(g.at(7, 3), red));
    EXPECT_TRUE(same(g.at(5, 3), Pixel{1, 1, 1, 1}));

    // A 2 x 2 buffer with a row delta of 3 pixels: read into its right column, draw back elsewhere.
    std::vector<Pixel> buffer(6, Pixel{9, 9, 9, 9});
    // With three pixels per row, the block lands at indexes 1, 2, 4 and 5; index 0 must keep its
    // filler.
    EXPECT_EQ(gop->Blt(gop, buffer.data(), EfiBltVideoToBltBuffer, 6, 2, 1, 0, 2, 2, 3 * sizeof(Pixel)), EFI_SUCCESS);
    EXPECT_TRUE(same(buffer[1], red));
    EXPECT_TRUE(same(buffer[0], Pixel{9, 9, 9, 9}));
    EXPECT_EQ(gop->Blt(gop, buffer.data(), EfiBltBufferToVideo, 1, 0, 0, 0, 2, 2, 3 * sizeof(Pixel)), EFI_SUCCESS);
    EXPECT_TRUE(same(g.at(0, 0), red));
    EXPECT_TRUE(same(g.at(1, 1), red));
    // Screen to screen needs no buffer. The red block at the origin is copied to x 3 to 4, y 0 to
    // 1.
    EXPECT_EQ(gop->Blt(gop, nullptr, EfiBltVideoToVideo, 0, 0, 3, 0, 2, 2, 0), EFI_SUCCESS);
    EXPECT_TRUE(same(g.at(4, 1), red));

    // In the wrap-around case, UINTN(-1) + 2 overflows to 1, which a plain x + width <= 8 test
    // would accept.
    struct Case {
        EFI_GRAPHICS_OUTPUT_BLT_OPERATION op;
        UINTN sx, sy, dx, dy, w, h;
    } refused[] = {
        {EfiBltVideoFill, 0, 0, 7, 0, 2, 1},          // one pixel past the right edge
        {EfiBltVideoFill, 0, 0, 0, 3, 1, 2},          // past the bottom
        {EfiBltVideoFill, 0, 0, 0, 0, 0, 1},          // empty
        {EfiBltVideoToBltBuffer, 0, 0, 0, 0, 9, 1},
        {EfiBltBufferToVideo, 0, 0, UINTN(-1), 0, 2, 1},  // no wrap-around
        {EfiBltVideoToVideo, 7, 0, 0, 0, 2, 1},
    };
    // Sixteen pixels cover the widest request, 9 x 1, so the buffer itself is large enough in each
    // case.
    std::vector<Pixel> big(16);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.op);
        EXPECT_EQ(gop->Blt(gop, big.data(), c.op, c.sx, c.sy, c.dx, c.dy, c.w, c.h, 0), EFI_INVALID_PARAMETER);
    }
    // Refused calls are logged along with their status, hence four successes plus six failures.
    EXPECT_EQ(g.blts().size(), 4u + 6u);
    EXPECT_EQ(g.blts().back().status, EFI_INVALID_PARAMETER);
}

TEST_F(ScreenTest, ConsoleControlModes) {
    auto& cc = fw().module<ConsoleControl>();
    cc.install(EfiConsoleControlScreenGraphics);
    EFI_CONSOLE_CONTROL_PROTOCOL* p = nullptr;
    ASSERT_EQ(boot_services()->LocateProtocol(&EFI_CONSOLE_CONTROL_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&p)),
              EFI_SUCCESS);
    EFI_CONSOLE_CONTROL_SCREEN_MODE mode;
    BOOLEAN gop, locked;
    EXPECT_EQ(p->GetMode(p, &mode, &gop, &locked), EFI_SUCCESS);
    EXPECT_EQ(mode, EfiConsoleControlScreenGraphics);
    EXPECT_EQ(p->SetMode(p, EfiConsoleControlScreenText), EFI_SUCCESS);
    // MaxValue only marks the end of the enum. The refused call leaves the text mode in force, yet
    // still counts as the second entry in sets().
    EXPECT_EQ(p->SetMode(p, EfiConsoleControlScreenMaxValue), EFI_INVALID_PARAMETER);
    EXPECT_EQ(cc.mode(), EfiConsoleControlScreenText);
    EXPECT_EQ(cc.sets().size(), 2u);
}

}  // namespace
}  // namespace fake_firmware
