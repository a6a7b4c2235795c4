#pragma once
// Publishing the unaccepted-memory table before boot services end, and
// telling the firmware that the OS accepts memory itself.
#include <stdint.h>

#include <efi/status.h>

#include "../shared/unaccepted_memory.h"

struct boot_memory_map;
class TableOwner;

// Through the firmware's memory-acceptance protocol, when it has one.
void memory_acceptance_announce();
// Adopts a table the firmware installed, or installs one sized for the map's
// unaccepted ranges (none without such ranges). installed, when given, owns
// a table installed here.
EFI_STATUS unaccepted_table_publish(const boot_memory_map* map, TableOwner* installed = nullptr);
