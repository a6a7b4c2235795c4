/*
 * Serves a directory tree held in memory through the EFI simple file system and file protocols, so
 * code can open, list, read, write and delete files without a disk. The protocol functions turn
 * the protocol pointer back into an open handle and pass the call to the InMemoryFileSystem that
 * made it, while tests reach the same tree by path. Handles hold raw pointers to nodes, so closed
 * handles and deleted nodes are kept rather than freed, and a process-wide set of live handles
 * decides which pointers are still accepted. FileSystems owns the volumes and turns handles left
 * open into findings.
 */
#include "fake_firmware/file_system.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>

#include "efi/guids.h"
#include "fake_firmware/text.h"

namespace fake_firmware {

// A file or directory. The parent owns its children and the pointer back to it is borrowed; a null
// parent marks the root, which path_of, open and remove rely on.
struct InMemoryFileSystem::Node {
    std::u16string name;
    bool directory;
    std::vector<uint8_t> data;
    UINT64 attributes;
    Node* parent;
    std::vector<std::unique_ptr<Node>> children;   // creation order
    std::vector<std::u16string> order;             // listing order chosen by the test
    FileStats stats;
    // Set by remove while other handles may still point here; their later calls see it and return
    // EFI_DEVICE_ERROR.
    bool deleted = false;
    // Replaces the data length in EFI_FILE_INFO alone; reads still end where the real data ends.
    std::optional<UINT64> reported_size;
    std::optional<EFI_STATUS> read_error;
    // Shared by all handles on the node and counted down by read. Once it is zero, read_error is
    // returned on each further read, since nothing in read clears it.
    size_t reads_before_error = 0;
};

// protocol has to stay the first member, because file() casts the protocol pointer straight back
// to an OpenFile.
struct InMemoryFileSystem::OpenFile {
    EFI_FILE_PROTOCOL protocol;
    InMemoryFileSystem* fs;
    Node* node;
    UINT64 mode;
    // A byte offset for a file, but for a directory the index of the next entry to list.
    UINT64 position;
    const void* caller;
    bool closed;
};

namespace {

// Longest path Open reads: what a file-path node of at most 0xFFFF bytes can carry.
constexpr size_t kMaxName = 0x8000;
constexpr uint64_t kCluster = 4096;

// Shared by all file systems so that a pointer can be checked by address alone, before anything
// behind it is read.
std::unordered_set<const void*>& live_files() {
    static std::unordered_set<const void*> files;
    return files;
}

const Service kOpenVolume{"FileSystem.OpenVolume", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kOpen{"File.Open", Category::Boot, true, EFI_NOT_FOUND};
const Service kClose{"File.Close", Category::Boot, false, EFI_SUCCESS};
const Service kDelete{"File.Delete", Category::Boot, false, EFI_WARN_DELETE_FAILURE};
const Service kRead{"File.Read", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kWrite{"File.Write", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kGetPosition{"File.GetPosition", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kSetPosition{"File.SetPosition", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kGetInfo{"File.GetInfo", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kSetInfo{"File.SetInfo", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kFlush{"File.Flush", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kOpenEx{"File.OpenEx", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kReadEx{"File.ReadEx", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kWriteEx{"File.WriteEx", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kFlushEx{"File.FlushEx", Category::Boot, true, EFI_DEVICE_ERROR};

using OpenFile = InMemoryFileSystem::OpenFile;

// The detail of a file call: the open file's path (and for Open the name asked for).
#define FILE_ENTER_ABOUT(svc, extra)                                                      \
    OpenFile* f = InMemoryFileSystem::file(This);                                         \
    FAKE_FW_ENTER_ABOUT(svc, (f ? f->fs->path_text(*f) : std::string("no file")) + extra); \
    if (!f)                                                                                \
    return EFI_INVALID_PARAMETER
// Both macros declare f in the calling function. After them f is non-null, because an unknown or
// closed handle has already returned EFI_INVALID_PARAMETER.
#define FILE_ENTER(svc) FILE_ENTER_ABOUT(svc, std::string())

EFI_STATUS EFIAPI fs_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root) {
    FAKE_FW_ENTER(kOpenVolume);
    // The return address has to be taken in the protocol function itself; one level deeper it
    // would name this file instead of the code that called the service.
    return InMemoryFileSystem::from(This).open_volume(Root, __builtin_return_address(0));
}
EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, const CHAR16* FileName,
                            UINT64 OpenMode, UINT64 Attributes) {
    // The name is cut at 1024 characters for the call's text only; open measures it again against
    // kMaxName.
    FILE_ENTER_ABOUT(kOpen, " opens " + (FileName ? to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(FileName), bounded_length16(FileName, 1024))) : std::string("nothing")));
    return f->fs->open(*f, NewHandle, FileName, OpenMode, Attributes, __builtin_return_address(0));
}
EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL* This) {
    FILE_ENTER(kClose);
    return f->fs->close(*f);
}
EFI_STATUS EFIAPI file_delete(EFI_FILE_PROTOCOL* This) {
    FILE_ENTER(kDelete);
    return f->fs->remove(*f);
}
EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer) {
    FILE_ENTER(kRead);
    return f->fs->read(*f, BufferSize, Buffer);
}
EFI_STATUS EFIAPI file_write(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, const VOID* Buffer) {
    FILE_ENTER(kWrite);
    return f->fs->write(*f, BufferSize, Buffer);
}
EFI_STATUS EFIAPI file_get_position(EFI_FILE_PROTOCOL* This, UINT64* Position) {
    FILE_ENTER(kGetPosition);
    return f->fs->get_position(*f, Position);
}
EFI_STATUS EFIAPI file_set_position(EFI_FILE_PROTOCOL* This, UINT64 Position) {
    FILE_ENTER(kSetPosition);
    return f->fs->set_position(*f, Position);
}
EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType, UINTN* BufferSize,
                                VOID* Buffer) {
    FILE_ENTER(kGetInfo);
    return f->fs->get_info(*f, InformationType, BufferSize, Buffer);
}
EFI_STATUS EFIAPI file_flush(EFI_FILE_PROTOCOL* This) {
    FILE_ENTER(kFlush);
    return f->fs->flush(*f);
}

// Defines a protocol function that counts the call as unsupported and ignores its arguments. This
// is not looked up either, so a closed handle gets EFI_UNSUPPORTED here, not
// EFI_INVALID_PARAMETER.
#define UNSUPPORTED_MEMBER(fn, svc, ...)          \
    EFI_STATUS EFIAPI fn(__VA_ARGS__) {          \
        FAKE_FW_ENTER(svc);                      \
        active().calls().note_unsupported();     \
        return EFI_UNSUPPORTED;                  \
    }
UNSUPPORTED_MEMBER(file_set_info, kSetInfo, EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN, const VOID*)
UNSUPPORTED_MEMBER(file_open_ex, kOpenEx, EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, const CHAR16*, UINT64, UINT64,
                   EFI_FILE_IO_TOKEN*)
UNSUPPORTED_MEMBER(file_read_ex, kReadEx, EFI_FILE_PROTOCOL*, EFI_FILE_IO_TOKEN*)
UNSUPPORTED_MEMBER(file_write_ex, kWriteEx, EFI_FILE_PROTOCOL*, EFI_FILE_IO_TOKEN*)
UNSUPPORTED_MEMBER(file_flush_ex, kFlushEx, EFI_FILE_PROTOCOL*, EFI_FILE_IO_TOKEN*)

// The components of a path; the test API also accepts "/", EFI_FILE_PROTOCOL.Open only "\\".
std::vector<std::u16string> split(std::u16string_view path, bool slash_too = true) {
    std::vector<std::u16string> parts;
    std::u16string cur;
    for (char16_t c : path) {
        if (c == u'\\' || (slash_too && c == u'/')) {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

}  // namespace

InMemoryFileSystem::InMemoryFileSystem(FakeFirmware& fw, EFI_HANDLE handle) : fw_(fw), handle_(handle) {
    self_.owner = this;
    self_.protocol = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, fs_open_volume};
    root_ = std::make_unique<Node>();
    root_->directory = true;
    // The root keeps an empty name, so its file info carries just the terminator.
    root_->attributes = EFI_FILE_DIRECTORY;
    root_->parent = nullptr;
    // add returns the handle that now carries the protocol, and this replaces the argument stored
    // by the initialiser.
    handle_ = fw.protocols().add(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &self_.protocol);
}

// The addresses must leave the shared set before files_ frees the handles, or file() would accept
// a dangling pointer.
InMemoryFileSystem::~InMemoryFileSystem() {
    for (const auto& f : files_)
        live_files().erase(f.get());
}

// The cast needs protocol to be at the start of Self. Unlike file(), this does no lookup, so the
// pointer must be one that came from self_.
InMemoryFileSystem& InMemoryFileSystem::from(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* protocol) {
    return *reinterpret_cast<Self*>(protocol)->owner;
}

InMemoryFileSystem::OpenFile* InMemoryFileSystem::file(EFI_FILE_PROTOCOL* This) {
    if (!This || !live_files().count(This))
        return nullptr;
    return reinterpret_cast<OpenFile*>(This);
}

// Walks down from the root, ignoring case; an empty path gives the root and a missing component
// gives null. Here . and .. are plain names, while open resolves them.
InMemoryFileSystem::Node* InMemoryFileSystem::lookup(std::u16string_view path) const {
    Node* n = root_.get();
    for (const auto& part : split(path)) {
        Node* next = nullptr;
        for (const auto& c : n->children)
            if (equal_ignoring_case(c->name, part))
                next = c.get();
        if (!next)
            return nullptr;
        n = next;
    }
    return n;
}

// Returns the node at path and creates what is missing on the way. An existing last component
// comes back with the kind it already has, which is why add_file checks for a directory.
InMemoryFileSystem::Node* InMemoryFileSystem::make_path(std::u16string_view path, bool directory) {
    auto parts = split(path);
    if (parts.empty())
        throw std::invalid_argument("empty path");
    Node* n = root_.get();
    for (size_t i = 0; i < parts.size(); i++) {
        bool last = i + 1 == parts.size();
        Node* next = nullptr;
        for (const auto& c : n->children)
            if (equal_ignoring_case(c->name, parts[i]))
                next = c.get();
        if (next && (!next->directory && !last))
            throw std::invalid_argument("a file is in the way of " + to_utf8(path));
        if (!next) {
            auto node = std::make_unique<Node>();
            node->name = parts[i];
            // Everything before the last component has to be a directory: for a\b.txt with
            // directory false, a becomes a directory and b.txt a file.
            node->directory = !last || directory;
            node->attributes = node->directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
            node->parent = n;
            next = node.get();
            n->children.push_back(std::move(node));
        }
        n = next;
    }
    return n;
}

void InMemoryFileSystem::add_file(std::u16string_view path, std::vector<uint8_t> data, UINT64 attributes) {
    Node* n = make_path(path, false);
    if (n->directory)
        throw std::invalid_argument("a directory is in the way of " + to_utf8(path));
    n->data = std::move(data);
    // The directory bit is masked out so that the attributes cannot contradict the node's kind.
    // Adding a path that exists replaces data and attributes but keeps its statistics.
    n->attributes = attributes & ~EFI_FILE_DIRECTORY;
}

void InMemoryFileSystem::add_directory(std::u16string_view path) {
    make_path(path, true);
}

// Gives the test a copy of the contents, bypassing the injected error, the read limit and the
// statistics that apply to reads through a handle.
std::optional<std::vector<uint8_t>> InMemoryFileSystem::read(std::u16string_view path) const {
    Node* n = lookup(path);
    if (!n || n->directory)
        return std::nullopt;
    return n->data;
}

bool InMemoryFileSystem::exists(std::u16string_view path) const {
    return lookup(path) != nullptr;
}

// A missing path gives default statistics, the same as a file nobody touched. Deleted nodes are
// out of the tree, so their counts can no longer be reached by path.
FileStats InMemoryFileSystem::stats(std::u16string_view path) const {
    Node* n = lookup(path);
    return n ? n->stats : FileStats{};
}

// The names are not checked against the children; listing skips those that match nothing.
void InMemoryFileSystem::set_listing_order(std::u16string_view directory, const std::vector<std::u16string>& names) {
    Node* n = lookup(directory);
    if (!n || !n->directory)
        throw std::invalid_argument("no directory " + to_utf8(directory));
    n->order = names;
}

void InMemoryFileSystem::set_reported_size(std::u16string_view path, UINT64 size) {
    Node* n = lookup(path);
    if (!n || n->directory)
        throw std::invalid_argument("no file " + to_utf8(path));
    n->reported_size = size;
}

// With after = 2 the first two reads pass and the third fails. Directories are accepted too,
// because the handle read tests the error before it separates files from listings.
void InMemoryFileSystem::set_read_error(std::u16string_view path, EFI_STATUS status, size_t after) {
    Node* n = lookup(path);
    if (!n)
        throw std::invalid_argument("no file or directory " + to_utf8(path));
    n->read_error = status;
    n->reads_before_error = after;
}

// Entries named in order come first, then the rest in creation order: children a, b, c with order
// c, a list as c, a, b. Names are compared exactly here, unlike in lookup, and a name given twice
// lists its entry twice.
std::vector<InMemoryFileSystem::Node*> InMemoryFileSystem::listing(const Node* dir) const {
    std::vector<Node*> out;
    for (const auto& name : dir->order)
        for (const auto& c : dir->children)
            if (c->name == name)
                out.push_back(c.get());
    for (const auto& c : dir->children)
        if (std::find(out.begin(), out.end(), c.get()) == out.end())
            out.push_back(c.get());
    return out;
}

std::string InMemoryFileSystem::path_text(const OpenFile& f) const {
    return path_of(f.node);
}

// Climbs from the node to the root and puts each name in front. The root needs its own answer
// because the loop would leave the path empty. Deleted nodes keep their parent pointer, so their
// paths still work.
std::string InMemoryFileSystem::path_of(const Node* node) const {
    if (!node->parent)
        return "\\";
    std::u16string path;
    for (const Node* n = node; n->parent; n = n->parent)
        path = u"\\" + n->name + path;
    return to_utf8(path);
}

std::vector<std::string> InMemoryFileSystem::open_paths() const {
    std::vector<std::string> out;
    for (const auto& f : files_)
        if (!f->closed)
            out.push_back(path_of(f->node) + " (opened from " + describe_address(f->caller) + ")");
    return out;
}

// files_ holds pointers to separately allocated handles, so the protocol address given to the
// caller stays valid when the vector grows.
InMemoryFileSystem::OpenFile& InMemoryFileSystem::new_handle(Node* node, UINT64 mode, const void* caller) {
    auto f = std::make_unique<OpenFile>();
    f->protocol = EFI_FILE_PROTOCOL{EFI_FILE_PROTOCOL_REVISION, file_open, file_close, file_delete, file_read,
                                    file_write, file_get_position, file_set_position, file_get_info, file_set_info,
                                    file_flush, file_open_ex, file_read_ex, file_write_ex, file_flush_ex};
    f->fs = this;
    f->node = node;
    f->mode = mode;
    f->position = 0;
    f->caller = caller;
    f->closed = false;
    // From here on file() accepts the address, until close or the destructor takes it out.
    live_files().insert(f.get());
    files_.push_back(std::move(f));
    return *files_.back();
}

// Each call makes a separate root handle that has to be closed on its own. It carries write mode
// unless the volume is read-only.
EFI_STATUS InMemoryFileSystem::open_volume(EFI_FILE_PROTOCOL** root, const void* caller) {
    if (!root)
        return EFI_INVALID_PARAMETER;
    *root = &new_handle(root_.get(), EFI_FILE_MODE_READ | (read_only_ ? 0 : EFI_FILE_MODE_WRITE), caller).protocol;
    return EFI_SUCCESS;
}

// Resolves name from the handle's node, creating the last component if asked, and returns a new
// handle. The attributes argument matters only when a node is created; an existing one keeps its
// own.
EFI_STATUS InMemoryFileSystem::open(OpenFile& from, EFI_FILE_PROTOCOL** out, const CHAR16* name, UINT64 mode,
                                    UINT64 attributes, const void* caller) {
    if (!out || !name)
        return EFI_INVALID_PARAMETER;
    // UEFI allows just these three modes: read, read with write, and read with write and create.
    if (mode != EFI_FILE_MODE_READ && mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
        mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
        return EFI_INVALID_PARAMETER;
    if ((attributes & ~EFI_FILE_VALID_ATTR) != 0)
        return EFI_INVALID_PARAMETER;
    // Tested before the name is resolved, so asking for write access to a missing file on a
    // read-only volume gives EFI_WRITE_PROTECTED, not EFI_NOT_FOUND.
    if ((mode & EFI_FILE_MODE_WRITE) && read_only_)
        return EFI_WRITE_PROTECTED;
    if (from.node->deleted)
        return EFI_DEVICE_ERROR;
    size_t length = bounded_length16(name, kMaxName);
    // Reaching the limit means no terminator was found within it.
    if (length == kMaxName)
        return EFI_INVALID_PARAMETER;
    std::u16string_view path(name, length);
    // A relative name starts at the handle's own node and a leading backslash at the root. An
    // empty name has no components, so it opens the same node again.
    Node* n = from.node;
    if (!path.empty() && path[0] == u'\\')
        n = root_.get();
    std::vector<std::u16string> parts = split(path, false);
    for (size_t i = 0; i < parts.size(); i++) {
        const std::u16string& part = parts[i];
        // Tested before each component, . and .. included, so a path cannot step through a file:
        // file.txt\.. is not found.
        if (!n->directory)
            return EFI_NOT_FOUND;
        if (part == u".")
            continue;
        if (part == u"..") {
            if (!n->parent)
                return EFI_NOT_FOUND;
            n = n->parent;
            continue;
        }
        Node* next = nullptr;
        for (const auto& c : n->children)
            if (equal_ignoring_case(c->name, part))
                next = c.get();
        if (!next) {
            // Creation applies to the last component alone; a\b fails when a is missing, even with
            // EFI_FILE_MODE_CREATE.
            if (i + 1 != parts.size() || !(mode & EFI_FILE_MODE_CREATE))
                return EFI_NOT_FOUND;
            auto node = std::make_unique<Node>();
            node->name = part;
            node->directory = attributes & EFI_FILE_DIRECTORY;
            node->attributes = attributes | (node->directory ? 0 : EFI_FILE_ARCHIVE);
            node->parent = n;
            next = node.get();
            n->children.push_back(std::move(node));
        }
        n = next;
    }
    // Modes with EFI_FILE_MODE_CREATE pass, so a file created just above with EFI_FILE_READ_ONLY
    // still gives its creator a writable handle.
    if ((mode & EFI_FILE_MODE_WRITE) && (n->attributes & EFI_FILE_READ_ONLY) && !(mode & EFI_FILE_MODE_CREATE))
        return EFI_ACCESS_DENIED;
    *out = &new_handle(n, mode, caller).protocol;
    return EFI_SUCCESS;
}

// The object stays in files_ and is only marked. Its address therefore cannot be reused by a newer
// handle, and using the pointer again is rejected by file().
EFI_STATUS InMemoryFileSystem::close(OpenFile& f) {
    f.closed = true;
    live_files().erase(&f);
    return EFI_SUCCESS;
}

// Closes the handle whether or not the delete works, and reports failure as a warning status. The
// root, an already deleted node, a directory with children and a handle without write mode are
// refused.
EFI_STATUS InMemoryFileSystem::remove(OpenFile& f) {
    Node* n = f.node;
    bool ok = !read_only_ && (f.mode & EFI_FILE_MODE_WRITE) && n->parent && !n->deleted &&
              (!n->directory || n->children.empty());
    close(f);
    if (!ok)
        return EFI_WARN_DELETE_FAILURE;
    auto& siblings = n->parent->children;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
        if (it->get() == n) {
            n->deleted = true;
            // Ownership moves to deleted_ before the slot is erased, because other open handles
            // may still point at the node and read its deleted flag.
            deleted_.push_back(std::move(*it));
            siblings.erase(it);
            break;
        }
    }
    return EFI_SUCCESS;
}

// Counts the fixed part up to FileName plus two bytes per character and the terminator. For abc
// that is 80 + 8 = 88 bytes; sizeof would also include the array declared in the struct.
static UINTN info_size(const std::u16string& name) {
    return offsetof(EFI_FILE_INFO, FileName) + (name.size() + 1) * 2;
}

// The buffer must already hold info_size(name) bytes. The name is passed apart from the node
// because . and .. entries describe a node under another name.
static void fill_info(const InMemoryFileSystem::Node& n, const std::u16string& name, VOID* buffer) {
    EFI_FILE_INFO* info = static_cast<EFI_FILE_INFO*>(buffer);
    memset(info, 0, offsetof(EFI_FILE_INFO, FileName));
    info->Size = info_size(name);
    info->FileSize = n.directory ? 0 : n.reported_size.value_or(n.data.size());
    // Rounds up to whole clusters: 0 stays 0, 1 gives 4096 and 5000 gives 8192.
    info->PhysicalSize = (info->FileSize + kCluster - 1) / kCluster * kCluster;
    // All entries carry the same fixed time, which keeps results repeatable; writes do not change
    // it.
    EFI_TIME t{2024, 1, 2, 3, 4, 5, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
    info->CreateTime = info->LastAccessTime = info->ModificationTime = t;
    info->Attribute = n.attributes;
    memcpy(reinterpret_cast<uint8_t*>(info) + offsetof(EFI_FILE_INFO, FileName), name.c_str(), (name.size() + 1) * 2);
}

// Reads bytes from a file, or one EFI_FILE_INFO entry per call from a directory. Both kinds
// advance the handle's position only on success.
EFI_STATUS InMemoryFileSystem::read(OpenFile& f, UINTN* size, VOID* buffer) {
    if (!size)
        return EFI_INVALID_PARAMETER;
    Node* n = f.node;
    if (n->deleted)
        return EFI_DEVICE_ERROR;
    if (n->read_error) {
        // Returned before the statistics are touched, so failed reads are not counted in them.
        if (n->reads_before_error == 0)
            return *n->read_error;
        n->reads_before_error--;
    }
    if (!n->directory) {
        n->stats.reads++;
        // Records the size asked for, not the number of bytes returned.
        n->stats.largest_read = std::max(n->stats.largest_read, *size);
        // Exactly at the end is allowed and gives a count of zero with success; only a position
        // past the end is an error. This also keeps the subtraction below from wrapping.
        if (f.position > n->data.size())
            return EFI_DEVICE_ERROR;
        // At position 8 of a 10-byte file, a request for 4 bytes returns 2.
        UINTN count = std::min<UINT64>(*size, n->data.size() - f.position);
        // A non-zero limit forces short reads, so callers have to loop until they get zero bytes;
        // zero means no limit.
        if (read_limit_)
            count = std::min(count, read_limit_);
        if (count && !buffer)
            return EFI_INVALID_PARAMETER;
        if (count)
            memcpy(buffer, n->data.data() + f.position, count);
        f.position += count;
        *size = count;
        return EFI_SUCCESS;
    }
    // The list is rebuilt on each call and position indexes into it, so entries added or removed
    // between calls can shift what comes next. The root has no dot entries.
    std::vector<std::pair<const Node*, std::u16string>> entries;
    if (n->parent && dot_entries_) {
        entries.emplace_back(n, u".");
        entries.emplace_back(n->parent, u"..");
    }
    for (const Node* c : listing(n))
        entries.emplace_back(c, c->name);
    // A size of zero with EFI_SUCCESS is how the end of a directory is signalled.
    if (f.position >= entries.size()) {
        *size = 0;
        return EFI_SUCCESS;
    }
    const auto& [node, name] = entries[f.position];
    UINTN need = info_size(name);
    // The position stays put, so the caller can retry the same entry with a buffer of the size
    // returned.
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    fill_info(*node, name, buffer);
    *size = need;
    f.position++;
    return EFI_SUCCESS;
}

EFI_STATUS InMemoryFileSystem::write(OpenFile& f, UINTN* size, const VOID* buffer) {
    if (!size || (*size && !buffer))
        return EFI_INVALID_PARAMETER;
    Node* n = f.node;
    if (n->deleted)
        return EFI_DEVICE_ERROR;
    if (n->directory)
        return EFI_UNSUPPORTED;
    if (read_only_)
        return EFI_WRITE_PROTECTED;
    if (!(f.mode & EFI_FILE_MODE_WRITE))
        return EFI_ACCESS_DENIED;
    // Writing past the end grows the file and fills the gap with zeros: 2 bytes at position 5 of a
    // 3-byte file make it 7 long, with bytes 3 and 4 zero.
    if (f.position + *size > n->data.size())
        n->data.resize(f.position + *size, 0);
    if (*size)
        memcpy(n->data.data() + f.position, buffer, *size);
    f.position += *size;
    n->stats.writes++;
    return EFI_SUCCESS;
}

EFI_STATUS InMemoryFileSystem::get_position(OpenFile& f, UINT64* position) {
    if (!position)
        return EFI_INVALID_PARAMETER;
    if (f.node->deleted)
        return EFI_DEVICE_ERROR;
    if (f.node->directory)
        return EFI_UNSUPPORTED;
    *position = f.position;
    return EFI_SUCCESS;
}

EFI_STATUS InMemoryFileSystem::set_position(OpenFile& f, UINT64 position) {
    if (f.node->deleted)
        return EFI_DEVICE_ERROR;
    if (f.node->directory) {
        // A directory can only be rewound to its first entry.
        if (position != 0)
            return EFI_UNSUPPORTED;
        f.position = 0;
        return EFI_SUCCESS;
    }
    // UINT64_MAX seeks to the end. Other positions past the end are accepted here; a later read
    // there fails, while a write extends the file.
    f.position = position == UINT64_MAX ? f.node->data.size() : position;
    return EFI_SUCCESS;
}

// Supports EFI_FILE_INFO_ID only; other types are counted as unsupported. A first call with size 0
// and a null buffer returns the size needed, since size is checked before the buffer.
EFI_STATUS InMemoryFileSystem::get_info(OpenFile& f, const EFI_GUID* type, UINTN* size, VOID* buffer) {
    if (!type || !size)
        return EFI_INVALID_PARAMETER;
    if (f.node->deleted)
        return EFI_DEVICE_ERROR;
    if (*type != EFI_FILE_INFO_ID) {
        fw_.calls().note_unsupported();
        return EFI_UNSUPPORTED;
    }
    const std::u16string& name = f.node->name;
    UINTN need = info_size(name);
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    fill_info(*f.node, name, buffer);
    *size = need;
    return EFI_SUCCESS;
}

EFI_STATUS InMemoryFileSystem::flush(OpenFile& f) {
    if (f.node->deleted)
        return EFI_DEVICE_ERROR;
    if (read_only_)
        return EFI_WRITE_PROTECTED;
    if (!(f.mode & EFI_FILE_MODE_WRITE))
        return EFI_ACCESS_DENIED;
    f.node->stats.flushes++;
    return EFI_SUCCESS;
}

InMemoryFileSystem& FileSystems::create(const DevicePath& path) {
    EFI_HANDLE h = fw_.protocols().add_device_path(nullptr, path);
    return create_on(h);
}

InMemoryFileSystem& FileSystems::create_on(EFI_HANDLE handle) {
    // The volumes are allocated separately, so references returned earlier survive growth of all_.
    all_.push_back(std::make_unique<InMemoryFileSystem>(fw_, handle));
    return *all_.back();
}

InMemoryFileSystem* FileSystems::on(EFI_HANDLE handle) const {
    for (const auto& fs : all_)
        if (fs->handle() == handle)
            return fs.get();
    return nullptr;
}

// out is written only on success; an unknown handle, a missing path or a directory leaves it as it
// was.
bool FileSystems::read_file(EFI_HANDLE handle, std::u16string_view path, std::vector<uint8_t>* out) const {
    InMemoryFileSystem* fs = on(handle);
    if (!fs)
        return false;
    auto data = fs->read(path);
    if (!data)
        return false;
    *out = std::move(*data);
    return true;
}

// Adds one finding per open handle, so a file opened twice and never closed appears twice. After
// boot services have ended nothing is reported, as the handles can no longer be closed.
void FileSystems::collect_findings(Findings& out) const {
    if (fw_.boot_services_exited())
        return;
    for (const auto& fs : all_)
        for (const auto& path : fs->open_paths())
            out.push_back({FindingKind::OpenFile, "file handle for " + path + " was never closed"});
}

}  // namespace fake_firmware
