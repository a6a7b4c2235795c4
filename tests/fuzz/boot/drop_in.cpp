// Sidecar initrds from drop-in directories: the image's own directory named from its file
// path (a boot-counting suffix removed), directory records judged as drop-in names, the
// files read and packed into the four cpio archives. The volume is the input's: a
// directory whose Read hands out the input's records byte for byte (whatever their Size
// field and name say), each file opened by the name its record holds.
// Input: one control byte (bit 0: "\loader\credentials" exists too; bit 1: the image's
// path is split over two file-path nodes at its last '\'), the image's path as UTF-16
// units up to a NUL unit, then records, each a u16 length L (the bytes Read fills, at
// least 1), L bytes, a u16 length C and the C bytes of the file it names. Every archive
// is read back with a strict reader: its files are exactly the drop-ins of the listing,
// in order, with their contents.
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "boot/efi-globals.h"
#include "boot/initrds.h"
#include "boot/sidecars.h"
#include "efi/guids.h"
#include "efi/protocols/loaded_image.h"
#include "efi/protocols/simple_file_system.h"
#include "fake_firmware/device_path.h"
#include "fake_firmware/protocols.h"
#include "fuzz_input.h"
#include "newc_reader.h"
#include "stub_firmware.h"

namespace {

struct Record {
    std::vector<uint8_t> bytes;     // as Read fills them
    std::u16string name;            // the units of FileName up to a NUL inside the record
    std::vector<uint8_t> contents;
};

struct Volume;

// One open handle: the root, a drop-in directory or a file.
struct Handle {
    EFI_FILE_PROTOCOL protocol;
    Volume* volume;
    enum Kind { root, directory, file } kind;
    size_t record = 0;    // file: whose contents; directory: the next record to hand out
    uint64_t position = 0;
    bool open = true;
};

struct Volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    std::vector<Record> records;
    std::vector<std::u16string> directories;  // paths that open the directory
    std::vector<std::u16string> opened;       // paths asked for on the root
    std::vector<std::unique_ptr<Handle>> handles;

    EFI_FILE_PROTOCOL* make(Handle::Kind kind, size_t record);
    size_t open_count() const
    {
        return std::count_if(handles.begin(), handles.end(), [](const auto& h) { return h->open; });
    }
};

Volume* volume_of(EFI_FILE_PROTOCOL* p)
{
    return reinterpret_cast<Handle*>(p)->volume;
}
Handle& handle_of(EFI_FILE_PROTOCOL* p)
{
    Handle& h = *reinterpret_cast<Handle*>(p);
    if (!h.open)
        fuzz_fail("a closed file handle used");
    return h;
}

bool same_name(std::u16string a, std::u16string b)
{
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    std::transform(a.begin(), a.end(), a.begin(), fold);
    std::transform(b.begin(), b.end(), b.begin(), fold);
    return a == b;
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** out, const CHAR16* name, UINT64 mode, UINT64)
{
    Handle& h = handle_of(This);
    if (!out || !name || mode != EFI_FILE_MODE_READ)
        return EFI_INVALID_PARAMETER;
    std::u16string wanted(name);
    Volume* v = h.volume;
    if (h.kind == Handle::root) {
        v->opened.push_back(wanted);
        for (const auto& d : v->directories)
            if (same_name(d, wanted)) {
                *out = v->make(Handle::directory, 0);
                return EFI_SUCCESS;
            }
        return EFI_NOT_FOUND;
    }
    if (h.kind != Handle::directory)
        return EFI_NOT_FOUND;
    for (size_t i = 0; i < v->records.size(); i++)
        if (same_name(v->records[i].name, wanted)) {
            *out = v->make(Handle::file, i);
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL* This)
{
    handle_of(This).open = false;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL* This, UINTN* size, VOID* buffer)
{
    Handle& h = handle_of(This);
    const auto& records = h.volume->records;
    if (h.kind == Handle::directory) {
        if (h.record >= records.size()) {
            *size = 0;
            return EFI_SUCCESS;
        }
        const auto& bytes = records[h.record].bytes;
        if (*size < bytes.size()) {
            *size = bytes.size();
            return EFI_BUFFER_TOO_SMALL;
        }
        memcpy(buffer, bytes.data(), bytes.size());
        *size = bytes.size();
        h.record++;
        return EFI_SUCCESS;
    }
    if (h.kind != Handle::file)
        return EFI_UNSUPPORTED;
    const auto& contents = records[h.record].contents;
    size_t n = std::min<uint64_t>(*size, contents.size() - std::min<uint64_t>(h.position, contents.size()));
    memcpy(buffer, contents.data() + h.position, n);
    h.position += n;
    *size = n;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL* This, const EFI_GUID* type, UINTN* size, VOID* buffer)
{
    Handle& h = handle_of(This);
    if (!type || !(*type == EFI_FILE_INFO_ID))
        return EFI_UNSUPPORTED;
    std::u16string name = h.kind == Handle::file ? h.volume->records[h.record].name : u"";
    size_t needed = offsetof(EFI_FILE_INFO, FileName) + (name.size() + 1) * sizeof(char16_t);
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto* info = static_cast<EFI_FILE_INFO*>(buffer);
    memset(info, 0, needed);
    info->Size = needed;
    info->FileSize = h.kind == Handle::file ? h.volume->records[h.record].contents.size() : 0;
    info->Attribute = h.kind == Handle::file ? EFI_FILE_ARCHIVE : EFI_FILE_DIRECTORY;
    memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_unsupported()
{
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** root)
{
    *root = reinterpret_cast<Volume*>(This)->make(Handle::root, 0);
    return EFI_SUCCESS;
}

EFI_FILE_PROTOCOL* Volume::make(Handle::Kind kind, size_t record)
{
    auto h = std::make_unique<Handle>();
    h->protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
    h->protocol.Open = file_open;
    h->protocol.Close = file_close;
    h->protocol.Delete = reinterpret_cast<decltype(h->protocol.Delete)>(file_unsupported);
    h->protocol.Read = file_read;
    h->protocol.Write = reinterpret_cast<decltype(h->protocol.Write)>(file_unsupported);
    h->protocol.GetPosition = reinterpret_cast<decltype(h->protocol.GetPosition)>(file_unsupported);
    h->protocol.SetPosition = reinterpret_cast<decltype(h->protocol.SetPosition)>(file_unsupported);
    h->protocol.GetInfo = file_get_info;
    h->protocol.SetInfo = reinterpret_cast<decltype(h->protocol.SetInfo)>(file_unsupported);
    h->protocol.Flush = reinterpret_cast<decltype(h->protocol.Flush)>(file_unsupported);
    h->volume = this;
    h->kind = kind;
    h->record = record;
    handles.push_back(std::move(h));
    return &handles.back()->protocol;
}

std::u16string take_text(FuzzInput& in)
{
    std::u16string s;
    while (in.left() >= 2) {
        char16_t c = in.take<char16_t>();
        if (!c)
            break;
        s += c;
    }
    return s;
}

bool ends_with_no_case(const std::u16string& s, const std::u16string& suffix)
{
    return s.size() >= suffix.size() && same_name(s.substr(s.size() - suffix.size()), suffix);
}

// The drop-ins of the listing for one kind, by the rules of a drop-in name, in the order
// the archive must hold them.
std::vector<const Record*> drop_ins(const std::vector<Record>& records, const std::u16string& match,
                                    const std::u16string& exclude)
{
    std::vector<const Record*> out;
    for (const auto& r : records) {
        if (r.bytes.size() <= offsetof(EFI_FILE_INFO, FileName))
            continue;
        uint64_t attribute;
        memcpy(&attribute, r.bytes.data() + offsetof(EFI_FILE_INFO, Attribute), sizeof attribute);
        size_t units = (r.bytes.size() - offsetof(EFI_FILE_INFO, FileName)) / 2;
        if (attribute & EFI_FILE_DIRECTORY || r.name.size() == units || r.name.size() >= 256 || r.name.empty() ||
            r.name[0] == u'.')
            continue;
        if (std::any_of(r.name.begin(), r.name.end(), [](char16_t c) { return c > 0x7F || c == u'/' || c == u'\\'; }))
            continue;
        if (!ends_with_no_case(r.name, match) || (!exclude.empty() && ends_with_no_case(r.name, exclude)))
            continue;
        out.push_back(&r);
    }
    std::stable_sort(out.begin(), out.end(), [](const Record* a, const Record* b) { return a->name < b->name; });
    return out;
}

void check_archive(const iovec& archive, const std::string& target, const std::vector<const Record*>& files)
{
    if (files.empty()) {
        if (archive.iov_base || archive.iov_len)
            fuzz_fail("an archive without drop-ins");
        return;
    }
    if (!archive.iov_base)
        fuzz_fail("no archive although there are drop-ins");
    auto* p = static_cast<const uint8_t*>(archive.iov_base);
    std::string why;
    auto entries = read_newc(std::vector<uint8_t>(p, p + archive.iov_len), &why);
    if (!entries) {
        fprintf(stderr, "archive for %s: %s\n", target.c_str(), why.c_str());
        fuzz_fail("a malformed archive");
    }
    std::vector<const NewcEntry*> packed;
    for (const auto& e : *entries)
        if ((e.mode & 0170000) == 0100000)
            packed.push_back(&e);
    // A file that cannot be read is left out; every file the harness offers can be.
    if (packed.size() != files.size())
        fuzz_fail("the archive does not hold every drop-in");
    for (size_t i = 0; i < files.size(); i++) {
        std::string name = target + "/" + std::string(files[i]->name.begin(), files[i]->name.end());
        if (packed[i]->name != name || packed[i]->data != files[i]->contents)
            fuzz_fail("an archive member is not the drop-in in its place");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    std::u16string image_path = take_text(in);
    Volume volume{};
    volume.protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
    volume.protocol.OpenVolume = open_volume;
    while (in.left() && volume.records.size() < 64) {
        Record r;
        uint16_t n = in.take<uint16_t>();
        ByteView bytes = in.take_bytes(n ? n : 1);
        r.bytes.assign(bytes.data, bytes.data + bytes.size);
        if (r.bytes.empty())
            break;
        ByteView contents = in.take_bytes(in.take<uint16_t>());
        r.contents.assign(contents.data, contents.data + contents.size);
        for (size_t at = offsetof(EFI_FILE_INFO, FileName); at + 1 < r.bytes.size(); at += 2) {
            char16_t c = static_cast<char16_t>(r.bytes[at] | r.bytes[at + 1] << 8);
            if (!c)
                break;
            r.name += c;
        }
        // A directory holds each name once, whatever its case.
        if (std::none_of(volume.records.begin(), volume.records.end(),
                         [&](const Record& other) { return same_name(other.name, r.name); }))
            volume.records.push_back(std::move(r));
    }

    StubFirmware firmware;
    auto& fw = firmware.fw();
    EFI_HANDLE device = fw.protocols().add(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume.protocol);
    fake_firmware::DevicePath file_path;
    size_t split = image_path.rfind(u'\\');
    if ((control & 2) && split != std::u16string::npos && split > 0)
        file_path = fake_firmware::DevicePath().file(image_path.substr(0, split)).file(image_path.substr(split));
    else
        file_path = fake_firmware::DevicePath().file(image_path);
    EFI_LOADED_IMAGE_PROTOCOL* loaded = fw.loaded_image();
    loaded->DeviceHandle = device;
    loaded->FilePath = file_path.get();

    // The directories the stub may ask for: every path the image's own directory could be
    // named by is answered, so the name it asks for is the one to check.
    volume.directories.push_back(u"\\loader\\credentials");
    if (!(control & 1))
        volume.directories.clear();
    iovec initrds[_INITRD_MAX] = {};
    int parameters = -1, sysext = -1, confext = -1;
    // First pass: learn the own directory's name from the root's Open calls.
    generate_sidecar_initrds(loaded, initrds, &parameters, &sysext, &confext);
    initrds_free(initrds);
    std::vector<std::u16string> asked = volume.opened;
    for (const auto& path : asked) {
        if (path == u"\\loader\\credentials")
            continue;
        if (!ends_with_no_case(path, u".extra.d"))
            fuzz_fail("the image's own directory is not named <image>.extra.d");
        volume.directories.push_back(path);
    }
    if (volume.open_count())
        fuzz_fail("a file handle left open");

    parameters = sysext = confext = -1;
    generate_sidecar_initrds(loaded, initrds, &parameters, &sysext, &confext);
    bool own = volume.directories.size() > ((control & 1) ? 1u : 0u);
    auto none = std::vector<const Record*>();
    check_archive(initrds[INITRD_CREDENTIAL], ".extra/credentials",
                  own ? drop_ins(volume.records, u".cred", u"") : none);
    check_archive(initrds[INITRD_GLOBAL_CREDENTIAL], ".extra/global_credentials",
                  (control & 1) ? drop_ins(volume.records, u".cred", u"") : none);
    check_archive(initrds[INITRD_SYSEXT], ".extra/sysext",
                  own ? drop_ins(volume.records, u".raw", u".confext.raw") : none);
    check_archive(initrds[INITRD_CONFEXT], ".extra/confext",
                  own ? drop_ins(volume.records, u".confext.raw", u"") : none);
    initrds_free(initrds);
    if (volume.open_count())
        fuzz_fail("a file handle left open");
    loaded->DeviceHandle = nullptr;
    loaded->FilePath = nullptr;
    fw.protocols().uninstall(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume.protocol);
    return 0;
}
