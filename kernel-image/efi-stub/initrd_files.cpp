// The initrd from files that "initrd=" options name in the load options.
#include <efi/guids.h>
#include <efi/protocols/device_path.h>
#include <efi/protocols/simple_file_system.h>

#include "../decompressor/memory_ops.h"
#include "efi32.h"
#include "firmware.h"
#include "helpers.h"
#include "initrd.h"
#include "options.h"
#include "print.h"

namespace {

// The most that one Read call is asked for, unless nochunk is set.
constexpr uint64_t READ_CHUNK = 0x100000;
// Counts the terminator, so a path holds at most 255 units.
constexpr size_t PATH_UNITS = 256;
// GetInfo writes the file name behind the fixed fields; a name that does not fit in this size
// makes it fail, and the load with it.
constexpr size_t FILE_INFO_SIZE = 0x250;
// A converted device path is walked at most this many nodes far.
constexpr unsigned PATH_NODES_MAX = 64;

// An open file or volume, closed when the owner goes out of scope.
class FileHandle {
public:
    FileHandle() = default;
    // A copy would close the same file twice.
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle()
    {
        if (file_)
            fw::call(FW_FN(file_, EFI_FILE_PROTOCOL, EFI_FILE_PROTOCOL32, Close), file_);
    }
    EFI_FILE_PROTOCOL* get() const { return file_; }
    // Where Open and OpenVolume store the new handle. A handle already held would be overwritten
    // without being closed, so this is for an empty owner.
    EFI_FILE_PROTOCOL** out() { return &file_; }

private:
    EFI_FILE_PROTOCOL* file_ = nullptr;
};

// The buffer the files are read into: EfiLoaderData pages for size bytes.
class FileBuffer {
public:
    FileBuffer() = default;
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;
    // pages_free ignores size 0, so an empty or released buffer frees nothing.
    ~FileBuffer() { pages_free(size_, base_); }

    uint8_t* data() const { return reinterpret_cast<uint8_t*>(base_); }
    uint64_t size() const { return size_; }
    // Pages for size bytes, below soft_limit when possible; the first kept
    // bytes (everything read so far) move along.
    EFI_STATUS grow(uint64_t size, uint64_t kept, uint64_t soft_limit, uint64_t hard_limit)
    {
        EFI_PHYSICAL_ADDRESS pages = 0;
        EFI_STATUS status = EFI_OUT_OF_RESOURCES;
        // A soft limit at or above the hard limit adds nothing, so the hard limit alone applies
        // then. Errors other than the two tested below end the attempt without a second try.
        if (soft_limit < hard_limit) {
            status = pages_alloc_below(size, &pages, soft_limit);
            // Nothing free below the soft limit is either of these.
            if (status == EFI_OUT_OF_RESOURCES || status == EFI_NOT_FOUND)
                status = pages_alloc_below(size, &pages, hard_limit);
        } else {
            status = pages_alloc_below(size, &pages, hard_limit);
        }
        if (status != EFI_SUCCESS)
            return status;
        // The old pages are freed only after the copy, so both buffers exist for a moment. When
        // the allocation fails, the old buffer and its contents stay as they were.
        if (kept)
            OVLAN_LIBC(memcpy)(reinterpret_cast<void*>(pages), data(), kept);
        pages_free(size_, base_);
        base_ = pages;
        size_ = size;
        return EFI_SUCCESS;
    }
    // Hands the pages to the caller, who must free them from now on. Clearing both fields keeps
    // the destructor from freeing them too.
    void release(EFI_PHYSICAL_ADDRESS* base)
    {
        *base = base_;
        base_ = 0;
        size_ = 0;
    }

private:
    EFI_PHYSICAL_ADDRESS base_ = 0;
    uint64_t size_ = 0;
};

// State carried from one named file to the next. The first total bytes of buffer hold the files
// read so far, and the next file goes right behind them. Leaving initrd_load_from_files early
// destroys this object and so frees the buffer.
struct FileWay {
    const EFI_LOADED_IMAGE_PROTOCOL* image;
    bool nochunk;
    uint64_t soft_limit;
    uint64_t hard_limit;
    bool text_protocol_looked_up = false;
    void* text_protocol = nullptr;
    FileBuffer buffer;
    uint64_t total = 0;
};

// Must start zeroed. length leaves out the terminator, and units[length] is 0 after each
// successful append.
struct PathText {
    char16_t units[PATH_UNITS];
    size_t length;

    // Stops at count units or at a zero unit, whichever comes first. On false the units copied so
    // far remain, so callers give the path up.
    bool append(const char16_t* text, size_t count)
    {
        for (size_t i = 0; i < count && text[i]; i++) {
            if (length + 1 >= PATH_UNITS)
                return false;
            units[length++] = text[i];
        }
        units[length] = 0;
        return true;
    }
};

EFI_STATUS path_too_long()
{
    stub_print(STUB_ERROR "ERROR: File path too long\n");
    return EFI_INVALID_PARAMETER;
}

EFI_STATUS open_volume(void* file_system, FileHandle* volume)
{
    EFI_STATUS status = fw::call(
        FW_FN(file_system, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL32, OpenVolume),
        static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(file_system), fw::out32(volume->out()));
    if (status != EFI_SUCCESS)
        stub_print(STUB_ERROR "ERROR: Failed to open volume\n");
    return status;
}

// The result is a pointer and not a status, so 32-bit firmware is called through the thunk
// directly and its 32-bit value widened. The caller frees the returned path with free_pool.
EFI_DEVICE_PATH_PROTOCOL* text_to_device_path(void* protocol, const char16_t* text)
{
    if (firmware_64bit)
        return static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL*>(protocol)->ConvertTextToDevicePath(text);
    uint32_t fn = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL32*>(protocol)->ConvertTextToDevicePath;
    uint32_t path = mixed_mode_thunk(fn, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text)), 0, 0, 0, 0, 0, 0, 0);
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(static_cast<uintptr_t>(path));
}

// The path names of the file-path nodes from node to the end of the path,
// joined into one path; any other node refuses the path.
EFI_STATUS file_path_of_nodes(const EFI_DEVICE_PATH_PROTOCOL* node, PathText* path)
{
    // Built aside so that *path keeps its text when a node is refused.
    PathText joined{};
    for (unsigned n = 0;; n++) {
        // The length is stored as two bytes, low byte first, and includes the 4-byte node header.
        uint16_t length = static_cast<uint16_t>(node->Length[0] | node->Length[1] << 8);
        // An end node in first place names no file, so it is not accepted here and falls into the
        // refusal below.
        if (n > 0 && node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
            break;
        // A length below 4 would make the name size wrap, and length 0 would keep the walk on the
        // same node for good. The node limit stops a path that has no end node.
        if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP || length < 4 ||
            n >= PATH_NODES_MAX) {
            stub_print(STUB_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", node->Type,
                       node->SubType);
            return EFI_LOAD_ERROR;
        }
        const auto* name = reinterpret_cast<const char16_t*>(reinterpret_cast<const uint8_t*>(node) + 4);
        size_t units = (length - 4) / sizeof(char16_t);
        // A backslash goes in only where neither side brings one: "\EFI" and "initrd.img" become
        // "\EFI\initrd.img", while "\EFI\" and "initrd.img" are joined as they are. Empty names
        // add none.
        bool separated = joined.length == 0 || joined.units[joined.length - 1] == u'\\' || !units ||
                         name[0] == u'\\' || !name[0];
        if ((!separated && !joined.append(u"\\", 1)) || !joined.append(name, units))
            return path_too_long();
        node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(node) + length);
    }
    *path = joined;
    return EFI_SUCCESS;
}

// The volume that the path text names as a device path, its remaining file
// nodes becoming the path; EFI_UNSUPPORTED or EFI_NOT_FOUND when it names none.
EFI_STATUS open_named_volume(FileWay* way, PathText* path, FileHandle* volume)
{
    // The flag is set before the lookup, so a missing protocol is also remembered and not looked
    // up again for each file.
    if (!way->text_protocol_looked_up) {
        way->text_protocol_looked_up = true;
        if (bs::locate_protocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &way->text_protocol) !=
            EFI_SUCCESS)
            way->text_protocol = nullptr;
    }
    if (!way->text_protocol)
        return EFI_UNSUPPORTED;
    EFI_DEVICE_PATH_PROTOCOL* converted = text_to_device_path(way->text_protocol, path->units);
    if (!converted)
        return EFI_NOT_FOUND;

    // Points into converted, so converted may be freed only after file_path_of_nodes has copied
    // the names out.
    const EFI_DEVICE_PATH_PROTOCOL* remaining = converted;
    EFI_HANDLE handle = nullptr;
    void* file_system = nullptr;
    EFI_STATUS status = bs::locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &remaining, &handle);
    if (status == EFI_SUCCESS)
        status = bs::handle_protocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system);
    // Each lookup failure becomes EFI_NOT_FOUND, which sends open_file_volume on to the image's
    // own device. A path that does name a volume but has unexpected nodes ends the load instead.
    if (status != EFI_SUCCESS)
        status = EFI_NOT_FOUND;
    else
        status = file_path_of_nodes(remaining, path);
    bs::free_pool(converted);
    if (status != EFI_SUCCESS)
        return status;
    return open_volume(file_system, volume);
}

EFI_STATUS open_file_volume(FileWay* way, PathText* path, FileHandle* volume)
{
    EFI_STATUS status = open_named_volume(way, path, volume);
    if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND)
        return status;

    // The device the image itself was loaded from; a plain file name is looked up there.
    EFI_HANDLE device = reinterpret_cast<EFI_HANDLE>(
        FW_FIELD(way->image, EFI_LOADED_IMAGE_PROTOCOL, EFI_LOADED_IMAGE_PROTOCOL32, DeviceHandle));
    void* file_system = nullptr;
    status = bs::handle_protocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    return open_volume(file_system, volume);
}

// The caller must already have grown the buffer to hold total + file_size bytes. total itself is
// not moved here, so a partly read file does not count.
EFI_STATUS read_file(FileWay* way, const FileHandle& file, uint64_t file_size)
{
    uint8_t* at = way->buffer.data() + way->total;
    for (uint64_t done = 0; done < file_size;) {
        uint64_t remaining = file_size - done;
        // A file of 2.5 MiB is asked for as 1, 1 and 0.5 MiB, or in one piece with nochunk.
        // Shorter reads are fine, since the loop goes on from what was really read. An empty file
        // is not read at all.
        UINTN asked = way->nochunk || remaining < READ_CHUNK ? remaining : READ_CHUNK;
        // Read takes the wanted size here and replaces it with the size it delivered.
        UINTN got = asked;
        EFI_STATUS status = fw::call(FW_FN(file.get(), EFI_FILE_PROTOCOL, EFI_FILE_PROTOCOL32, Read), file.get(),
                                     fw::out32(&got), at + done);
        // A file that ends before its size, or a read beyond what was asked,
        // would leave the buffer short or overrun it.
        if (status == EFI_SUCCESS && (got == 0 || got > asked))
            status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) {
            stub_print(STUB_ERROR "ERROR: Failed to read file\n");
            return status;
        }
        done += got;
    }
    return EFI_SUCCESS;
}

EFI_STATUS load_file(FileWay* way, PathText* path)
{
    FileHandle volume;
    EFI_STATUS status = open_file_volume(way, path, &volume);
    if (status != EFI_SUCCESS)
        return status;
    // Done only after the volume is open, because the text form of a device path uses '/' between
    // its nodes, while file names on the volume need backslashes.
    for (size_t i = 0; i < path->length; i++)
        if (path->units[i] == u'/')
            path->units[i] = u'\\';

    // Declared after volume, so it is closed first.
    FileHandle file;
    status = fw::call(FW_FN(volume.get(), EFI_FILE_PROTOCOL, EFI_FILE_PROTOCOL32, Open), volume.get(),
                      fw::out32(file.out()), static_cast<const CHAR16*>(path->units), fw::wide(EFI_FILE_MODE_READ),
                      fw::wide(0));
    if (status != EFI_SUCCESS) {
        // The formatter reads %ls as UTF-16.
        stub_print(STUB_ERROR "ERROR: Failed to open file: %ls\n", reinterpret_cast<const wchar_t*>(path->units));
        return status;
    }
    // Aligned for the 64-bit fields of EFI_FILE_INFO, which is read in place.
    alignas(8) uint8_t info[FILE_INFO_SIZE];
    UINTN info_size = sizeof info;
    status = fw::call(FW_FN(file.get(), EFI_FILE_PROTOCOL, EFI_FILE_PROTOCOL32, GetInfo), file.get(),
                      &EFI_FILE_INFO_ID, fw::out32(&info_size), static_cast<void*>(info));
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: Failed to get file info\n");
        return status;
    }
    uint64_t file_size = reinterpret_cast<const EFI_FILE_INFO*>(info)->FileSize;

    // A sum smaller than total has wrapped around and is treated as out of memory.
    uint64_t new_total = way->total + file_size;
    if (new_total < way->total) {
        status = EFI_OUT_OF_RESOURCES;
    } else if (size_to_pages(new_total) > size_to_pages(way->buffer.size())) {
        // Page counts are compared, not bytes: a buffer made for 5000 bytes has 2 pages, so
        // another 3000 bytes still fit, while 4000 more need a third page and a move.
        status = way->buffer.grow(new_total, way->total, way->soft_limit, way->hard_limit);
    }
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: Failed to allocate memory for files\n");
        return status;
    }
    status = read_file(way, file, file_size);
    if (status == EFI_SUCCESS)
        way->total = new_total;
    return status;
}

// Position of the next option text at or after from with at least one unit
// behind it, or units when there is none.
size_t find_option(const char16_t* text, size_t units, size_t from, const char16_t* option, size_t option_units)
{
    // The strict comparison asks for a unit behind the option. With a 7-unit option, a text of 8
    // units can match at 0, but one of 7 units cannot. It also keeps memcmp inside the text.
    for (size_t i = from; i + option_units < units; i++)
        if (OVLAN_LIBC(memcmp)(text + i, option, option_units * sizeof(char16_t)) == 0)
            return i;
    return units;
}

bool ends_path(char16_t c)
{
    // A space ends the path, so a file name containing one cannot be given.
    return c == 0 || c == u'\n' || c == u' ';
}

}  // namespace

EFI_STATUS initrd_load_from_files(const stub_options& stub, const EFI_LOADED_IMAGE_PROTOCOL* image,
                                  const char16_t* option, uint32_t option_size, uint64_t soft_limit,
                                  uint64_t hard_limit, EFI_PHYSICAL_ADDRESS* base, uint64_t* size)
{
    if (!base || !size)
        return EFI_INVALID_PARAMETER;
    const void* options = reinterpret_cast<const void*>(
        FW_FIELD(image, EFI_LOADED_IMAGE_PROTOCOL, EFI_LOADED_IMAGE_PROTOCOL32, LoadOptions));
    uint32_t options_size = static_cast<uint32_t>(
        FW_FIELD(image, EFI_LOADED_IMAGE_PROTOCOL, EFI_LOADED_IMAGE_PROTOCOL32, LoadOptionsSize));
    load_option_unwrap(&options, &options_size);
    AlignedOptions aligned;
    EFI_STATUS held = aligned.hold(options, options_size);
    if (held != EFI_SUCCESS)
        return held;
    const char16_t* text = aligned.text();
    // Missing options or a single byte give no units, and an odd last byte is dropped: 15 bytes
    // are 7 units.
    size_t units = options && options_size > 1 ? options_size / sizeof(char16_t) : 0;
    size_t option_units = option_size / sizeof(char16_t);

    FileWay way{image, stub.nochunk, soft_limit, hard_limit, false, nullptr, {}, 0};
    // Each search starts where the last path ended, so files are loaded in the order they are
    // named. In "initrd=\a initrd=/b" the first match is at 0 and gives "a"; the search resumes at
    // 10 and gives "b".
    for (size_t at = find_option(text, units, 0, option, option_units); at < units;
         at = find_option(text, units, at, option, option_units)) {
        at += option_units;
        // Leading separators are dropped before the path is tried as a device path or opened from
        // the volume's root.
        while (at < units && (text[at] == u'/' || text[at] == u'\\'))
            at++;
        PathText path{};
        while (at < units && !ends_path(text[at])) {
            if (!path.append(text + at, 1))
                return path_too_long();
            at++;
        }
        // Steps over the unit that ended the path.
        if (at < units)
            at++;
        // Nothing but separators names no file (opening "" would open the
        // volume's root directory).
        if (!path.length)
            continue;
        // One file that fails ends the whole load, and the files already read are freed with way.
        EFI_STATUS status = load_file(&way, &path);
        if (status != EFI_SUCCESS)
            return status;
    }

    uint64_t total = way.total;
    // Without any data the buffer was never grown, so base becomes 0. Otherwise total spans as
    // many pages as the buffer has, so the caller can free it by total.
    way.buffer.release(base);
    *size = total;
    return total ? EFI_SUCCESS : EFI_NOT_READY;
}
