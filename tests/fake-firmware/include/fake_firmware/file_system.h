#pragma once
// An in-memory file system behind EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL:
// FAT-like case-insensitive names, "\" paths (absolute or relative, "." and ".."),
// directory listings in an order the test chooses, writes and deletes, and tracking of
// file handles left open.

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "efi/protocols/simple_file_system.h"
#include "fake_firmware/device_path.h"
#include "fake_firmware/firmware.h"

namespace fake_firmware {

class InMemoryFileSystem;

struct FileStats {
    size_t writes = 0;
    size_t flushes = 0;
    size_t reads = 0;
    UINTN largest_read = 0;   // the most bytes one Read asked for
};

class InMemoryFileSystem {
public:
    InMemoryFileSystem(FakeFirmware& fw, EFI_HANDLE handle);
    ~InMemoryFileSystem();

    EFI_HANDLE handle() const { return handle_; }
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* protocol() { return &self_.protocol; }

    // Set-up and inspection; paths use "\" (or "/"), missing parent directories are made.
    void add_file(std::u16string_view path, std::vector<uint8_t> data, UINT64 attributes = EFI_FILE_ARCHIVE);
    void add_file(std::u16string_view path, std::string_view text) {
        add_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    }
    void add_directory(std::u16string_view path);
    std::optional<std::vector<uint8_t>> read(std::u16string_view path) const;
    bool exists(std::u16string_view path) const;
    FileStats stats(std::u16string_view path) const;
    // The order in which Read lists a directory: these names first, in this order, then the
    // rest in creation order.
    void set_listing_order(std::u16string_view directory, const std::vector<std::u16string>& names);
    void set_read_only(bool read_only) { read_only_ = read_only; }
    // GetInfo and listings report this FileSize for the file instead of its bytes' count,
    // for files too large to hold (reads still end at the bytes held).
    void set_reported_size(std::u16string_view path, UINT64 size);
    // Each Read of a file hands out at most this many bytes, as a file system reading
    // cluster by cluster may (0: no limit).
    void set_read_limit(UINTN limit) { read_limit_ = limit; }
    // Read calls on the file or directory fail with `status` after the first `after` of
    // them (a directory hands out one entry per call).
    void set_read_error(std::u16string_view path, EFI_STATUS status, size_t after = 0);
    // Whether subdirectories list "." and ".." as FAT does (default true).
    void set_dot_entries(bool dot_entries) { dot_entries_ = dot_entries; }
    // Paths of the file handles still open.
    std::vector<std::string> open_paths() const;
    // The path of an open file ("\\EFI\\a.efi"), for call records.

    struct Node;
    struct OpenFile;
    std::string path_text(const OpenFile& f) const;

    // Member implementations.
    EFI_STATUS open_volume(EFI_FILE_PROTOCOL** root, const void* caller);
    EFI_STATUS open(OpenFile& from, EFI_FILE_PROTOCOL** out, const CHAR16* name, UINT64 mode, UINT64 attributes,
                    const void* caller);
    EFI_STATUS close(OpenFile& f);
    EFI_STATUS remove(OpenFile& f);
    EFI_STATUS read(OpenFile& f, UINTN* size, VOID* buffer);
    EFI_STATUS write(OpenFile& f, UINTN* size, const VOID* buffer);
    EFI_STATUS get_position(OpenFile& f, UINT64* position);
    EFI_STATUS set_position(OpenFile& f, UINT64 position);
    EFI_STATUS get_info(OpenFile& f, const EFI_GUID* type, UINTN* size, VOID* buffer);
    EFI_STATUS flush(OpenFile& f);
    static InMemoryFileSystem& from(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* protocol);
    // The open file behind `This`, or null when it is not a live handle of any fake file system.
    static OpenFile* file(EFI_FILE_PROTOCOL* This);

private:
    struct Self {
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
        InMemoryFileSystem* owner;
    };
    Node* lookup(std::u16string_view path) const;
    Node* make_path(std::u16string_view path, bool directory);
    std::vector<Node*> listing(const Node* dir) const;
    OpenFile& new_handle(Node* node, UINT64 mode, const void* caller);
    std::string path_of(const Node* node) const;

    FakeFirmware& fw_;
    EFI_HANDLE handle_;
    Self self_;
    std::unique_ptr<Node> root_;
    std::vector<std::unique_ptr<Node>> deleted_;
    std::vector<std::unique_ptr<OpenFile>> files_;
    bool read_only_ = false;
    UINTN read_limit_ = 0;
    bool dot_entries_ = true;
};

class FileSystems : public Module {
public:
    explicit FileSystems(FakeFirmware& fw) : Module(fw) {}
    // A file system on a new handle with this device path (e.g. a partition of a disk).
    InMemoryFileSystem& create(const DevicePath& path);
    // A file system on an existing handle (a partition installed by the disk module).
    InMemoryFileSystem& create_on(EFI_HANDLE handle);
    InMemoryFileSystem* on(EFI_HANDLE handle) const;
    // Whole file at `path` on the volume behind `handle`, for the image loader.
    bool read_file(EFI_HANDLE handle, std::u16string_view path, std::vector<uint8_t>* out) const;
    void collect_findings(Findings& out) const override;

private:
    std::vector<std::unique_ptr<InMemoryFileSystem>> all_;
};

}  // namespace fake_firmware
