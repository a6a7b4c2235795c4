// The C++ build of boot_params_modes.c: the same checks with the C++ front end.
#include "boot_params_modes.c"
