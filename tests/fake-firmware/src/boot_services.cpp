// The boot-services table: one EFIAPI entry per service, each recording the call and
// handing it to the part of the fake that owns the state.

#include <string.h>

#include "efi/guids.h"
#include "fake_firmware/firmware.h"
#include "fake_firmware/hash.h"
#include "fake_firmware/images.h"
#include "fake_firmware/text.h"

namespace fake_firmware {

namespace {

// What a call is about, for its record.
std::string guid_detail(const EFI_GUID* guid) {
    // The text is built before the service checks its arguments, so a null GUID has to be accepted
    // here and gets a fixed text instead of being dereferenced.
    return guid ? guid_text(*guid) : "no GUID";
}
std::string path_detail(const EFI_DEVICE_PATH_PROTOCOL* path) {
    // device_path_length gives no value for a path it cannot measure. Such a path is recorded like
    // a missing one, so DevicePath::from is reached only with a path whose length is known.
    if (!path || !device_path_length(path))
        return "no device path";
    return DevicePath::from(path).text();
}

// Declares the description of a service that takes part in failure injection. The last argument is
// the status CallLog::enter injects when the matching rule names none of its own.
#define BOOT_SERVICE(var, name, failure) const Service var{name, Category::Boot, true, failure}
// Declares a service that failure injection skips. With failable false, CallLog::enter returns
// before it looks at the rules, so the EFI_SUCCESS here is just a filler. Despite the macro's
// name, some of these services do return a status, FreePages and CloseEvent among them.
#define BOOT_SERVICE_VOID(var, name) const Service var{name, Category::Boot, false, EFI_SUCCESS}

BOOT_SERVICE_VOID(kRaiseTPL, "RaiseTPL");
BOOT_SERVICE_VOID(kRestoreTPL, "RestoreTPL");
BOOT_SERVICE(kAllocatePages, "AllocatePages", EFI_OUT_OF_RESOURCES);
// Frees fail only on the caller's errors: injecting a failure there would only make leaks.
BOOT_SERVICE_VOID(kFreePages, "FreePages");
BOOT_SERVICE(kGetMemoryMap, "GetMemoryMap", EFI_INVALID_PARAMETER);
BOOT_SERVICE(kAllocatePool, "AllocatePool", EFI_OUT_OF_RESOURCES);
BOOT_SERVICE_VOID(kFreePool, "FreePool");
BOOT_SERVICE(kCreateEvent, "CreateEvent", EFI_OUT_OF_RESOURCES);
BOOT_SERVICE(kSetTimer, "SetTimer", EFI_INVALID_PARAMETER);
BOOT_SERVICE(kWaitForEvent, "WaitForEvent", EFI_UNSUPPORTED);
BOOT_SERVICE(kSignalEvent, "SignalEvent", EFI_INVALID_PARAMETER);
BOOT_SERVICE_VOID(kCloseEvent, "CloseEvent");
// EFI_NOT_READY is also what an event that has not been signaled gives, so a caller sees an
// injected failure here as one more unsuccessful poll rather than as an error.
BOOT_SERVICE(kCheckEvent, "CheckEvent", EFI_NOT_READY);
BOOT_SERVICE(kInstallProtocolInterface, "InstallProtocolInterface", EFI_OUT_OF_RESOURCES);
BOOT_SERVICE(kReinstallProtocolInterface, "ReinstallProtocolInterface", EFI_ACCESS_DENIED);
BOOT_SERVICE(kUninstallProtocolInterface, "UninstallProtocolInterface", EFI_ACCESS_DENIED);
BOOT_SERVICE(kHandleProtocol, "HandleProtocol", EFI_UNSUPPORTED);
BOOT_SERVICE(kRegisterProtocolNotify, "RegisterProtocolNotify", EFI_OUT_OF_RESOURCES);
BOOT_SERVICE(kLocateHandle, "LocateHandle", EFI_NOT_FOUND);
BOOT_SERVICE(kLocateDevicePath, "LocateDevicePath", EFI_NOT_FOUND);
BOOT_SERVICE(kInstallConfigurationTable, "InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
BOOT_SERVICE(kLoadImage, "LoadImage", EFI_LOAD_ERROR);
BOOT_SERVICE(kStartImage, "StartImage", EFI_LOAD_ERROR);
BOOT_SERVICE_VOID(kExit, "Exit");
BOOT_SERVICE(kUnloadImage, "UnloadImage", EFI_INVALID_PARAMETER);
BOOT_SERVICE(kExitBootServices, "ExitBootServices", EFI_INVALID_PARAMETER);
BOOT_SERVICE(kGetNextMonotonicCount, "GetNextMonotonicCount", EFI_DEVICE_ERROR);
BOOT_SERVICE_VOID(kStall, "Stall");
BOOT_SERVICE(kSetWatchdogTimer, "SetWatchdogTimer", EFI_DEVICE_ERROR);
BOOT_SERVICE(kConnectController, "ConnectController", EFI_NOT_FOUND);
BOOT_SERVICE(kDisconnectController, "DisconnectController", EFI_DEVICE_ERROR);
BOOT_SERVICE(kOpenProtocol, "OpenProtocol", EFI_UNSUPPORTED);
BOOT_SERVICE(kCloseProtocol, "CloseProtocol", EFI_NOT_FOUND);
BOOT_SERVICE(kOpenProtocolInformation, "OpenProtocolInformation", EFI_OUT_OF_RESOURCES);
BOOT_SERVICE(kProtocolsPerHandle, "ProtocolsPerHandle", EFI_OUT_OF_RESOURCES);
BOOT_SERVICE(kLocateHandleBuffer, "LocateHandleBuffer", EFI_OUT_OF_RESOURCES);
BOOT_SERVICE(kLocateProtocol, "LocateProtocol", EFI_NOT_FOUND);
BOOT_SERVICE(kInstallMultipleProtocolInterfaces, "InstallMultipleProtocolInterfaces", EFI_OUT_OF_RESOURCES);
BOOT_SERVICE(kUninstallMultipleProtocolInterfaces, "UninstallMultipleProtocolInterfaces", EFI_INVALID_PARAMETER);
BOOT_SERVICE(kCalculateCrc32, "CalculateCrc32", EFI_INVALID_PARAMETER);
BOOT_SERVICE_VOID(kCopyMem, "CopyMem");
BOOT_SERVICE_VOID(kSetMem, "SetMem");
BOOT_SERVICE(kCreateEventEx, "CreateEventEx", EFI_OUT_OF_RESOURCES);

// This has to stay a macro. Expanded inside a service entry, it yields the address the entry will
// return to, which lies in the code under test. In a helper function, it could yield an address
// inside the entry itself.
#define CALLER __builtin_return_address(0)

// Returns the level that was current before the call, which the caller is expected to hand back to
// restore_tpl. With level 4 current, raising to 16 returns 4, and restore_tpl(4) puts it back.
EFI_TPL EFIAPI raise_tpl(EFI_TPL NewTpl) {
    FAKE_FW_ENTER_VOID(kRaiseTPL);
    EFI_TPL old = active().tpl();
    active().tpl() = NewTpl;
    return old;
}

VOID EFIAPI restore_tpl(EFI_TPL OldTpl) {
    FAKE_FW_ENTER_VOID(kRestoreTPL);
    active().tpl() = OldTpl;
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                 EFI_PHYSICAL_ADDRESS* Memory) {
    // The page count is recorded in bytes, at 4096 a page, so a request for 3 pages reads "12288
    // bytes" and can be compared directly with the AllocatePool records.
    FAKE_FW_ENTER_ABOUT(kAllocatePages, std::to_string(Pages * 4096) + " bytes");
    return active().memory().allocate_pages(Type, MemoryType, Pages, Memory, CALLER);
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
    FAKE_FW_ENTER(kFreePages);
    return active().memory().free_pages(Memory, Pages, CALLER);
}

EFI_STATUS EFIAPI get_memory_map(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                 UINTN* DescriptorSize, UINT32* DescriptorVersion) {
    FAKE_FW_ENTER(kGetMemoryMap);
    return active().memory().get_memory_map(MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
    FAKE_FW_ENTER_ABOUT(kAllocatePool, std::to_string(Size) + " bytes");
    return active().memory().allocate_pool(PoolType, Size, Buffer, CALLER);
}

EFI_STATUS EFIAPI free_pool(VOID* Buffer) {
    FAKE_FW_ENTER(kFreePool);
    return active().memory().free_pool(Buffer, CALLER);
}

EFI_STATUS EFIAPI create_event(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                               EFI_EVENT* Event) {
    FAKE_FW_ENTER(kCreateEvent);
    return active().events().create(Type, NotifyTpl, NotifyFunction, NotifyContext, Event, CALLER);
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
    FAKE_FW_ENTER(kSetTimer);
    return active().events().set_timer(Event, Type, TriggerTime);
}

EFI_STATUS EFIAPI wait_for_event(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
    FAKE_FW_ENTER(kWaitForEvent);
    return active().events().wait(NumberOfEvents, Event, Index);
}

EFI_STATUS EFIAPI signal_event(EFI_EVENT Event) {
    FAKE_FW_ENTER(kSignalEvent);
    return active().events().signal(Event);
}

EFI_STATUS EFIAPI close_event(EFI_EVENT Event) {
    FAKE_FW_ENTER(kCloseEvent);
    return active().events().close(Event);
}

EFI_STATUS EFIAPI check_event(EFI_EVENT Event) {
    FAKE_FW_ENTER(kCheckEvent);
    return active().events().check(Event);
}

EFI_STATUS EFIAPI install_protocol_interface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                             EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
    FAKE_FW_ENTER(kInstallProtocolInterface);
    // The native interface type is the one kind accepted. The test comes after the call is
    // recorded, so a refused call still appears in the log.
    if (InterfaceType != EFI_NATIVE_INTERFACE)
        return EFI_INVALID_PARAMETER;
    return active().protocols().install(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI reinstall_protocol_interface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* OldInterface,
                                               VOID* NewInterface) {
    FAKE_FW_ENTER(kReinstallProtocolInterface);
    return active().protocols().reinstall(Handle, Protocol, OldInterface, NewInterface);
}

EFI_STATUS EFIAPI uninstall_protocol_interface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
    FAKE_FW_ENTER(kUninstallProtocolInterface);
    return active().protocols().uninstall(Handle, Protocol, Interface);
}

// Works as OpenProtocol with no agent and no controller, under the by-handle attribute, so both
// services share one lookup in the protocol database. An injected failure still tells them apart,
// because each has its own service name.
EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
    FAKE_FW_ENTER_ABOUT(kHandleProtocol, guid_detail(Protocol));
    return active().protocols().open(Handle, Protocol, Interface, nullptr, nullptr,
                                     EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS EFIAPI register_protocol_notify(const EFI_GUID*, EFI_EVENT, VOID**) {
    FAKE_FW_ENTER(kRegisterProtocolNotify);
    // note_unsupported marks the newest record in the call log, so it must run after FAKE_FW_ENTER
    // has recorded this call and before another call is recorded. Otherwise the finding would name
    // the wrong service.
    active().calls().note_unsupported();
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                UINTN* BufferSize, EFI_HANDLE* Buffer) {
    FAKE_FW_ENTER_ABOUT(kLocateHandle, guid_detail(Protocol));
    // Searches by registration need RegisterProtocolNotify, which this table refuses, so they are
    // refused too. A search key given with another search type is treated the same way, and the
    // call is reported as unsupported instead of having its key ignored.
    if (SearchType == ByRegisterNotify || SearchKey) {
        active().calls().note_unsupported();
        return EFI_UNSUPPORTED;
    }
    return active().protocols().locate_handle(SearchType, Protocol, BufferSize, Buffer);
}

EFI_STATUS EFIAPI locate_device_path(const EFI_GUID* Protocol, const EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                     EFI_HANDLE* Device) {
    FAKE_FW_ENTER_ABOUT(kLocateDevicePath, guid_detail(Protocol));
    return active().protocols().locate_device_path(Protocol, DevicePath, Device);
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID* Guid, VOID* Table) {
    FAKE_FW_ENTER_ABOUT(kInstallConfigurationTable, guid_detail(Guid));
    return active().install_configuration_table_service(Guid, Table);
}

EFI_STATUS EFIAPI load_image(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                             const VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle) {
    // A source buffer takes precedence in the record: when one is given, the device path is not
    // described, even if the caller passed both.
    FAKE_FW_ENTER_ABOUT(kLoadImage, SourceBuffer ? std::string("from memory") : path_detail(DevicePath));
    return active().images().load(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, ImageHandle,
                                  CALLER);
}

EFI_STATUS EFIAPI start_image(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData) {
    FAKE_FW_ENTER(kStartImage);
    return active().images().start(ImageHandle, ExitDataSize, ExitData);
}

EFI_STATUS EFIAPI exit_image(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData) {
    // Exit is declared non-failable, so the status it returns comes from the image code and cannot
    // be an injected one.
    FAKE_FW_ENTER_VOID(kExit);
    return active().images().exit(ImageHandle, ExitStatus, ExitDataSize, ExitData);
}

EFI_STATUS EFIAPI unload_image(EFI_HANDLE ImageHandle) {
    FAKE_FW_ENTER(kUnloadImage);
    return active().images().unload(ImageHandle);
}

EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE ImageHandle, UINTN MapKey) {
    FAKE_FW_ENTER(kExitBootServices);
    return active().exit_boot_services(ImageHandle, MapKey);
}

EFI_STATUS EFIAPI get_next_monotonic_count(UINT64* Count) {
    FAKE_FW_ENTER(kGetNextMonotonicCount);
    if (!Count)
        return EFI_INVALID_PARAMETER;
    *Count = active().next_monotonic_count();
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI stall(UINTN Microseconds) {
    FAKE_FW_ENTER_VOID(kStall);
    active().events().stall(Microseconds);
    return EFI_SUCCESS;
}

// Nothing is armed here. The timeout is stored for a test to look at, and the watchdog code, data
// size and data text are ignored.
EFI_STATUS EFIAPI set_watchdog_timer(UINTN Timeout, UINT64, UINTN, const CHAR16*) {
    FAKE_FW_ENTER(kSetWatchdogTimer);
    active().record_watchdog(Timeout);
    return EFI_SUCCESS;
}

// Binds no driver: it stores the arguments in the protocol database and reports success for a
// valid handle. A test reads the connects list to see what was asked for. An invalid controller
// handle is refused before the list is touched.
EFI_STATUS EFIAPI connect_controller(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                     const EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive) {
    FAKE_FW_ENTER(kConnectController);
    auto& db = active().protocols();
    if (!db.valid(ControllerHandle))
        return EFI_INVALID_PARAMETER;
    std::vector<uint8_t> rest;
    // The remaining path is copied byte by byte, so the stored call stays readable after the
    // caller frees or changes its own path. A null path and one that cannot be measured both leave
    // the copy empty.
    if (RemainingDevicePath) {
        if (auto n = device_path_length(RemainingDevicePath))
            rest.assign(reinterpret_cast<const uint8_t*>(RemainingDevicePath),
                        reinterpret_cast<const uint8_t*>(RemainingDevicePath) + *n);
    }
    // DriverImageHandle points to a list of handles. The first entry is what gets stored, and a
    // null list is stored as a null handle.
    db.connects.push_back(ConnectCall{ControllerHandle, DriverImageHandle ? *DriverImageHandle : nullptr, rest,
                                      Recursive != 0});
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                        EFI_HANDLE ChildHandle) {
    FAKE_FW_ENTER(kDisconnectController);
    auto& db = active().protocols();
    if (!db.valid(ControllerHandle))
        return EFI_INVALID_PARAMETER;
    // As with connects, the request is stored and no driver is stopped. A null driver or child
    // handle is kept as it came, so a test can tell a general disconnect from a narrower one.
    db.disconnects.push_back(DisconnectCall{ControllerHandle, DriverImageHandle, ChildHandle});
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI open_protocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle, UINT32 Attributes) {
    FAKE_FW_ENTER_ABOUT(kOpenProtocol, guid_detail(Protocol));
    return active().protocols().open(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}

EFI_STATUS EFIAPI close_protocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                 EFI_HANDLE ControllerHandle) {
    FAKE_FW_ENTER(kCloseProtocol);
    return active().protocols().close(Handle, Protocol, AgentHandle, ControllerHandle);
}

EFI_STATUS EFIAPI open_protocol_information(EFI_HANDLE, const EFI_GUID*, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*) {
    FAKE_FW_ENTER(kOpenProtocolInformation);
    active().calls().note_unsupported();
    return EFI_UNSUPPORTED;
}

// Gives the caller a pool buffer holding pointers to the GUIDs, not copies of them. The caller
// frees that one buffer with FreePool and must not free the GUIDs it points to. The two outputs
// are written after the allocation has succeeded, so they stay as they were on failure.
EFI_STATUS EFIAPI protocols_per_handle(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount) {
    FAKE_FW_ENTER(kProtocolsPerHandle);
    auto& fw = active();
    if (!fw.protocols().valid(Handle) || !ProtocolBuffer || !ProtocolBufferCount)
        return EFI_INVALID_PARAMETER;
    auto guids = fw.protocols().protocols_on(Handle);
    VOID* buffer = nullptr;
    // The memory code is called directly rather than through the allocate_pool entry above, so
    // that entry makes no AllocatePool record for this buffer. Passing CALLER ties the buffer to
    // the code that called ProtocolsPerHandle, which is the code that has to free it.
    EFI_STATUS err = fw.memory().allocate_pool(EfiBootServicesData, guids.size() * sizeof(EFI_GUID*), &buffer, CALLER);
    if (err != EFI_SUCCESS)
        return err;
    memcpy(buffer, guids.data(), guids.size() * sizeof(EFI_GUID*));
    *ProtocolBuffer = static_cast<EFI_GUID**>(buffer);
    *ProtocolBufferCount = guids.size();
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                       UINTN* NoHandles, EFI_HANDLE** Buffer) {
    FAKE_FW_ENTER_ABOUT(kLocateHandleBuffer, guid_detail(Protocol));
    auto& fw = active();
    if (!NoHandles || !Buffer)
        return EFI_INVALID_PARAMETER;
    if (SearchType == ByRegisterNotify || SearchKey) {
        fw.calls().note_unsupported();
        return EFI_UNSUPPORTED;
    }
    // The first of two passes: a zero size and no buffer make locate_handle report how many bytes
    // the result needs. The second pass, after the allocation, fills the buffer.
    UINTN size = 0;
    EFI_STATUS err = fw.protocols().locate_handle(SearchType, Protocol, &size, nullptr);
    // With a size of zero, EFI_BUFFER_TOO_SMALL is the answer that means there are handles to
    // return. Success would mean an empty result, which this service reports as EFI_NOT_FOUND.
    // Other errors pass through unchanged, and in both cases the count is set to zero.
    if (err != EFI_BUFFER_TOO_SMALL) {
        *NoHandles = 0;
        return err == EFI_SUCCESS ? EFI_NOT_FOUND : err;
    }
    VOID* buffer = nullptr;
    err = fw.memory().allocate_pool(EfiBootServicesData, size, &buffer, CALLER);
    if (err != EFI_SUCCESS)
        return err;
    // The size is in bytes, so the count is obtained by dividing it: three handles of 8 bytes give
    // 24, and 24 / 8 is 3. Nothing may change the protocol database between the two passes, since
    // the buffer was sized by the first.
    fw.protocols().locate_handle(SearchType, Protocol, &size, static_cast<EFI_HANDLE*>(buffer));
    *Buffer = static_cast<EFI_HANDLE*>(buffer);
    *NoHandles = size / sizeof(EFI_HANDLE);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
    FAKE_FW_ENTER_ABOUT(kLocateProtocol, guid_detail(Protocol));
    if (Registration) {
        active().calls().note_unsupported();
        return EFI_UNSUPPORTED;
    }
    return active().protocols().locate_protocol(Protocol, Interface);
}

// Pairs of (GUID, interface) up to a null GUID; at most 64 pairs.
struct Pairs {
    // Entry i of this array belongs with entry i of the interface array, and entries from count
    // upward are null.
    const EFI_GUID* guid[64];
    void* interface[64];
    size_t count;
    // Set when a 65th GUID turns up. Both callers then refuse the whole call, so a cut-off list is
    // not acted on.
    bool overflow;
};

// Reads the variable arguments into a fixed array because the callers go through the pairs more
// than once, for checking, acting and rolling back. The list uses the Microsoft form of va_list to
// match the EFIAPI calling convention, and the matching start and end stay with the caller.
Pairs read_pairs(__builtin_ms_va_list& args) {
    Pairs pairs{};
    while (true) {
        const EFI_GUID* guid = __builtin_va_arg(args, const EFI_GUID*);
        if (!guid)
            break;
        void* interface = __builtin_va_arg(args, void*);
        // The limit is tested after a non-null GUID has been read, so exactly 64 pairs followed by
        // the null terminator are accepted. An empty list gives a count of zero.
        if (pairs.count == 64) {
            pairs.overflow = true;
            break;
        }
        pairs.guid[pairs.count] = guid;
        pairs.interface[pairs.count++] = interface;
    }
    return pairs;
}

EFI_STATUS EFIAPI install_multiple_protocol_interfaces(EFI_HANDLE* Handle, ...) {
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, Handle);
    // The arguments are read before the call is recorded because the record quotes the first GUID.
    // The list is also closed by then, so a return from here on leaves no open va_list behind.
    Pairs pairs = read_pairs(args);
    __builtin_ms_va_end(args);
    FAKE_FW_ENTER_ABOUT(kInstallMultipleProtocolInterfaces, guid_detail(pairs.count ? pairs.guid[0] : nullptr));
    if (!Handle || pairs.overflow)
        return EFI_INVALID_PARAMETER;
    auto& db = active().protocols();
    // A device path that another handle already carries makes the whole call fail.
    for (size_t i = 0; i < pairs.count; i++) {
        if (*pairs.guid[i] != EFI_DEVICE_PATH_PROTOCOL_GUID)
            continue;
        // locate_device_path moves the pointer it is given past the part it matched. It works on
        // this local copy, so the interface to be installed still points to the start of the path.
        const auto* path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(pairs.interface[i]);
        EFI_HANDLE existing = nullptr;
        // An end node as the remainder means an existing handle covers the whole path. If a handle
        // carries the path of a controller and the new path adds a device below it, the remainder
        // starts at the device node and the install goes on. Since this check covers all pairs
        // before the first install, a refusal here needs no rollback.
        if (db.locate_device_path(&EFI_DEVICE_PATH_PROTOCOL_GUID, &path, &existing) == EFI_SUCCESS &&
            path->Type == END_DEVICE_PATH_TYPE)
            return EFI_ALREADY_STARTED;
    }
    // The installs work on a local handle. If the caller passed a null handle, the first install
    // can fill in the new one for the later pairs, while the caller's variable is not written
    // until all of them have succeeded.
    EFI_HANDLE handle = *Handle;
    for (size_t i = 0; i < pairs.count; i++) {
        EFI_STATUS err = db.install(&handle, pairs.guid[i], pairs.interface[i]);
        if (err != EFI_SUCCESS) {
            // Undoes the pairs already installed, newest first. If the pair at index 2 fails, k
            // takes the values 1 and 0. If the first pair fails, the body does not run. The status
            // returned is that of the failed install.
            for (size_t k = i; k-- > 0;)
                db.uninstall(handle, pairs.guid[k], pairs.interface[k]);
            return err;
        }
    }
    *Handle = handle;
    return EFI_SUCCESS;
}

// All or nothing, like the install counterpart: either all the listed interfaces come off the
// handle or the ones already removed are put back. An empty list on a valid handle succeeds
// without doing anything.
EFI_STATUS EFIAPI uninstall_multiple_protocol_interfaces(EFI_HANDLE Handle, ...) {
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, Handle);
    Pairs pairs = read_pairs(args);
    __builtin_ms_va_end(args);
    FAKE_FW_ENTER_ABOUT(kUninstallMultipleProtocolInterfaces, guid_detail(pairs.count ? pairs.guid[0] : nullptr));
    auto& db = active().protocols();
    if (pairs.overflow || !db.valid(Handle))
        return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < pairs.count; i++) {
        if (db.uninstall(Handle, pairs.guid[i], pairs.interface[i]) != EFI_SUCCESS) {
            // install takes a pointer to a handle that it may write to, so it gets a copy. The
            // loop then puts back the pairs before the failed one, again in reverse order. The
            // caller sees EFI_INVALID_PARAMETER whatever status the failed uninstall gave.
            EFI_HANDLE h = Handle;
            for (size_t k = i; k-- > 0;)
                db.install(&h, pairs.guid[k], pairs.interface[k]);
            return EFI_INVALID_PARAMETER;
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI calculate_crc32(const VOID* Data, UINTN DataSize, UINT32* Crc32) {
    FAKE_FW_ENTER(kCalculateCrc32);
    // An empty range is an error here, not a checksum of zero bytes, and the output is left
    // untouched.
    if (!Data || !DataSize || !Crc32)
        return EFI_INVALID_PARAMETER;
    *Crc32 = crc32(Data, DataSize);
    return EFI_SUCCESS;
}

VOID EFIAPI copy_mem(VOID* Destination, const VOID* Source, UINTN Length) {
    // memmove is needed rather than memcpy because CopyMem allows the two ranges to overlap. The
    // length test keeps null pointers away from memmove when there is nothing to copy.
    FAKE_FW_ENTER_VOID(kCopyMem);
    if (Length)
        memmove(Destination, Source, Length);
}

VOID EFIAPI set_mem(VOID* Buffer, UINTN Size, UINT8 Value) {
    FAKE_FW_ENTER_VOID(kSetMem);
    if (Size)
        memset(Buffer, Value, Size);
}

// Creates no event and leaves the output handle unwritten. The call is still recorded and noted,
// so a program that depends on it shows up in the findings.
EFI_STATUS EFIAPI create_event_ex(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*, EFI_EVENT*) {
    FAKE_FW_ENTER(kCreateEventEx);
    active().calls().note_unsupported();
    return EFI_UNSUPPORTED;
}

}  // namespace

// Fills in the service pointers and leaves the table header alone, so the caller has to set that
// up. The entries hold no state of their own: each finds the firmware through active() when it is
// called. A service added above can be reached through the table only once it is assigned here.
void fill_boot_services(EFI_BOOT_SERVICES* bs) {
    bs->RaiseTPL = raise_tpl;
    bs->RestoreTPL = restore_tpl;
    bs->AllocatePages = allocate_pages;
    bs->FreePages = free_pages;
    bs->GetMemoryMap = get_memory_map;
    bs->AllocatePool = allocate_pool;
    bs->FreePool = free_pool;
    bs->CreateEvent = create_event;
    bs->SetTimer = set_timer;
    bs->WaitForEvent = wait_for_event;
    bs->SignalEvent = signal_event;
    bs->CloseEvent = close_event;
    bs->CheckEvent = check_event;
    bs->InstallProtocolInterface = install_protocol_interface;
    bs->ReinstallProtocolInterface = reinstall_protocol_interface;
    bs->UninstallProtocolInterface = uninstall_protocol_interface;
    bs->HandleProtocol = handle_protocol;
    // This slot is a data pointer of the table, not a service, so it is cleared explicitly.
    bs->Reserved = nullptr;
    bs->RegisterProtocolNotify = register_protocol_notify;
    bs->LocateHandle = locate_handle;
    bs->LocateDevicePath = locate_device_path;
    bs->InstallConfigurationTable = install_configuration_table;
    bs->LoadImage = load_image;
    bs->StartImage = start_image;
    bs->Exit = exit_image;
    bs->UnloadImage = unload_image;
    bs->ExitBootServices = exit_boot_services;
    bs->GetNextMonotonicCount = get_next_monotonic_count;
    bs->Stall = stall;
    bs->SetWatchdogTimer = set_watchdog_timer;
    bs->ConnectController = connect_controller;
    bs->DisconnectController = disconnect_controller;
    bs->OpenProtocol = open_protocol;
    bs->CloseProtocol = close_protocol;
    bs->OpenProtocolInformation = open_protocol_information;
    bs->ProtocolsPerHandle = protocols_per_handle;
    bs->LocateHandleBuffer = locate_handle_buffer;
    bs->LocateProtocol = locate_protocol;
    bs->InstallMultipleProtocolInterfaces = install_multiple_protocol_interfaces;
    bs->UninstallMultipleProtocolInterfaces = uninstall_multiple_protocol_interfaces;
    bs->CalculateCrc32 = calculate_crc32;
    bs->CopyMem = copy_mem;
    bs->SetMem = set_mem;
    bs->CreateEventEx = create_event_ex;
}

}  // namespace fake_firmware
