#pragma once
// The EFI system partition of the disk the stub was loaded from, found through the
// disk's GPT: the boot partition itself need not be it.

#include "efi/protocols/simple_file_system.h"
#include "efi/status.h"

// The root directory of that partition's file system. `device` is the stub's device (a
// partition: its device path ends in a hard-drive node). Every failure (no hard-drive
// node, no whole disk behind it, no valid GPT on it, no EFI system partition in it, no
// file system on it) is a status and nothing more: the caller decides whether to speak.
EFI_STATUS partition_open(EFI_HANDLE device, EFI_FILE_PROTOCOL** ret_root);
