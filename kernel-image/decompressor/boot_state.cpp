#include "boot_state.h"

boot_params* active_boot_params;
