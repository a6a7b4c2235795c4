#include "graphics.h"

// No graphics output is looked for yet.
EFI_STATUS gop_screen_setup(screen_info* si, const efifb_request& request)
{
    (void)si;
    (void)request;
    return EFI_NOT_FOUND;
}

// The option's grammar is not read yet.
void efifb_option_parse(const char* option, efifb_request* request)
{
    (void)option;
    (void)request;
}
