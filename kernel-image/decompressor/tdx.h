#pragma once
// Intel TDX guest support of the legacy path. TDX guests are not supported
// yet: the routines keep their places in the main routine and behave as in a
// plain guest.

// Replaces the port operations with hypervisor calls inside a TDX guest.
void tdx_detect();
// Finds the unaccepted-memory table the boot parameters name; false: none.
bool unaccepted_table_init();
