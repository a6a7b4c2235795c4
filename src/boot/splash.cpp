#include "boot/splash.h"

#include "boot/efi-globals.h"
#include "boot/log.h"
#include "efi/guids.h"
#include "efi/protocols/console_control.h"

// Drawing the picture is not built yet: nothing is drawn.
void display_splash(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                    const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1])
{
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
    if (current == wanted)
        return EFI_SUCCESS;

    // What was written so far stays readable for a moment before the screen changes.
    log_wait();
    err = control->SetMode(control, wanted);
    ST->ConOut->EnableCursor(ST->ConOut, false);
    return err;
}
