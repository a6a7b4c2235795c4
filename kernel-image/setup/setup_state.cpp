/*
 * Gives the shared boot_params block storage, cleared before setup_main copies the header in.
 */
#include "setup_state.h"

boot_params setup_boot_params;
