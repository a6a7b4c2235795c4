/*
 * Writes newc cpio archives into a pool buffer that is reallocated for each append. An append
 * works out its whole size first, with overflow checks, then grows the buffer once and fills in
 * header, name, padding and contents. The caller's buffer, size and inode counter carry the state
 * from one append to the next, so one archive must use the same three throughout. Directories go
 * in before the files below them, and the trailer goes last. The embedded files of the image each
 * run through that sequence as an archive of their own.
 */
#include "boot/cpio.h"

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/ownership.h"
#include "boot/util.h"
#include "korvane/byte_view.h"

namespace {

// Six magic characters and 13 fields of 8 hexadecimal digits: 6 + 13 * 8 = 110.
constexpr size_t CPIO_HEADER_SIZE = 110;
constexpr uint32_t CPIO_MODE_FILE = 0100000;
constexpr uint32_t CPIO_MODE_DIR = 040000;
constexpr uint32_t CPIO_PREFIX_DIR_MODE = 0555;

// Copied as it is; its name size is written with an upper-case "B", unlike every field
// the writer produces.
constexpr char CPIO_TRAILER[] = "070701"
                                "00000000"   // inode
                                "00000000"   // mode
                                "00000000"   // user
                                "00000000"   // group
                                "00000001"   // link count
                                "00000000"   // modification time
                                "00000000"   // file size
                                "00000000"   // device major
                                "00000000"   // device minor
                                "00000000"   // special-file major
                                "00000000"   // special-file minor
                                "0000000B"   // name size
                                "00000000"   // check
                                "TRAILER!!!\0\0\0";
// 110 header bytes, ten letters, three written NULs and the literal's own NUL make 124. The name
// size, 0xB = 11, counts the letters and one NUL; the other three NULs are padding.
static_assert(sizeof(CPIO_TRAILER) == CPIO_TRAILER_SIZE);

// Grows the archive by n bytes, returning where they start; NULL, with the archive
// unchanged, when the new size does not fit or the firmware refuses the pool.
uint8_t* cpio_grow(uint8_t** buffer, size_t* size, size_t n)
{
    size_t grown_size;
    if (add_overflows(*size, n, &grown_size))
        return nullptr;
    auto* grown = static_cast<uint8_t*>(try_malloc(grown_size));
    if (!grown)
        return nullptr;
    // The old bytes must be copied before their pool is freed. Pointers into the old buffer are
    // dead afterwards, which is why begin_entry hands out a new archive start on every call.
    mem_copy(grown, *buffer, *size);
    if (*buffer)
        BS->FreePool(*buffer);
    *buffer = grown;
    uint8_t* start = grown + *size;
    *size = grown_size;
    return start;
}

// ALIGN4(v), false when it does not fit.
bool align4(size_t v, size_t* ret)
{
    // Adding 3 and clearing the low two bits rounds up: 121 becomes 124, and 124 stays 124. Only
    // the addition can overflow.
    if (add_overflows(v, 3u, ret))
        return false;
    *ret &= ~size_t{3};
    return true;
}

// Grows the archive by a whole entry and writes its header, the inode number taken from
// the counter; returns where the name goes, or NULL with nothing changed. *ret_start is
// the archive's start (padding counts from it), *ret_end where the entry must end.
char* begin_entry(uint8_t** buffer, size_t* size, size_t entry_size, uint32_t* inode_counter, uint32_t mode,
                  uint32_t file_size, uint32_t name_size, const char** ret_start, const char** ret_end)
{
    auto* p = reinterpret_cast<char*>(cpio_grow(buffer, size, entry_size));
    if (!p)
        return nullptr;
    *ret_start = reinterpret_cast<const char*>(*buffer);
    *ret_end = p + entry_size;

    // The order is fixed by the format and is the one labelled in CPIO_TRAILER. The counter
    // advances only here, after the buffer has grown, so a refused append uses up no inode number.
    const uint32_t fields[] = {(*inode_counter)++, mode, 0, 0, 1, 0, file_size, 0, 0, 0, 0, name_size, 0};
    mem_copy(p, "070701", 6);
    p += 6;
    for (uint32_t v : fields)
        p = write_cpio_word(p, v);
    return p;
}

// A directory entry named by the first path_length bytes of path.
EFI_STATUS pack_cpio_dir_n(const char* path, size_t path_length, uint32_t dir_mode, uint32_t* inode_counter,
                           uint8_t** cpio_buffer, size_t* cpio_buffer_size)
{
    ASSERT(inode_counter);
    ASSERT(cpio_buffer);
    ASSERT(cpio_buffer_size);

    // Refusing the last value keeps the counter's increment from wrapping to 0 and repeating inode
    // numbers.
    if (*inode_counter == UINT32_MAX)
        return EFI_OUT_OF_RESOURCES;
    size_t name_size, entry_size;
    // For the 6 bytes of ".extra" the name size is 7 with its NUL, and 110 + 7 = 117 is rounded up
    // to an entry of 120 bytes.
    if (add_overflows(path_length, 1u, &name_size) || name_size > UINT32_MAX ||
        add_overflows(name_size, CPIO_HEADER_SIZE, &entry_size) || !align4(entry_size, &entry_size))
        return EFI_OUT_OF_RESOURCES;

    const char *start, *end;
    char* p = begin_entry(cpio_buffer, cpio_buffer_size, entry_size, inode_counter, CPIO_MODE_DIR | dir_mode, 0,
                          static_cast<uint32_t>(name_size), &start, &end);
    if (!p)
        return EFI_OUT_OF_RESOURCES;
    mem_copy(p, path, path_length);
    p += path_length;
    *p++ = 0;
    p = pad4(p, start);

    // The size was computed as if the entry began at offset 0, while the padding counts from the
    // archive's start. The two agree because each append adds a multiple of 4; an append of
    // another length would trip this check on the next entry.
    ASSERT(p == end);
    return EFI_SUCCESS;
}

}  // namespace

char* write_cpio_word(char* p, uint32_t value)
{
    ASSERT(p);
    static const char digits[] = "0123456789abcdef";
    // One hexadecimal digit per four bits, leading zeros kept: mode 0100444 is 0x8124 and comes
    // out as "00008124". No NUL is written.
    for (int shift = 28; shift >= 0; shift -= 4)
        *p++ = digits[(value >> shift) & 0xF];
    return p;
}

char* pad4(char* p, const char* start)
{
    ASSERT(p);
    ASSERT(start);
    ASSERT(p >= start);
    // Writes at most three bytes, and none at a multiple of 4. The distance from start counts, not
    // the address, so the buffer's own alignment does not matter.
    while ((p - start) % 4 != 0)
        *p++ = 0;
    return p;
}

EFI_STATUS cpio_file_entry_size(size_t prefix_length, size_t name_length, size_t contents_size,
                                uint32_t* ret_name_size, size_t* ret_entry_size)
{
    // Prefix, "/", name and NUL must stay below 2^32: the header holds the size in 32 bits.
    size_t name_size, header_and_name, entry_head, entry_data, entry;
    // The 2 stands for the "/" and the NUL, which pack_cpio_one writes in any case, even after an
    // empty prefix.
    if (add_overflows(prefix_length, name_length, &name_size) || add_overflows(name_size, 2u, &name_size) ||
        name_size > UINT32_MAX)
        return EFI_OUT_OF_RESOURCES;
    // Head and contents are rounded separately because the contents must themselves start at a
    // multiple of 4. With ".extra", "profile" and 10 bytes of contents: name size 6 + 7 + 2 = 15,
    // head 125 rounded to 128, data 12, entry 140.
    if (add_overflows(name_size, CPIO_HEADER_SIZE, &header_and_name) || !align4(header_and_name, &entry_head) ||
        !align4(contents_size, &entry_data) || add_overflows(entry_head, entry_data, &entry))
        return EFI_OUT_OF_RESOURCES;
    *ret_name_size = static_cast<uint32_t>(name_size);
    *ret_entry_size = entry;
    return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_one(const char16_t* fname, const void* contents, size_t contents_size,
                         const char* target_dir_prefix, uint32_t access_mode, uint32_t* inode_counter,
                         uint8_t** cpio_buffer, size_t* cpio_buffer_size)
{
    ASSERT(fname);
    ASSERT(contents || contents_size == 0);
    ASSERT(inode_counter);
    ASSERT(cpio_buffer);
    ASSERT(cpio_buffer_size);
    // A null prefix counts as an empty one, and the entry is then named "/" followed by fname.
    if (!target_dir_prefix)
        target_dir_prefix = "";

    // The header's file size has 32 bits; this check makes the cast passed to begin_entry
    // lossless.
    if (contents_size > UINT32_MAX)
        return EFI_LOAD_ERROR;
    if (*inode_counter == UINT32_MAX)
        return EFI_OUT_OF_RESOURCES;

    size_t prefix_length = strlen8(target_dir_prefix), name_length = strlen16(fname), entry_size;
    uint32_t name_size;
    EFI_STATUS err = cpio_file_entry_size(prefix_length, name_length, contents_size, &name_size, &entry_size);
    if (err != EFI_SUCCESS)
        return err;

    const char *start, *end;
    char* p = begin_entry(cpio_buffer, cpio_buffer_size, entry_size, inode_counter, CPIO_MODE_FILE | access_mode,
                          static_cast<uint32_t>(contents_size), name_size, &start, &end);
    if (!p)
        return EFI_OUT_OF_RESOURCES;
    mem_copy(p, target_dir_prefix, prefix_length);
    p += prefix_length;
    *p++ = '/';
    for (const char16_t* f = fname; *f; f++) {
        // The entry was sized at one byte per code unit, which holds only for ASCII.
        ASSERT(*f <= 0x7fu);
        *p++ = static_cast<char>(*f);
    }
    *p++ = 0;
    // This padding aligns the contents; the one after them aligns the next entry.
    p = pad4(p, start);
    mem_copy(p, contents, contents_size);
    p += contents_size;
    p = pad4(p, start);

    ASSERT(p == end);
    return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_dir(const char* path, uint32_t dir_mode, uint32_t* inode_counter, uint8_t** cpio_buffer,
                         size_t* cpio_buffer_size)
{
    ASSERT(path);
    return pack_cpio_dir_n(path, strlen8(path), dir_mode, inode_counter, cpio_buffer, cpio_buffer_size);
}

EFI_STATUS pack_cpio_prefix(const char* path, uint32_t dir_mode, uint32_t* inode_counter, uint8_t** cpio_buffer,
                            size_t* cpio_buffer_size)
{
    ASSERT(path);
    // Parents come before children, since an unpacker creates entries in archive order. "a/b//c"
    // gives "a", "a/b" and finally the whole path as written. If a later append fails, the
    // directories already added stay in the archive.
    for (const char* p = path; *p; p++) {
        // A "/" that closes a non-empty component.
        if (*p != '/' || p == path || p[-1] == '/')
            continue;
        if (pack_cpio_dir_n(path, static_cast<size_t>(p - path), CPIO_PREFIX_DIR_MODE, inode_counter, cpio_buffer,
                            cpio_buffer_size) != EFI_SUCCESS)
            return EFI_OUT_OF_RESOURCES;
    }
    if (pack_cpio_dir(path, dir_mode, inode_counter, cpio_buffer, cpio_buffer_size) != EFI_SUCCESS)
        return EFI_OUT_OF_RESOURCES;
    return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_trailer(uint8_t** cpio_buffer, size_t* cpio_buffer_size)
{
    ASSERT(cpio_buffer);
    ASSERT(cpio_buffer_size);
    // The record takes no number from an inode counter. Its 124 bytes are a multiple of 4, so the
    // finished archive's length is one too.
    uint8_t* p = cpio_grow(cpio_buffer, cpio_buffer_size, CPIO_TRAILER_SIZE);
    if (!p)
        return EFI_OUT_OF_RESOURCES;
    mem_copy(p, CPIO_TRAILER, CPIO_TRAILER_SIZE);
    return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_literal(const void* data, size_t data_size, const char* target_dir_prefix,
                             const char16_t* target_filename, uint32_t dir_mode, uint32_t access_mode, iovec* ret)
{
    ASSERT(data || data_size == 0);
    ASSERT(target_filename);
    ASSERT(target_dir_prefix);
    ASSERT(ret);

    uint32_t inode = 1;
    PoolPtr<uint8_t> archive;
    // The appends replace the archive's pointer through this address, so the owner holds the
    // current block and an early return does not leak a partial archive.
    uint8_t** buffer = archive.out();
    size_t size = 0;

    // The directories take the first inode numbers and the file the next: for ".extra" the
    // directory is 1 and the file is 2.
    EFI_STATUS err = pack_cpio_prefix(target_dir_prefix, dir_mode, &inode, buffer, &size);
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Failed to pack cpio prefix: %m");
    err = pack_cpio_one(target_filename, data, data_size, target_dir_prefix, access_mode, &inode, buffer, &size);
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Failed to pack cpio file %ls: %m", target_filename);
    err = pack_cpio_trailer(buffer, &size);
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Failed to pack cpio trailer: %m");

    *ret = iovec{archive.release(), size};
    return EFI_SUCCESS;
}

void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                               const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1],
                               iovec initrds[_INITRD_MAX])
{
    ASSERT(loaded_image);
    static const struct {
        unified_section section;
        initrd_slot slot;
        const char16_t* filename;
    } embedded_initrd_table[] = {
        {UNIFIED_SECTION_PCRSIG, INITRD_PCRSIG, u"tpm2-pcr-signature.json"},
        {UNIFIED_SECTION_PCRPKEY, INITRD_PCRPKEY, u"tpm2-pcr-public-key.pem"},
        {UNIFIED_SECTION_PROFILE, INITRD_PROFILE, u"profile"},
        {UNIFIED_SECTION_OSREL, INITRD_OSREL, u"os-release"},
    };
    for (const auto& row : embedded_initrd_table) {
        // Empty for a section that was not found.
        ByteView contents = pe_section_view(loaded_image, sections[row.section]);
        // Skipping leaves the slot exactly as the caller passed it; nothing here clears it.
        if (!contents.data)
            continue;
        // A failure is logged there and leaves the slot empty.
        pack_cpio_literal(contents.data, contents.size, ".extra", row.filename, 0555, 0444, &initrds[row.slot]);
    }
}
