// The runtime-services table. Time, variables and reset work; the rest records that it
// was called and answers EFI_UNSUPPORTED.

#include <string.h>

#include "fake_firmware/firmware.h"
#include "fake_firmware/text.h"

namespace fake_firmware {

namespace {

// Fixes the category and the flag and leaves the failure status to each service:
// EFI_INVALID_PARAMETER for the two address-mapping services, EFI_DEVICE_ERROR for the others
// defined through it.
#define RUNTIME_SERVICE(var, name, failure) const Service var{name, Category::Runtime, true, failure}

RUNTIME_SERVICE(kGetTime, "GetTime", EFI_DEVICE_ERROR);
RUNTIME_SERVICE(kSetTime, "SetTime", EFI_DEVICE_ERROR);
RUNTIME_SERVICE(kGetWakeupTime, "GetWakeupTime", EFI_DEVICE_ERROR);
RUNTIME_SERVICE(kSetWakeupTime, "SetWakeupTime", EFI_DEVICE_ERROR);
RUNTIME_SERVICE(kSetVirtualAddressMap, "SetVirtualAddressMap", EFI_INVALID_PARAMETER);
RUNTIME_SERVICE(kConvertPointer, "ConvertPointer", EFI_INVALID_PARAMETER);
RUNTIME_SERVICE(kGetVariable, "GetVariable", EFI_DEVICE_ERROR);
RUNTIME_SERVICE(kGetNextVariableName, "GetNextVariableName", EFI_DEVICE_ERROR);
RUNTIME_SERVICE(kSetVariable, "SetVariable", EFI_DEVICE_ERROR);
RUNTIME_SERVICE(kGetNextHighMonotonicCount, "GetNextHighMonotonicCount", EFI_DEVICE_ERROR);
// Written out in full because the macro sets the flag to true. The function returns VOID, so there
// is no failure status to hand back.
const Service kResetSystem{"ResetSystem", Category::Runtime, false, EFI_SUCCESS};
RUNTIME_SERVICE(kUpdateCapsule, "UpdateCapsule", EFI_DEVICE_ERROR);
RUNTIME_SERVICE(kQueryCapsuleCapabilities, "QueryCapsuleCapabilities", EFI_DEVICE_ERROR);
RUNTIME_SERVICE(kQueryVariableInfo, "QueryVariableInfo", EFI_DEVICE_ERROR);

// The variable's name, as far as it is a bounded text.
std::string variable_detail(const CHAR16* name) {
    // Runs before the variable store has validated the name, so a null pointer has to be handled
    // here.
    if (!name)
        return "no name";
    // The limit of 1024 keeps a name without a terminator from being read without end. The length
    // goes into the view explicitly, so no terminator is needed at the cut.
    size_t n = bounded_length16(name, 1024);
    return to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(name), n));
}

// Common answer of the services without behaviour. It marks the call in the log as well, so a test
// can find out that the loader relied on one of them.
EFI_STATUS unsupported() {
    active().calls().note_unsupported();
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI get_time(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities) {
    FAKE_FW_ENTER(kGetTime);
    // Time is required, while Capabilities may be null, as UEFI allows.
    if (!Time)
        return EFI_INVALID_PARAMETER;
    *Time = active().time();
    // In UEFI's units this is one count per second and an accuracy of 50 parts per million, given
    // in millionths of a ppm, hence 50000000. The last field says that setting the time does not
    // clear the finer digits.
    if (Capabilities)
        *Capabilities = EFI_TIME_CAPABILITIES{1, 50000000, 0};
    return EFI_SUCCESS;
}

// The argument is ignored, so get_time goes on reporting the time held by the active firmware.
EFI_STATUS EFIAPI set_time(const EFI_TIME*) {
    FAKE_FW_ENTER(kSetTime);
    return unsupported();
}

EFI_STATUS EFIAPI get_wakeup_time(BOOLEAN*, BOOLEAN*, EFI_TIME*) {
    FAKE_FW_ENTER(kGetWakeupTime);
    return unsupported();
}

EFI_STATUS EFIAPI set_wakeup_time(BOOLEAN, const EFI_TIME*) {
    FAKE_FW_ENTER(kSetWakeupTime);
    return unsupported();
}

// No mapping is applied and the descriptors are not read, so pointers in the tables keep their
// values.
EFI_STATUS EFIAPI set_virtual_address_map(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
    FAKE_FW_ENTER(kSetVirtualAddressMap);
    return unsupported();
}

// The caller's pointer is left as it was, in line with the refused address map.
EFI_STATUS EFIAPI convert_pointer(UINTN, VOID**) {
    FAKE_FW_ENTER(kConvertPointer);
    return unsupported();
}

EFI_STATUS EFIAPI get_variable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                               UINTN* DataSize, VOID* Data) {
    // The name is attached to the call record, so a log or a failure can be tied to one variable.
    // Checks of the arguments are left to the variable store.
    FAKE_FW_ENTER_ABOUT(kGetVariable, variable_detail(VariableName));
    return active().variables().get_variable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI get_next_variable_name(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
    FAKE_FW_ENTER(kGetNextVariableName);
    // All three arguments go in and out: the caller passes the previous name and GUID and gets the
    // next ones, so it must hand back unchanged what it received last.
    return active().variables().get_next_name(VariableNameSize, VariableName, VendorGuid);
}

EFI_STATUS EFIAPI set_variable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                               UINTN DataSize, const VOID* Data) {
    // The name is logged before the store decides, so a rejected write still shows which variable
    // was meant.
    FAKE_FW_ENTER_ABOUT(kSetVariable, variable_detail(VariableName));
    return active().variables().set_variable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI get_next_high_monotonic_count(UINT32*) {
    FAKE_FW_ENTER(kGetNextHighMonotonicCount);
    return unsupported();
}

// Hands the request to record_reset and does nothing else. Real firmware does not come back from
// this service; here it depends on record_reset whether the caller continues.
VOID EFIAPI reset_system(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, const VOID* ResetData) {
    FAKE_FW_ENTER_VOID(kResetSystem);
    active().record_reset(ResetType, ResetStatus, DataSize, ResetData);
}

EFI_STATUS EFIAPI update_capsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) {
    FAKE_FW_ENTER(kUpdateCapsule);
    return unsupported();
}

EFI_STATUS EFIAPI query_capsule_capabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) {
    FAKE_FW_ENTER(kQueryCapsuleCapabilities);
    return unsupported();
}

EFI_STATUS EFIAPI query_variable_info(UINT32, UINT64*, UINT64*, UINT64*) {
    FAKE_FW_ENTER(kQueryVariableInfo);
    return unsupported();
}

}  // namespace

// Sets the 14 function pointers and leaves the table header alone, so signature, size and checksum
// are up to the caller. A checksum over the table has to be computed after this call.
void fill_runtime_services(EFI_RUNTIME_SERVICES* rt) {
    rt->GetTime = get_time;
    rt->SetTime = set_time;
    rt->GetWakeupTime = get_wakeup_time;
    rt->SetWakeupTime = set_wakeup_time;
    rt->SetVirtualAddressMap = set_virtual_address_map;
    rt->ConvertPointer = convert_pointer;
    rt->GetVariable = get_variable;
    rt->GetNextVariableName = get_next_variable_name;
    rt->SetVariable = set_variable;
    rt->GetNextHighMonotonicCount = get_next_high_monotonic_count;
    rt->ResetSystem = reset_system;
    rt->UpdateCapsule = update_capsule;
    rt->QueryCapsuleCapabilities = query_capsule_capabilities;
    rt->QueryVariableInfo = query_variable_info;
}

}  // namespace fake_firmware
