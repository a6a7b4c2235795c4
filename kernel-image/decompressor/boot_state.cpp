/*
 * Defines the shared boot-parameter pointer, null until an entry path sets it.
 */
#include "boot_state.h"

#include "early.h"

OVLAN_EARLY_DATA boot_params* active_boot_params;
