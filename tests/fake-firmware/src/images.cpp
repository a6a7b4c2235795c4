/*
 * Emulates the image services: loading a PE file, starting it, leaving it through Exit, and
 * unloading it. No machine code of a loaded image is executed; start() calls the callback whose
 * ImageMatch fitted the file at load time. Every load that succeeds or is refused by policy leaves
 * a LoadedImageRecord in images_, which owns the buffers that the installed protocols point to.
 * Running bodies form a stack of Frames, and exit() and unwind_all() leave them with longjmp, so
 * frames_ must mirror the real call nesting.
 */
#include "fake_firmware/images.h"

#include <string.h>

#include <stdexcept>

#include "efi/guids.h"
#include "fake_firmware/file_system.h"
#include "fake_firmware/text.h"

namespace fake_firmware {

namespace {

constexpr uint16_t kSubsystemApplication = 10;
constexpr uint16_t kSubsystemBootDriver = 11;
constexpr uint16_t kSubsystemRuntimeDriver = 12;

const Service kFileAuthenticationState{"Security.FileAuthenticationState", Category::Boot, true,
                                       EFI_SECURITY_VIOLATION};
const Service kFileAuthentication{"Security2.FileAuthentication", Category::Boot, true, EFI_SECURITY_VIOLATION};

// Copies the path, so a recorded security call or image does not depend on the caller's buffer. A
// path without a measurable length becomes an empty vector.
std::vector<uint8_t> path_bytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
    auto n = device_path_length(path);
    if (!n)
        return {};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
    return std::vector<uint8_t>(p, p + *n);
}

// The flag in the SecurityCall tells the policy which protocol asked: false here, true for the
// Security2 variant. This protocol is given no file contents, hence the null buffer and zero size.
EFI_STATUS EFIAPI file_authentication_state(const EFI_SECURITY_ARCH_PROTOCOL*, UINT32 AuthenticationStatus,
                                            const EFI_DEVICE_PATH_PROTOCOL* File) {
    FAKE_FW_ENTER(kFileAuthenticationState);
    return active().images().authenticate(
        SecurityCall{false, path_bytes(File), nullptr, 0, 0, AuthenticationStatus});
}

EFI_STATUS EFIAPI file_authentication(const EFI_SECURITY2_ARCH_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                      VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
    FAKE_FW_ENTER(kFileAuthentication);
    return active().images().authenticate(SecurityCall{true, path_bytes(DevicePath), FileBuffer, FileSize, BootPolicy, 0});
}

}  // namespace

ImageMatch ImageMatch::any() {
    return ImageMatch();
}

ImageMatch ImageMatch::marker(std::string_view bytes) {
    ImageMatch m;
    m.kind_ = 1;
    m.marker_ = bytes;
    return m;
}

ImageMatch ImageMatch::digest(const Sha256& file_sha256) {
    ImageMatch m;
    m.kind_ = 2;
    m.digest_ = file_sha256;
    return m;
}

// A kind_ of 0 is the default and accepts everything, 1 searches for the marker anywhere in the
// raw file, and 2 compares the SHA-256 of the whole file.
bool ImageMatch::matches(const std::vector<uint8_t>& file) const {
    if (kind_ == 0)
        return true;
    if (kind_ == 2)
        return sha256(file.data(), file.size()) == digest_;
    std::string_view haystack(reinterpret_cast<const char*>(file.data()), file.size());
    return haystack.find(marker_) != std::string_view::npos;
}

// Gives the program under test a loaded image handle of its own, which load() accepts as a parent
// because is_image() finds the protocol on it.
Images::Images(FakeFirmware& fw) : Module(fw) {
    self_loaded_ = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
    *self_loaded_ = EFI_LOADED_IMAGE_PROTOCOL{};
    self_loaded_->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    self_loaded_->SystemTable = fw.system_table();
    self_loaded_->ImageCodeType = EfiLoaderCode;
    self_loaded_->ImageDataType = EfiLoaderData;
    self_ = fw.protocols().add(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, self_loaded_.get());
}

Images::~Images() = default;

// The file is parsed before the old pages are freed, so a bad file throws and leaves the previous
// image in place.
void Images::set_self_image(const std::vector<uint8_t>& pe_file) {
    std::string why;
    auto pe = parse_pe(pe_file.data(), pe_file.size(), &why);
    if (!pe)
        throw std::invalid_argument("set_self_image: " + why);
    if (self_pages_)
        fw_.memory().firmware_free(self_pages_);
    self_pages_ = fw_.memory().firmware_allocate(EfiLoaderCode, pe->size_of_image);
    place_pe(*pe, pe_file.data(), pe_file.size(), static_cast<uint8_t*>(self_pages_));
    self_loaded_->ImageBase = self_pages_;
    self_loaded_->ImageSize = pe->size_of_image;
}

// Registration order matters, because load() takes the first match; a specific match must
// therefore come before a general one. Images that are already loaded keep the callback they got.
void Images::on_start(ImageMatch match, StartCallback callback) {
    callbacks_.emplace_back(std::move(match), std::move(callback));
}

// May be called again to swap the policy. A protocol that is already installed stays as it is,
// even when its flag is now false.
void Images::install_security(SecurityPolicy policy, bool security, bool security2) {
    policy_ = std::move(policy);
    if (security && !security_) {
        security_ = std::make_unique<EFI_SECURITY_ARCH_PROTOCOL>(EFI_SECURITY_ARCH_PROTOCOL{file_authentication_state});
        fw_.protocols().add(nullptr, EFI_SECURITY_ARCH_PROTOCOL_GUID, security_.get());
    }
    if (security2 && !security2_) {
        security2_ = std::make_unique<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL{file_authentication});
        fw_.protocols().add(nullptr, EFI_SECURITY2_ARCH_PROTOCOL_GUID, security2_.get());
    }
}

// The call is recorded before the policy runs, so refused files are listed too. Without a policy
// everything is allowed.
EFI_STATUS Images::authenticate(const SecurityCall& call) {
    security_calls_.push_back(call);
    return policy_ ? policy_(call) : EFI_SUCCESS;
}

bool Images::is_image(EFI_HANDLE handle) const {
    return fw_.protocols().find(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID) != nullptr;
}

// Unloaded images are skipped, so a stale handle yields null just like an unknown one.
LoadedImageRecord* Images::record(EFI_HANDLE handle) const {
    for (const auto& r : images_)
        if (r->handle == handle && !r->unloaded)
            return r.get();
    return nullptr;
}

// Runs body as if it were the code of the given image. It ends either by returning a status or by
// a jump from exit() or unwind_all(), which makes setjmp return 1 and skips the assignment; the
// status then comes from the frame.
EFI_STATUS Images::run(EFI_HANDLE image, const std::function<EFI_STATUS()>& body) {
    Frame frame{};
    frame.image = image;
    frames_.push_back(&frame);
    // The frame is reached through a volatile pointer, so its address is read again after a
    // longjmp rather than taken from a register that the jump may have restored to something
    // older.
    Frame* volatile current = &frame;
    if (setjmp(frame.jump) == 0)
        current->status = body();
    frames_.pop_back();
    return current->status;
}

// Reads the file, checks format and policy, then builds the record and publishes it. Nothing is
// allocated or installed until the checks have passed, so the early returns have nothing to undo.
EFI_STATUS Images::load(BOOLEAN boot_policy, EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL* path,
                        const VOID* source, UINTN size, EFI_HANDLE* image, const void* caller) {
    if (!image || !is_image(parent))
        return EFI_INVALID_PARAMETER;
    *image = nullptr;
    std::vector<uint8_t> file;
    // A source buffer wins over the path. The path is then not used to find the file, but it still
    // goes to the security protocols and into the loaded image data.
    if (source) {
        if (size == 0)
            return EFI_LOAD_ERROR;
        file.assign(static_cast<const uint8_t*>(source), static_cast<const uint8_t*>(source) + size);
    } else {
        if (!path)
            return EFI_NOT_FOUND;
        const EFI_DEVICE_PATH_PROTOCOL* rest = path;
        EFI_HANDLE volume = nullptr;
        // On success rest has moved past the part that names the volume, and what remains is the
        // file's path on it.
        if (fw_.protocols().locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &volume) != EFI_SUCCESS)
            return EFI_NOT_FOUND;
        auto name = file_path_of(rest);
        if (!name || !fw_.module<FileSystems>().read_file(volume, *name, &file))
            return EFI_NOT_FOUND;
    }
    std::string why;
    auto pe = parse_pe(file.data(), file.size(), &why);
    if (!pe)
        return EFI_LOAD_ERROR;
    if (pe->subsystem != kSubsystemApplication && pe->subsystem != kSubsystemBootDriver &&
        pe->subsystem != kSubsystemRuntimeDriver)
        return EFI_UNSUPPORTED;

    // The firmware asks Security2 with the file's bytes (the caller's own buffer when it
    // loads from memory), then Security with its state.
    const void* authenticated = source ? source : file.data();
    EFI_STATUS verdict = EFI_SUCCESS;
    void* sec2 = nullptr;
    void* sec = nullptr;
    fw_.protocols().locate_protocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, &sec2);
    fw_.protocols().locate_protocol(&EFI_SECURITY_ARCH_PROTOCOL_GUID, &sec);
    // The call goes through the pointer in the installed interface, so a function that someone has
    // put in its place is the one that runs.
    if (sec2) {
        auto* p = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(sec2);
        verdict = p->FileAuthentication(p, path, const_cast<void*>(authenticated), file.size(), boot_policy);
    }
    // Security is asked only if Security2 agreed or is absent; a refusal from the first is final.
    if (verdict == EFI_SUCCESS && sec) {
        auto* p = static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(sec);
        verdict = p->FileAuthenticationState(p, 0, path);
    }
    // A security violation is not an early exit. The image is still loaded and its handle returned
    // together with EFI_SECURITY_VIOLATION, and start() later refuses it through the refused flag.
    // Other errors end the load with a null handle.
    if (verdict != EFI_SUCCESS && verdict != EFI_SECURITY_VIOLATION)
        return verdict;

    auto r = std::make_unique<LoadedImageRecord>();
    r->parent = parent;
    r->file = std::move(file);
    r->device_path = path_bytes(path);
    r->pe = *pe;
    r->caller = caller;
    r->refused = verdict == EFI_SECURITY_VIOLATION;
    bool driver = pe->subsystem != kSubsystemApplication;
    UINT32 code_type = pe->subsystem == kSubsystemRuntimeDriver ? EfiRuntimeServicesCode
                       : driver                                 ? EfiBootServicesCode
                                                                : EfiLoaderCode;
    // The size comes from the loaded file, so this uses the variant that returns null when it does
    // not fit instead of throwing.
    r->pages = fw_.memory().firmware_try_allocate(code_type, pe->size_of_image);
    if (!r->pages)
        return EFI_OUT_OF_RESOURCES;
    place_pe(*pe, r->file.data(), r->file.size(), static_cast<uint8_t*>(r->pages));

    EFI_HANDLE device = nullptr;
    const EFI_DEVICE_PATH_PROTOCOL* rest = path;
    // Splits the path at the closest handle with a device path; the remainder becomes FilePath. If
    // no device matches, the whole path is kept and DeviceHandle stays null.
    if (path && fw_.protocols().locate_device_path(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, &device) != EFI_SUCCESS) {
        device = nullptr;
        rest = path;
    }
    if (path)
        r->file_path = path_bytes(rest);
    // A separate copy, since the device path protocol installed below points into it. The vectors
    // must not be resized while the protocols are installed.
    r->full_path = r->device_path;

    r->loaded_image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
    EFI_LOADED_IMAGE_PROTOCOL& li = *r->loaded_image;
    li = EFI_LOADED_IMAGE_PROTOCOL{};
    li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    li.ParentHandle = parent;
    li.SystemTable = fw_.system_table();
    li.DeviceHandle = device;
    li.FilePath = r->file_path.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(r->file_path.data());
    li.ImageBase = r->pages;
    li.ImageSize = pe->size_of_image;
    li.ImageCodeType = static_cast<EFI_MEMORY_TYPE>(code_type);
    // Relies on each data type directly following its code type in the UEFI enumeration:
    // EfiRuntimeServicesCode is 5 and EfiRuntimeServicesData is 6.
    li.ImageDataType = static_cast<EFI_MEMORY_TYPE>(code_type + 1);

    EFI_HANDLE handle = fw_.protocols().add(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, r->loaded_image.get());
    if (!r->full_path.empty())
        fw_.protocols().add(handle, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, r->full_path.data());
    r->handle = handle;
    for (const auto& [match, callback] : callbacks_) {
        if (match.matches(r->file)) {
            r->callback = callback;
            break;
        }
    }
    images_.push_back(std::move(r));
    *image = handle;
    return verdict;
}

// An image can be started once: started remains set afterwards, so a second attempt gets
// EFI_INVALID_PARAMETER. An image without a matching callback counts as having run and returned
// success.
EFI_STATUS Images::start(EFI_HANDLE image, UINTN* exit_data_size, CHAR16** exit_data) {
    LoadedImageRecord* r = record(image);
    if (!r || r->started)
        return EFI_INVALID_PARAMETER;
    if (r->refused)
        return EFI_SECURITY_VIOLATION;
    if (!startable_.count(r->pe.machine))
        return EFI_UNSUPPORTED;
    // Both flags are set before the callback, because exit() and unload() look at them when the
    // callback calls back into the firmware.
    r->started = true;
    r->running = true;
    EFI_STATUS status = EFI_SUCCESS;
    Frame* frame = nullptr;
    if (r->callback) {
        StartCallback callback = r->callback;
        EFI_SYSTEM_TABLE* st = fw_.system_table();
        Frame f{};
        f.image = image;
        frames_.push_back(&f);
        Frame* volatile current = &f;
        if (setjmp(f.jump) == 0)
            current->status = callback(image, st);
        frames_.pop_back();
        status = current->status;
        frame = current;
        // Exit data goes to the caller only if both output pointers were given, and then the
        // caller has to free it. Otherwise it is freed here, as nobody else would get to know of
        // it.
        if (exit_data_size && exit_data) {
            *exit_data_size = frame->exit_data_size;
            *exit_data = frame->exit_data;
        } else if (frame->exit_data) {
            fw_.memory().free_pool(frame->exit_data, nullptr);
        }
    }
    r->running = false;
    r->exit_status = status;
    if (r->pe.subsystem == kSubsystemApplication || EFI_ERROR(status))
        release(*r);  // applications, and drivers that fail, do not stay resident
    return status;
}

// Only the innermost running image can exit this way, and then the function does not return. An
// image further out on the stack gets EFI_INVALID_PARAMETER, because it has been started.
EFI_STATUS Images::exit(EFI_HANDLE image, EFI_STATUS status, UINTN exit_data_size, CHAR16* exit_data) {
    if (!frames_.empty() && frames_.back()->image == image) {
        Frame* f = frames_.back();
        f->status = status;
        f->exit_data_size = exit_data_size;
        f->exit_data = exit_data;
        if (LoadedImageRecord* r = record(image)) {
            r->exited = true;
            // The size counts bytes, so 10 bytes allow at most 5 characters. The record keeps its
            // own copy because start() may free the buffer or pass it on.
            if (exit_data && exit_data_size >= 2)
                r->exit_data.assign(exit_data, bounded_length16(exit_data, exit_data_size / 2));
        }
        // Lands in the setjmp of start() or run(), which pops the frame; it must not be popped
        // here.
        longjmp(f->jump, 1);
    }
    LoadedImageRecord* r = record(image);
    if (r && !r->started) {
        release(*r);  // Exit of an image that was loaded but never started unloads it
        return EFI_SUCCESS;
    }
    return EFI_INVALID_PARAMETER;
}

// Abandons all nested images at once and makes the outermost start() or run() return the status.
// With nothing running it simply returns.
void Images::unwind_all(EFI_STATUS status) {
    if (frames_.empty())
        return;
    for (Frame* f : frames_)
        if (LoadedImageRecord* r = record(f->image))
            r->running = false;
    Frame* outer = frames_.front();
    // The outermost frame stays on the stack because the function that receives the jump pops it.
    // The inner ones go here, since their functions never resume.
    frames_.resize(1);
    outer->status = status;
    longjmp(outer->jump, 1);
}

// A started image must have set Unload and that function must succeed, otherwise the image stays
// loaded. One that was never started is released without asking it.
EFI_STATUS Images::unload(EFI_HANDLE image) {
    LoadedImageRecord* r = record(image);
    if (!r)
        return EFI_INVALID_PARAMETER;
    if (r->running)
        return EFI_UNSUPPORTED;
    if (r->started) {
        if (!r->loaded_image->Unload)
            return EFI_UNSUPPORTED;
        EFI_STATUS err = r->loaded_image->Unload(image);
        if (err != EFI_SUCCESS)
            return err;
    }
    release(*r);
    return EFI_SUCCESS;
}

// Withdraws the protocols with the same pointers they were installed with, then frees the pages.
// The record itself stays in images_ as history, and the unloaded flag hides it from record().
void Images::release(LoadedImageRecord& r) {
    fw_.protocols().uninstall(r.handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, r.loaded_image.get());
    if (!r.full_path.empty())
        fw_.protocols().uninstall(r.handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, r.full_path.data());
    fw_.memory().firmware_free(r.pages);
    r.pages = nullptr;
    r.unloaded = true;
}

void Images::collect_findings(Findings& out) const {
    if (fw_.boot_services_exited())
        return;
    for (const auto& r : images_) {
        // This includes images that the policy refused: their load returned an error but also a
        // handle, which still has to be unloaded.
        if (!r->unloaded && !r->started)
            out.push_back({FindingKind::LoadedImage, "image loaded from " + describe_address(r->caller) + " (" +
                                                         (r->device_path.empty() ? std::string("from memory")
                                                                                 : device_path_text(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(r->device_path.data()))) +
                                                         ") was never started or unloaded"});
    }
}

}  // namespace fake_firmware
