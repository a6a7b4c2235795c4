#include "graphics.h"

// No graphics output is looked for yet.
EFI_STATUS gop_screen_setup(screen_info* si)
{
    (void)si;
    return EFI_NOT_FOUND;
}
