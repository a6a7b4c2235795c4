#pragma once
// cpio archives in the newc format, appended to the initrd: the writer, and the one-file
// archives of the image's embedded files.
//
// An archive is a pool buffer and its length, owned by the caller; every entry starts at
// a multiple of 4 from the buffer's start. Nothing but names, modes, sizes and inode
// numbers (counted from 1 per archive) is recorded, so the same files always give the same
// bytes. Each append grows the buffer by exactly the entry's size; a pool the firmware
// refuses fails the append with EFI_OUT_OF_RESOURCES and leaves the archive as it was.

#include <stddef.h>
#include <stdint.h>

#include "boot/initrds.h"
#include "boot/iovec.h"
#include "boot/pe.h"
#include "efi/protocols/loaded_image.h"
#include "efi/status.h"

// The end-of-archive record: a fixed 124 bytes.
inline constexpr size_t CPIO_TRAILER_SIZE = 124;

// value as 8 lower-case hexadecimal digits, most significant first; returns the position
// after them.
char* write_cpio_word(char* p, uint32_t value);
// Zero bytes from p up to the next multiple of 4 from start; returns the position after
// them.
char* pad4(char* p, const char* start);

// Sizes of a file entry named prefix "/" file name: the name size field (its NUL
// counted) and the whole entry with its padding. EFI_OUT_OF_RESOURCES when the name size
// would not fit the header's 32-bit field or the entry size would not fit in memory.
EFI_STATUS cpio_file_entry_size(size_t prefix_length, size_t name_length, size_t contents_size,
                                uint32_t* ret_name_size, size_t* ret_entry_size);

// One regular file, named target_dir_prefix "/" fname (fname's code units, all ASCII, as
// bytes), with mode 0100000 | access_mode. Contents of 4 GiB or more: EFI_LOAD_ERROR.
EFI_STATUS pack_cpio_one(const char16_t* fname, const void* contents, size_t contents_size,
                         const char* target_dir_prefix, uint32_t access_mode, uint32_t* inode_counter,
                         uint8_t** cpio_buffer, size_t* cpio_buffer_size);
// One directory named path, with mode 040000 | dir_mode.
EFI_STATUS pack_cpio_dir(const char* path, uint32_t dir_mode, uint32_t* inode_counter, uint8_t** cpio_buffer,
                         size_t* cpio_buffer_size);
// A directory for every leading component of path (mode 0555), then path itself with
// dir_mode; empty components make no entry.
EFI_STATUS pack_cpio_prefix(const char* path, uint32_t dir_mode, uint32_t* inode_counter, uint8_t** cpio_buffer,
                            size_t* cpio_buffer_size);
// The end-of-archive record.
EFI_STATUS pack_cpio_trailer(uint8_t** cpio_buffer, size_t* cpio_buffer_size);

// A complete archive of one file below target_dir_prefix: the prefix's directories, the
// file, the end record. Failures are logged; *ret is written only on success.
EFI_STATUS pack_cpio_literal(const void* data, size_t data_size, const char* target_dir_prefix,
                             const char16_t* target_filename, uint32_t dir_mode, uint32_t access_mode, iovec* ret);

// Slots 6 to 9: ".pcrsig", ".pcrpkey", ".profile" and ".osrel", each packed as one file
// under ".extra"; not measured. A failure leaves its slot empty.
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                               const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1],
                               iovec initrds[_INITRD_MAX]);
