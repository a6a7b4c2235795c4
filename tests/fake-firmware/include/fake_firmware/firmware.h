#pragma once
// The fake UEFI firmware for host tests.
//
// A FakeFirmware owns a system table, boot- and runtime-services tables and consoles
// filled with EFIAPI host functions, so code compiled for the host calls it exactly as it
// calls real firmware. Those functions are plain functions without a context argument,
// so they always act on the *active* fake: the most recently created one that is still
// alive. Fakes must be destroyed in reverse order of creation; at most three can be alive
// at once (one RAM bank slot each).
//
// Protocol modules (file systems, disks, TPM, RNG, SMBIOS, ...) are created on first use
// through module<M>(); a new protocol is a new Module in its own file.

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "efi/protocols/loaded_image.h"
#include "efi/system_table.h"
#include "fake_firmware/calls.h"
#include "fake_firmware/console.h"
#include "fake_firmware/events.h"
#include "fake_firmware/findings.h"
#include "fake_firmware/memory.h"
#include "fake_firmware/protocols.h"
#include "fake_firmware/variables.h"

namespace fake_firmware {

class FakeFirmware;
class Images;

// Base of every protocol module: owned by the fake, destroyed before its core parts.
class Module {
public:
    explicit Module(FakeFirmware& fw) : fw_(fw) {}
    virtual ~Module() = default;
    virtual void collect_findings(Findings& out) const { (void)out; }

protected:
    FakeFirmware& fw_;
};

struct FirmwareOptions {
    MemoryOptions memory;
    std::u16string vendor = u"Korvane Fake Firmware";
    UINT32 firmware_revision = 0x00010000;
    UINT32 system_table_revision = EFI_2_70_SYSTEM_TABLE_REVISION;
};

class FakeFirmware {
public:
    explicit FakeFirmware(const FirmwareOptions& options = {});
    ~FakeFirmware();
    FakeFirmware(const FakeFirmware&) = delete;
    FakeFirmware& operator=(const FakeFirmware&) = delete;

    EFI_SYSTEM_TABLE* system_table() { return st_; }
    EFI_BOOT_SERVICES* boot_services() { return bs_; }
    EFI_RUNTIME_SERVICES* runtime_services() { return rt_; }
    // The image the code under test runs as (the parent of everything it loads), with its
    // EFI_LOADED_IMAGE_PROTOCOL; tests fill ImageBase, FilePath, LoadOptions as needed.
    EFI_HANDLE image_handle() const { return image_handle_; }
    EFI_LOADED_IMAGE_PROTOCOL* loaded_image();

    CallLog& calls() { return calls_; }
    Memory& memory() { return *memory_; }
    ProtocolDatabase& protocols() { return protocols_; }
    Events& events() { return events_; }
    TextOutput& con_out() { return con_out_; }
    TextOutput& std_err() { return std_err_; }
    TextInput& con_in() { return con_in_; }
    Variables& variables() { return variables_; }
    Images& images();

    template <class M>
    M& module() {
        auto it = modules_.find(typeid(M));
        if (it == modules_.end()) {
            it = modules_.emplace(typeid(M), nullptr).first;
            it->second = std::make_unique<M>(*this);
            module_order_.push_back(it->second.get());
        }
        return static_cast<M&>(*it->second);
    }

    // Firmware identity, as other vendors show it ("American Megatrends", "Apple").
    void set_vendor(std::u16string_view vendor);
    void set_firmware_revision(UINT32 revision);
    void set_system_table_revision(UINT32 revision);

    // Configuration tables, set up or inspected without going through the service.
    void install_configuration_table(const EFI_GUID& guid, void* table);
    void* configuration_table(const EFI_GUID& guid) const;
    EFI_STATUS install_configuration_table_service(const EFI_GUID* guid, void* table);

    // ExitBootServices. The first call fails with EFI_INVALID_PARAMETER after the memory
    // map changed underneath (as when an event allocates), so the caller must re-read it.
    void exit_boot_services_fails_once() { exit_fails_once_ = true; }
    EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN map_key);
    bool boot_services_exited() const { return calls_.boot_services_exited(); }

    struct Reset {
        EFI_RESET_TYPE type;
        EFI_STATUS status;
        std::vector<uint8_t> data;
    };
    const std::vector<Reset>& resets() const { return resets_; }
    void record_reset(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, const VOID* data);

    const std::vector<UINTN>& watchdog_timeouts() const { return watchdog_; }
    void record_watchdog(UINTN timeout) { watchdog_.push_back(timeout); }
    UINT64 next_monotonic_count() { return ++monotonic_; }
    EFI_TIME& time() { return time_; }
    EFI_TPL& tpl() { return tpl_; }

    // Everything wrong so far: leaks, bad frees, open files, images left loaded, calls
    // after ExitBootServices, unsupported services, armed failures never reached.
    Findings findings() const;

    // The active fake (see the file comment); aborts when there is none.
    friend FakeFirmware& active();

private:
    void build_tables();
    void update_crc();

    FirmwareOptions options_;
    FakeFirmware* previous_;
    CallLog calls_;
    std::unique_ptr<Memory> memory_;
    ProtocolDatabase protocols_;
    Events events_;
    TextOutput con_out_;
    TextOutput std_err_;
    TextInput con_in_;
    Variables variables_;
    std::map<std::type_index, std::unique_ptr<Module>> modules_;
    std::vector<Module*> module_order_;

    EFI_SYSTEM_TABLE* st_ = nullptr;
    EFI_BOOT_SERVICES* bs_ = nullptr;
    EFI_RUNTIME_SERVICES* rt_ = nullptr;
    CHAR16* vendor_ = nullptr;
    EFI_HANDLE image_handle_ = nullptr;
    EFI_HANDLE console_handle_ = nullptr;
    std::vector<EFI_CONFIGURATION_TABLE> config_;
    bool exit_fails_once_ = false;
    std::vector<Reset> resets_;
    std::vector<UINTN> watchdog_;
    UINT64 monotonic_ = 0;
    EFI_TIME time_{2024, 5, 17, 12, 30, 0, 0, 0, 0, 0, 0};
    EFI_TPL tpl_ = TPL_APPLICATION;
};

FakeFirmware& active();
// True when a fake is alive.
bool has_active();

// The boot- and runtime-service tables' function pointers (filled by the tables module).
void fill_boot_services(EFI_BOOT_SERVICES* bs);
void fill_runtime_services(EFI_RUNTIME_SERVICES* rt);

}  // namespace fake_firmware
