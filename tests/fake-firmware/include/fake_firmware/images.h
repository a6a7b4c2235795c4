#pragma once
// LoadImage, StartImage, Exit and UnloadImage of PE images held in memory or on a fake
// file system, with the Security/Security2 architectural protocols consulted the way
// firmware does under Secure Boot.
//
// Nothing of an image's code runs: StartImage calls the host callback a test registered
// for it. Exit leaves through longjmp to the StartImage (or run()) that started the image,
// so it never returns to its caller, as on real firmware.

#include <setjmp.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "efi/protocols/loaded_image.h"
#include "efi/protocols/security.h"
#include "fake_firmware/device_path.h"
#include "fake_firmware/firmware.h"
#include "fake_firmware/hash.h"
#include "fake_firmware/pe.h"

namespace fake_firmware {

using StartCallback = std::function<EFI_STATUS(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table)>;

// Which loaded image a start callback belongs to.
class ImageMatch {
public:
    static ImageMatch any();
    static ImageMatch marker(std::string_view bytes);        // the file contains these bytes
    static ImageMatch digest(const Sha256& file_sha256);      // the whole file has this SHA-256
    bool matches(const std::vector<uint8_t>& file) const;

private:
    int kind_ = 0;
    std::string marker_;
    Sha256 digest_{};
};

// One call of the firmware's own file-authentication functions.
struct SecurityCall {
    bool security2;                   // FileAuthentication (else FileAuthenticationState)
    std::vector<uint8_t> device_path; // empty when none was given
    const void* buffer;
    UINTN size;
    BOOLEAN boot_policy;
    UINT32 authentication_status;
};
// The platform's verdict: EFI_SUCCESS, EFI_SECURITY_VIOLATION (the image is loaded but
// cannot be started) or EFI_ACCESS_DENIED (not loaded at all).
using SecurityPolicy = std::function<EFI_STATUS(const SecurityCall&)>;

struct LoadedImageRecord {
    EFI_HANDLE handle;
    EFI_HANDLE parent;
    std::vector<uint8_t> file;
    std::vector<uint8_t> device_path;     // as given to LoadImage
    PeImage pe;
    const void* caller;
    bool started = false;
    bool running = false;
    bool unloaded = false;
    bool refused = false;                 // loaded under EFI_SECURITY_VIOLATION
    EFI_STATUS exit_status = EFI_SUCCESS;
    bool exited = false;                  // left through Exit rather than by returning
    std::u16string exit_data;
    StartCallback callback;
    std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL> loaded_image;
    std::vector<uint8_t> file_path;       // LoadedImage->FilePath
    std::vector<uint8_t> full_path;       // the loaded-image device path
    void* pages = nullptr;
};

class Images : public Module {
public:
    explicit Images(FakeFirmware& fw);
    ~Images() override;

    // The code under test's own image (FakeFirmware::image_handle()).
    EFI_HANDLE self() const { return self_; }
    EFI_LOADED_IMAGE_PROTOCOL* self_loaded_image() { return self_loaded_.get(); }
    // Places a PE file in memory as the running image's ImageBase/ImageSize.
    void set_self_image(const std::vector<uint8_t>& pe_file);

    // The callback StartImage runs for images that match; the first match wins.
    void on_start(ImageMatch match, StartCallback callback);
    // Machines that StartImage accepts (default x86-64 only); others load and fail to start
    // with EFI_UNSUPPORTED, as a 32-bit firmware does with an x86-64 image.
    void set_startable_machines(std::set<uint16_t> machines) { startable_ = std::move(machines); }

    // Secure Boot: installs the security architectural protocols, whose functions ask
    // `policy`. The code under test may hook them by replacing the function pointers.
    void install_security(SecurityPolicy policy, bool security = true, bool security2 = true);
    EFI_SECURITY_ARCH_PROTOCOL* security_protocol() { return security_.get(); }
    EFI_SECURITY2_ARCH_PROTOCOL* security2_protocol() { return security2_.get(); }
    const std::vector<SecurityCall>& security_calls() const { return security_calls_; }
    EFI_STATUS authenticate(const SecurityCall& call);

    // Runs `body` as `image`: an Exit for that image comes back here with its status.
    EFI_STATUS run(EFI_HANDLE image, const std::function<EFI_STATUS()>& body);
    // Leaves every running image at once (ResetSystem): the outermost run() or StartImage
    // returns `status`. Returns only when no image is running.
    void unwind_all(EFI_STATUS status);
    // Every image LoadImage created, in order.
    const std::vector<std::unique_ptr<LoadedImageRecord>>& loaded() const { return images_; }
    LoadedImageRecord* record(EFI_HANDLE handle) const;

    // Services.
    EFI_STATUS load(BOOLEAN boot_policy, EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL* path, const VOID* source,
                    UINTN size, EFI_HANDLE* image, const void* caller);
    EFI_STATUS start(EFI_HANDLE image, UINTN* exit_data_size, CHAR16** exit_data);
    EFI_STATUS exit(EFI_HANDLE image, EFI_STATUS status, UINTN exit_data_size, CHAR16* exit_data);
    EFI_STATUS unload(EFI_HANDLE image);

    void collect_findings(Findings& out) const override;

private:
    struct Frame {
        EFI_HANDLE image;
        jmp_buf jump;
        EFI_STATUS status;
        UINTN exit_data_size;
        CHAR16* exit_data;
    };
    void release(LoadedImageRecord& r);
    bool is_image(EFI_HANDLE handle) const;

    EFI_HANDLE self_ = nullptr;
    std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL> self_loaded_;
    void* self_pages_ = nullptr;
    std::vector<std::unique_ptr<LoadedImageRecord>> images_;
    std::vector<std::pair<ImageMatch, StartCallback>> callbacks_;
    std::set<uint16_t> startable_ = {0x8664};
    std::unique_ptr<EFI_SECURITY_ARCH_PROTOCOL> security_;
    std::unique_ptr<EFI_SECURITY2_ARCH_PROTOCOL> security2_;
    SecurityPolicy policy_;
    std::vector<SecurityCall> security_calls_;
    std::vector<Frame*> frames_;
};

}  // namespace fake_firmware
