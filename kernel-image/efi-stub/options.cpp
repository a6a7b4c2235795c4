#include "options.h"

#include "firmware.h"

bool stub_nokaslr;
bool stub_noinitrd;
bool stub_no5lvl;
int32_t stub_mem_encrypt;
bool stub_nochunk;
bool stub_nosoftreserve;
bool stub_disable_early_pci_dma;
int32_t stub_log_level = 5;

// Load options are not converted yet: the kernel proper gets an empty command
// line of its own.
char* load_options_to_cmdline(const EFI_LOADED_IMAGE_PROTOCOL* image)
{
    (void)image;
    char* cmdline = nullptr;
    if (pool_alloc(EfiLoaderData, 1, &cmdline) != EFI_SUCCESS)
        return nullptr;
    cmdline[0] = '\0';
    return cmdline;
}

void load_option_unwrap(const void** options, uint32_t* size)
{
    (void)options;
    (void)size;
}

// No option is recognised yet.
EFI_STATUS stub_options_parse(const char* cmdline)
{
    (void)cmdline;
    return EFI_SUCCESS;
}

bool soft_reserve_enabled()
{
    return !stub_nosoftreserve;
}
