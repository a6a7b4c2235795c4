// The BMP reader (".splash"): bmp_parse, bmp_convert into a buffer of the picture's size,
// then the whole splash drawing on a small fake screen (its Blt checks every rectangle).
// Input: the BMP file.
#include <vector>

#include "boot/bmp.h"
#include "boot/splash.h"
#include "fake_firmware/screen.h"
#include "fuzz_input.h"
#include "stub_firmware.h"

namespace {

constexpr UINT32 SCREEN_WIDTH = 160;
constexpr UINT32 SCREEN_HEIGHT = 120;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteView file(data, size);
    bmp_picture picture;
    if (bmp_parse(file, &picture)) {
        if (picture.rows.size != picture.row_size * picture.height || picture.row_size % 4)
            fuzz_fail("the picture's rows do not match its size");
        std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels(size_t{picture.width} * picture.height);
        bmp_convert(picture, pixels.data());
    }

    StubFirmware firmware;
    firmware.fw().module<fake_firmware::Screen>().install(SCREEN_WIDTH, SCREEN_HEIGHT);
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL background{};
    graphics_splash(data, size, &background);
    return 0;
}
