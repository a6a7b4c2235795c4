/*
 * Mirrors the firmware's boot-services table as a C++ structure of function pointers, so a call
 * through a member lands in the firmware with the EFIAPI calling convention. The position of a
 * pointer is its only identity, which is why the slots are checked one by one against their
 * offsets. Services depend on one another: memory from AllocatePool goes back through FreePool, a
 * raised priority goes back through RestoreTPL, and the key from GetMemoryMap is what
 * ExitBootServices demands. Once ExitBootServices succeeds the table must no longer be used.
 */
#pragma once
// The boot-services table and the enumerations and flags its services take.

#include "efi/memory.h"
#include "efi/types.h"

struct EFI_DEVICE_PATH_PROTOCOL;

// Compared with the signature in Hdr; little-endian storage makes the bytes read B, O, O, T and so
// on in memory.
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42;  // "BOOTSERV"

// Task priority levels.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
// Higher numbers interrupt lower ones, so code that shares data with a notify function raises the
// priority to at least that function's level while touching it.
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
// Masks interrupts, so keep such sections short and call almost no services in them.
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// CreateEvent types.
inline constexpr UINT32 EVT_TIMER = 0x80000000;
// Modifier bit for events that must outlive boot services; it is combined with a notify kind.
inline constexpr UINT32 EVT_RUNTIME = 0x40000000;
// The notify function runs when someone waits on or checks the event and it is not yet signaled,
// whereas EVT_NOTIFY_SIGNAL queues it when the event is signaled. The two exclude each other.
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// A complete type value and not a flag to combine, although it contains the EVT_NOTIFY_SIGNAL bit.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

// Runs at the priority given to CreateEvent, with the context pointer passed there. That context
// has to stay valid until the event is closed.
typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

// The fixed underlying type keeps the argument at the 32 bits the firmware expects, whatever the
// compiler would pick for so few values.
enum EFI_TIMER_DELAY : UINT32 {
    TimerCancel = 0,
    // The trigger time is a period here and a single delay for TimerRelative; a zero period fires
    // on each timer tick.
    TimerPeriodic = 1,
    TimerRelative = 2,
};
static_assert(sizeof(EFI_TIMER_DELAY) == 4);

enum EFI_INTERFACE_TYPE : UINT32 {
    EFI_NATIVE_INTERFACE = 0,
};
static_assert(sizeof(EFI_INTERFACE_TYPE) == 4);

// Selects which of the other LocateHandle arguments count: AllHandles uses neither,
// ByRegisterNotify uses SearchKey and ByProtocol uses Protocol.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};
static_assert(sizeof(EFI_LOCATE_SEARCH_TYPE) == 4);

// OpenProtocol attributes.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;
// Asks just whether the protocol is present, so no interface pointer is returned.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008;
// Records the agent as the controller's driver, which lets DisconnectController stop it and keeps
// a second driver from opening the same protocol this way.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020;

// One opener of a protocol, as listed by OpenProtocolInformation. OpenCount tells how often the
// same agent, controller and attributes opened it.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    UINT32 Attributes;
    UINT32 OpenCount;
};
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 0x18);
static_assert(offsetof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, AgentHandle) == 0x00);
static_assert(offsetof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, ControllerHandle) == 0x08);
static_assert(offsetof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, Attributes) == 0x10);
static_assert(offsetof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, OpenCount) == 0x14);

// Slot order is fixed by the firmware interface, so a member must not be removed even if nothing
// calls it. Pointers are taken as 8 bytes wide, which ties these offsets to 64-bit builds.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // Task priority.
    EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL NewTpl);
    // Takes the value RaiseTPL returned. Nested sections must restore in reverse order.
    VOID(EFIAPI* RestoreTPL)(EFI_TPL OldTpl);

    // Memory.
    EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                      EFI_PHYSICAL_ADDRESS* Memory);
    // Pages are 4 KiB units, and the count has to match the range that was allocated.
    EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
    // Call it with too small a buffer to learn the size, then allocate and call again. The
    // allocation itself can add descriptors, so leave slack: a reported 4800 bytes with 48-byte
    // descriptors merits room for a few more than 100 entries. Step through the map by
    // DescriptorSize.
    EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                     UINTN* DescriptorSize, UINT32* DescriptorVersion);
    EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
    EFI_STATUS(EFIAPI* FreePool)(VOID* Buffer);

    // Events and timers.
    EFI_STATUS(EFIAPI* CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    VOID* NotifyContext, EFI_EVENT* Event);
    // TriggerTime counts 100 ns units, so one second is 10000000.
    EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
    // Blocks until one of the events is signaled and returns its index, clearing that event's
    // signaled state. It has to be called at TPL_APPLICATION.
    EFI_STATUS(EFIAPI* WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
    EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT Event);
    EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT Event);
    // The non-blocking counterpart of WaitForEvent; it too clears the event when it finds it
    // signaled.
    EFI_STATUS(EFIAPI* CheckEvent)(EFI_EVENT Event);

    // Protocol handlers.
    EFI_STATUS(EFIAPI* InstallProtocolInterface)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                 EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
    EFI_STATUS(EFIAPI* ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* OldInterface,
                                                   VOID* NewInterface);
    EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface);
    EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
    // Keeps its 8 bytes at 0x0A0; without it the services after it would each be called through
    // their neighbour's slot.
    VOID* Reserved;
    EFI_STATUS(EFIAPI* RegisterProtocolNotify)(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration);
    // BufferSize is in bytes, not handles, and on too small a buffer receives the size needed: 24
    // bytes are 3 handles.
    EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* BufferSize, EFI_HANDLE* Buffer);
    // Advances DevicePath past the part matched by the device found, so the caller is left with
    // the remainder. Pass a copy of the pointer if the start is still needed.
    EFI_STATUS(EFIAPI* LocateDevicePath)(const EFI_GUID* Protocol, const EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                         EFI_HANDLE* Device);
    // Adds or replaces the table under this GUID, and a null Table removes the entry. The data is
    // not copied, so it must sit in memory that outlives the installer.
    EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* Guid, VOID* Table);

    // Images.
    EFI_STATUS(EFIAPI* LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                  const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const VOID* SourceBuffer,
                                  UINTN SourceSize, EFI_HANDLE* ImageHandle);
    // Control comes back here when the image returns or calls Exit. ExitData, if given, is pool
    // memory the caller frees.
    EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
    EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData);
    EFI_STATUS(EFIAPI* UnloadImage)(EFI_HANDLE ImageHandle);
    // Fails if MapKey is stale, which happens when the memory map changed after GetMemoryMap.
    // Fetch the map again and retry, allocating nothing in between.
    EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);

    // Miscellaneous.
    EFI_STATUS(EFIAPI* GetNextMonotonicCount)(UINT64* Count);
    EFI_STATUS(EFIAPI* Stall)(UINTN Microseconds);
    // Timeout is in seconds, and 0 turns the watchdog off.
    EFI_STATUS(EFIAPI* SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                         const CHAR16* WatchdogData);

    // Driver support.
    EFI_STATUS(EFIAPI* ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                          const EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive);
    // A null DriverImageHandle means all drivers of the controller, and a null ChildHandle all of
    // its children.
    EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                             EFI_HANDLE ChildHandle);

    // Open and close protocol.
    EFI_STATUS(EFIAPI* OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface,
                                     EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
    // The agent and controller handles must be those given to OpenProtocol, or the matching open
    // is not found.
    EFI_STATUS(EFIAPI* CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                      EFI_HANDLE ControllerHandle);
    EFI_STATUS(EFIAPI* OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
                                                UINTN* EntryCount);

    // Library services.
    EFI_STATUS(EFIAPI* ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount);
    // Like LocateHandle, but the firmware allocates the array and NoHandles counts entries, not
    // bytes. The caller releases it with FreePool.
    EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                           VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
    // Returns the first instance found, with no say over which handle it belongs to.
    EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
    // Pairs of (const EFI_GUID*, VOID* interface), ended by a null GUID pointer.
    EFI_STATUS(EFIAPI* InstallMultipleProtocolInterfaces)(EFI_HANDLE* Handle, ...);
    // Takes Handle by value, since it must exist already, while the install call takes a pointer
    // and creates a handle if that holds null.
    EFI_STATUS(EFIAPI* UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);

    // CRC32.
    EFI_STATUS(EFIAPI* CalculateCrc32)(const VOID* Data, UINTN DataSize, UINT32* Crc32);

    // Memory utilities.
    VOID(EFIAPI* CopyMem)(VOID* Destination, const VOID* Source, UINTN Length);
    // Size comes before Value, the reverse of memset, and swapped arguments can still compile.
    VOID(EFIAPI* SetMem)(VOID* Buffer, UINTN Size, UINT8 Value);
    EFI_STATUS(EFIAPI* CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                      const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event);
};
// The 0x18-byte header plus 44 slots of 8 bytes, Reserved among them, gives 0x178.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);
static_assert(offsetof(EFI_BOOT_SERVICES, Hdr) == 0x000);
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x018);
static_assert(offsetof(EFI_BOOT_SERVICES, RestoreTPL) == 0x020);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x028);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 0x030);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 0x038);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x040);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x048);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x050);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 0x058);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 0x060);
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 0x068);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x070);
static_assert(offsetof(EFI_BOOT_SERVICES, CheckEvent) == 0x078);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x080);
static_assert(offsetof(EFI_BOOT_SERVICES, ReinstallProtocolInterface) == 0x088);
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 0x090);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x098);
static_assert(offsetof(EFI_BOOT_SERVICES, Reserved) == 0x0A0);
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 0x0A8);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0x0B0);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 0x0B8);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0x0C0);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 0x0C8);
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 0x0D0);
static_assert(offsetof(EFI_BOOT_SERVICES, Exit) == 0x0D8);
static_assert(offsetof(EFI_BOOT_SERVICES, UnloadImage) == 0x0E0);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0x0E8);
static_assert(offsetof(EFI_BOOT_SERVICES, GetNextMonotonicCount) == 0x0F0);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0x0F8);
static_assert(offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 0x100);
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == 0x108);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 0x110);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 0x118);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseProtocol) == 0x120);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocolInformation) == 0x128);
static_assert(offsetof(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 0x130);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0x138);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 0x148);
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 0x150);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 0x158);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 0x160);
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 0x168);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170);
