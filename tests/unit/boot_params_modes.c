/*
 * Compiled as C and as C++, for 16-, 32- and 64-bit code: the boot-parameter layout's
 * assertions must hold in every build that shares the block (the real-mode setup, the
 * 32- and 64-bit entries, and the EFI stubs). The function gives the object file a
 * symbol, so the build also proves the header produces linkable code in each mode.
 */

#include "bootproto/boot_params.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t boot_params_modes_block_size(void);

uint32_t boot_params_modes_block_size(void) {
    return (uint32_t)sizeof(struct boot_params);
}

#ifdef __cplusplus
}
#endif
