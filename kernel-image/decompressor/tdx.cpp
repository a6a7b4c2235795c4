/*
 * Reports no unaccepted-memory table and does nothing to detect TDX.
 */
#include "tdx.h"

void tdx_detect() {}

bool unaccepted_table_init()
{
    return false;
}
