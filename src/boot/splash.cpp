/*
 * Draws a BMP picture centred on the screen and switches the firmware console between text and
 * graphics. display_splash passes the section's bytes and the chosen background to
 * graphics_splash, which checks the output and the picture before it touches the screen. It then
 * fills the screen, reads the picture's area back into a buffer, lets bmp_convert work on that
 * buffer and writes it to the same place. The fill must come before the read-back, or the buffer
 * would hold the old screen contents.
 */
#include "boot/splash.h"

#include "boot/assert.h"
#include "boot/bmp.h"
#include "boot/efi-globals.h"
#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/ownership.h"
#include "efi/guids.h"
#include "efi/protocols/console_control.h"
#include "efi/protocols/graphics_output.h"

namespace {

constexpr uint8_t APPLE_BACKGROUND = 0xC0;

}  // namespace

EFI_GRAPHICS_OUTPUT_BLT_PIXEL splash_background()
{
    if (ST->FirmwareVendor && str16_compare_nocase(ST->FirmwareVendor, u"Apple") == 0)
        return EFI_GRAPHICS_OUTPUT_BLT_PIXEL{APPLE_BACKGROUND, APPLE_BACKGROUND, APPLE_BACKGROUND, 0};
    return EFI_GRAPHICS_OUTPUT_BLT_PIXEL{};
}

EFI_STATUS graphics_splash(const uint8_t* content, size_t len, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* background)
{
    ASSERT(content);
    ASSERT(background);

    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
    EFI_STATUS err = BS->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&gop));
    if (err != EFI_SUCCESS)
        return err;
    if (!gop || !gop->Mode || !gop->Mode->Info)
        return EFI_UNSUPPORTED;

    bmp_picture picture;
    if (!bmp_parse(ByteView(content, len), &picture))
        return EFI_UNSUPPORTED;

    // A picture larger than the screen is not drawn, so the buffer is never larger than
    // the screen either.
    UINT32 screen_width = gop->Mode->Info->HorizontalResolution, screen_height = gop->Mode->Info->VerticalResolution;
    // This check also keeps the unsigned subtractions below from wrapping.
    if (picture.width > screen_width || picture.height > screen_height)
        return EFI_UNSUPPORTED;
    // A 400x300 picture on a 1920x1080 screen lands at x = 760, y = 390; an odd remainder leaves
    // the extra pixel on the right or at the bottom.
    UINTN x = (screen_width - picture.width) / 2, y = (screen_height - picture.height) / 2;

    // Blt takes a non-const buffer for all its operations, but a video fill only reads the one
    // pixel.
    auto* fill = const_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(background);
    err = gop->Blt(gop, fill, EfiBltVideoFill, 0, 0, 0, 0, screen_width, screen_height, 0);
    if (err != EFI_SUCCESS)
        return err;

    // Not the halting allocation: the splash fails silently.
    size_t size;
    // Widening the width first makes the pixel count a size_t product instead of a 32-bit one; the
    // builtin then checks the step from pixels to bytes.
    if (__builtin_mul_overflow(size_t{picture.width} * picture.height, sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL), &size))
        return EFI_UNSUPPORTED;
    PoolPtr<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer;
    void* p = nullptr;
    err = BS->AllocatePool(EfiLoaderData, size, &p);
    if (err != EFI_SUCCESS)
        return err;
    buffer.reset(static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(p));

    // For this operation the first coordinate pair is the place on the screen and the second the
    // place in the buffer; the write at the end has them the other way round. The final 0 means
    // that rows are packed at the picture's width.
    err = gop->Blt(gop, buffer.get(), EfiBltVideoToBltBuffer, x, y, 0, 0, picture.width, picture.height, 0);
    if (err != EFI_SUCCESS)
        return err;
    bmp_convert(picture, buffer.get());

    // A firmware without the console control protocol counts as success here, so the picture is
    // still drawn.
    err = console_graphics_mode(true);
    if (err != EFI_SUCCESS)
        return err;
    return gop->Blt(gop, buffer.get(), EfiBltBufferToVideo, 0, 0, x, y, picture.width, picture.height, 0);
}

void display_splash(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                    const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1])
{
    ASSERT(loaded_image);
    ByteView splash = pe_section_view(loaded_image, sections[UNIFIED_SECTION_SPLASH]);
    if (!splash.data)
        return;
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL background = splash_background();
    graphics_splash(splash.data, splash.size, &background);
}

EFI_STATUS console_graphics_mode(bool graphics)
{
    EFI_CONSOLE_CONTROL_PROTOCOL* control = nullptr;
    EFI_STATUS err =
        BS->LocateProtocol(&EFI_CONSOLE_CONTROL_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&control));
    if (err == EFI_NOT_FOUND)
        return EFI_SUCCESS;  // nothing to switch
    if (err != EFI_SUCCESS)
        return err;

    EFI_CONSOLE_CONTROL_SCREEN_MODE current;
    BOOLEAN uga_exists, stdin_locked;
    err = control->GetMode(control, &current, &uga_exists, &stdin_locked);
    if (err != EFI_SUCCESS)
        return err;
    EFI_CONSOLE_CONTROL_SCREEN_MODE wanted = graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText;
    // Returning here also saves the wait below when there is nothing to change.
    if (current == wanted)
        return EFI_SUCCESS;

    // What was written so far stays readable for a moment before the screen changes.
    log_wait();
    err = control->SetMode(control, wanted);
    // This runs whether or not SetMode succeeded; its own result is dropped and SetMode's is
    // returned.
    ST->ConOut->EnableCursor(ST->ConOut, false);
    return err;
}
