#pragma once
// STAND-IN, to be dropped when the EFI stub's unaccepted-memory bitmap is
// merged: the table in use, which that work defines.
struct unaccepted_memory_table;
extern unaccepted_memory_table* unaccepted_table;
