/*
 * Sets up the firmware a test runs against and takes it down again. Construction makes the
 * instance the active one and builds the system, boot services and runtime services tables in its
 * fake memory; destruction hands the active role back to the instance before it. Later changes to
 * the system table go through methods that end by renewing its checksum. Exiting boot services
 * moves the memory, events, variables and call records into the runtime phase together, and
 * findings gathers what each part noticed.
 */
#include "fake_firmware/firmware.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stdexcept>

#include "efi/guids.h"
#include "fake_firmware/hash.h"
#include "fake_firmware/images.h"

namespace fake_firmware {

namespace {
// The innermost living instance. Each instance remembers the one it displaced in previous_, so
// nested fakes form a stack.
FakeFirmware* g_active = nullptr;
}

// Firmware functions have fixed signatures with no room for a context pointer, so this is how they
// find their fake. With none alive there is no state to answer from, hence the abort.
FakeFirmware& active() {
    if (!g_active) {
        fprintf(stderr, "fake firmware: a firmware service was called while no FakeFirmware is alive\n");
        abort();
    }
    return *g_active;
}

bool has_active() {
    return g_active != nullptr;
}

FakeFirmware::FakeFirmware(const FirmwareOptions& options)
    : options_(options),
      previous_(g_active),
      memory_(std::make_unique<Memory>(options.memory)),
      con_out_("ConOut"),
      std_err_("StdErr"),
      con_in_(events_) {
    // previous_ saved the old value in the initialiser list, so it can be overwritten now. The
    // images module comes last, when the tables are in place.
    g_active = this;
    build_tables();
    image_handle_ = images().self();
}

FakeFirmware::~FakeFirmware() {
    // Destroying an outer fake first would leave g_active pointing at the inner one and later
    // restore a dead pointer.
    if (g_active != this) {
        fprintf(stderr, "fake firmware: fakes must be destroyed in reverse order of creation\n");
        abort();
    }
    // Modules go newest first, so one that uses an earlier module can still reach it; clearing the
    // map directly would follow the map's order. This fake stays active until they are gone.
    for (auto it = module_order_.rbegin(); it != module_order_.rend(); ++it)
        for (auto& [type, m] : modules_)
            if (m.get() == *it)
                m.reset();
    modules_.clear();
    g_active = previous_;
}

Images& FakeFirmware::images() {
    return module<Images>();
}

EFI_LOADED_IMAGE_PROTOCOL* FakeFirmware::loaded_image() {
    return images().self_loaded_image();
}

// Boot services live in boot services memory, while the system and runtime tables use runtime
// memory because they outlive ExitBootServices.
void FakeFirmware::build_tables() {
    st_ = static_cast<EFI_SYSTEM_TABLE*>(memory_->firmware_allocate(EfiRuntimeServicesData, sizeof(EFI_SYSTEM_TABLE)));
    bs_ = static_cast<EFI_BOOT_SERVICES*>(memory_->firmware_allocate(EfiBootServicesData, sizeof(EFI_BOOT_SERVICES)));
    rt_ = static_cast<EFI_RUNTIME_SERVICES*>(
        memory_->firmware_allocate(EfiRuntimeServicesData, sizeof(EFI_RUNTIME_SERVICES)));

    // The header starts with a zero CRC and the checksum is taken after the table is filled, since
    // it covers all its bytes with that field as zero. A later change to the table would need a
    // new one.
    bs_->Hdr = EFI_TABLE_HEADER{EFI_BOOT_SERVICES_SIGNATURE, options_.system_table_revision,
                                sizeof(EFI_BOOT_SERVICES), 0, 0};
    fill_boot_services(bs_);
    bs_->Hdr.CRC32 = crc32(bs_, sizeof(*bs_));
    rt_->Hdr = EFI_TABLE_HEADER{EFI_RUNTIME_SERVICES_SIGNATURE, options_.system_table_revision,
                                sizeof(EFI_RUNTIME_SERVICES), 0, 0};
    fill_runtime_services(rt_);
    rt_->Hdr.CRC32 = crc32(rt_, sizeof(*rt_));

    st_->Hdr = EFI_TABLE_HEADER{EFI_SYSTEM_TABLE_SIGNATURE, options_.system_table_revision, sizeof(EFI_SYSTEM_TABLE),
                                0, 0};
    st_->FirmwareRevision = options_.firmware_revision;
    st_->BootServices = bs_;
    st_->RuntimeServices = rt_;
    // Passing null yields a new handle. It is used again for the output protocol, so console input
    // and output share one handle, while standard error gets its own.
    console_handle_ = protocols_.add(nullptr, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, con_in_.protocol());
    protocols_.add(console_handle_, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, con_out_.protocol());
    protocols_.add(console_handle_, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
    EFI_HANDLE err_handle = protocols_.add(nullptr, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, std_err_.protocol());
    st_->ConsoleInHandle = console_handle_;
    st_->ConIn = con_in_.protocol();
    st_->ConsoleOutHandle = console_handle_;
    st_->ConOut = con_out_.protocol();
    st_->StandardErrorHandle = err_handle;
    st_->StdErr = std_err_.protocol();
    // Goes last, because it ends in update_crc and so seals the fields set above.
    set_vendor(options_.vendor);
}

void FakeFirmware::update_crc() {
    // The checksum is defined with its own field as zero, so the old value must be cleared first.
    st_->Hdr.CRC32 = 0;
    st_->Hdr.CRC32 = crc32(st_, sizeof(*st_));
}

void FakeFirmware::set_vendor(std::u16string_view vendor) {
    if (vendor_)
        memory_->firmware_free(vendor_);
    // The view need not be terminated, so room for a terminator is added and written by hand: a
    // 4-character vendor takes 10 bytes.
    vendor_ = static_cast<CHAR16*>(memory_->firmware_allocate(EfiRuntimeServicesData, (vendor.size() + 1) * 2));
    memcpy(vendor_, vendor.data(), vendor.size() * 2);
    vendor_[vendor.size()] = 0;
    st_->FirmwareVendor = vendor_;
    update_crc();
}

void FakeFirmware::set_firmware_revision(UINT32 revision) {
    st_->FirmwareRevision = revision;
    update_crc();
}

void FakeFirmware::set_system_table_revision(UINT32 revision) {
    st_->Hdr.Revision = revision;
    update_crc();
}

// A null table removes the entry for guid, an existing guid gets the new pointer, and an unknown
// one is appended. The published array is then rebuilt from config_.
EFI_STATUS FakeFirmware::install_configuration_table_service(const EFI_GUID* guid, void* table) {
    if (!guid)
        return EFI_INVALID_PARAMETER;
    auto it = config_.begin();
    while (it != config_.end() && it->VendorGuid != *guid)
        ++it;
    if (!table) {
        if (it == config_.end())
            return EFI_NOT_FOUND;
        config_.erase(it);
    } else if (it != config_.end()) {
        it->VendorTable = table;
    } else {
        config_.push_back(EFI_CONFIGURATION_TABLE{*guid, table});
    }
    // Like firmware, the array moves when it changes, so stale copies of the pointer show.
    void* old = st_->ConfigurationTable;
    // At least one entry is allocated, so the pointer stays non-null when the last table is
    // removed and the count drops to zero.
    auto* array = static_cast<EFI_CONFIGURATION_TABLE*>(memory_->firmware_allocate(
        EfiRuntimeServicesData, std::max<size_t>(1, config_.size()) * sizeof(EFI_CONFIGURATION_TABLE)));
    if (!config_.empty())
        memcpy(array, config_.data(), config_.size() * sizeof(EFI_CONFIGURATION_TABLE));
    // Freed after the new array is allocated, so the two cannot share an address.
    if (old)
        memory_->firmware_free(old);
    st_->ConfigurationTable = array;
    st_->NumberOfTableEntries = config_.size();
    update_crc();
    return EFI_SUCCESS;
}

void FakeFirmware::install_configuration_table(const EFI_GUID& guid, void* table) {
    EFI_STATUS err = install_configuration_table_service(&guid, table);
    // Removing a table that is not there gives EFI_NOT_FOUND, which is deliberately let through.
    if (err != EFI_SUCCESS && table)
        throw std::invalid_argument("configuration table refused");
}

void* FakeFirmware::configuration_table(const EFI_GUID& guid) const {
    for (const auto& e : config_)
        if (e.VendorGuid == guid)
            return e.VendorTable;
    return nullptr;
}

EFI_STATUS FakeFirmware::exit_boot_services(EFI_HANDLE image, UINTN map_key) {
    if (!protocols_.find(image, EFI_LOADED_IMAGE_PROTOCOL_GUID))
        return EFI_INVALID_PARAMETER;
    // Fails a single call: the flag is cleared first, so a retry goes on to the key check.
    if (exit_fails_once_) {
        exit_fails_once_ = false;
        memory_->touch_map();
        return EFI_INVALID_PARAMETER;
    }
    // The key has to match the current memory map. Up to this point a refusal leaves boot services
    // running.
    if (map_key != memory_->map_key())
        return EFI_INVALID_PARAMETER;
    // Handlers are signalled before the flags change, so they still run with boot services
    // available.
    events_.signal_exit_boot_services();
    calls_.set_boot_services_exited(true);
    memory_->boot_services_exited();
    variables_.set_boot_services_exited(true);
    // Only the runtime services pointer and the configuration tables stay usable in the system
    // table.
    st_->ConsoleInHandle = nullptr;
    st_->ConIn = nullptr;
    st_->ConsoleOutHandle = nullptr;
    st_->ConOut = nullptr;
    st_->StandardErrorHandle = nullptr;
    st_->StdErr = nullptr;
    st_->BootServices = nullptr;
    update_crc();
    return EFI_SUCCESS;
}

void FakeFirmware::record_reset(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, const VOID* data) {
    Reset r{type, status, {}};
    // The bytes are copied and the reset stored before unwinding, because the caller's buffer may
    // lie on a stack that is about to go.
    if (data && size)
        r.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    resets_.push_back(std::move(r));
    images().unwind_all(EFI_ABORTED);  // the machine goes down: nothing that ran continues
}

Findings FakeFirmware::findings() const {
    Findings out;
    calls_.collect_findings(out);
    memory_->collect_findings(out);
    events_.collect_findings(out, !calls_.boot_services_exited());
    for (const Module* m : module_order_)
        m->collect_findings(out);
    return out;
}

}  // namespace fake_firmware
