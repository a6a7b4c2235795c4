#pragma once
// The stub's own drop-in directory, where its addons and sidecar files lie.

#include "efi/protocols/device_path.h"

// Its file path, with a boot-counting suffix ("+3", "+3-1") removed from the file name,
// followed by ".extra.d". NULL when the path is not made of file-path nodes only or
// cannot be turned into text.
char16_t* image_extra_dir_path(const EFI_DEVICE_PATH_PROTOCOL* file_path);
