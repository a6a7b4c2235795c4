/*
 * Describes firmware structures by position alone: each field is as wide as 32-bit firmware makes
 * it, and the static_asserts pin sizes and offsets at compile time. Callers name one of these
 * layouts beside its 64-bit twin, as the FW_FN and FW_FIELD uses in apple.cpp do. Fields must keep
 * their order, even those nobody reads, because each one fixes the offset of those behind it.
 */
#pragma once
// The 32-bit UEFI layouts of the tables and protocols the stub reads or calls
// through. On 32-bit firmware pointers and UINTN are four bytes wide; 64-bit
// fields keep their 8-byte alignment. Function pointers are plain u32 values:
// the stub only ever hands them to the mode-switching thunk. The IA32 test loader
// (tests/fixtures/ia32-loader), which runs on such firmware, reads the same layouts.
#include <stddef.h>
#include <stdint.h>

#include <efi/types.h>

// A firmware address held as a number. In 64-bit code it has to be widened without sign extension
// before use: 0x80001000 must become 0x0000000080001000.
typedef uint32_t efi32_ptr;

// The 24-byte header is followed by twelve 4-byte fields, 0x18 + 0x30 = 0x48. The 64-bit table has
// the same order but wider pointers, so the offsets differ from FirmwareRevision on.
struct EFI_SYSTEM_TABLE32 {
    EFI_TABLE_HEADER Hdr;
    efi32_ptr FirmwareVendor;
    uint32_t FirmwareRevision;
    efi32_ptr ConsoleInHandle;
    efi32_ptr ConIn;
    efi32_ptr ConsoleOutHandle;
    efi32_ptr ConOut;
    efi32_ptr StandardErrorHandle;
    efi32_ptr StdErr;
    efi32_ptr RuntimeServices;
    efi32_ptr BootServices;
    // A UINTN in the specification, hence four bytes here and eight in the 64-bit table.
    uint32_t NumberOfTableEntries;
    efi32_ptr ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE32) == 0x48);
static_assert(offsetof(EFI_SYSTEM_TABLE32, FirmwareVendor) == 0x18);
static_assert(offsetof(EFI_SYSTEM_TABLE32, FirmwareRevision) == 0x1C);
static_assert(offsetof(EFI_SYSTEM_TABLE32, ConOut) == 0x2C);
static_assert(offsetof(EFI_SYSTEM_TABLE32, RuntimeServices) == 0x38);
static_assert(offsetof(EFI_SYSTEM_TABLE32, BootServices) == 0x3C);
static_assert(offsetof(EFI_SYSTEM_TABLE32, NumberOfTableEntries) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE32, ConfigurationTable) == 0x44);

// One entry of the array at ConfigurationTable. The stride is 20 bytes against 24 in the 64-bit
// layout, so a walk with the wrong type goes astray from the second entry on.
struct EFI_CONFIGURATION_TABLE32 {
    EFI_GUID VendorGuid;
    efi32_ptr VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE32) == 20);
static_assert(offsetof(EFI_CONFIGURATION_TABLE32, VendorTable) == 16);

// Service n, counted from 0, sits at 0x18 + 4 * n: LocateProtocol is number 37, so 0x18 + 0x94 =
// 0xAC. Leaving out or swapping a slot would send calls to a different service.
struct EFI_BOOT_SERVICES32 {
    EFI_TABLE_HEADER Hdr;
    efi32_ptr RaiseTPL;
    efi32_ptr RestoreTPL;
    efi32_ptr AllocatePages;
    efi32_ptr FreePages;
    efi32_ptr GetMemoryMap;
    efi32_ptr AllocatePool;
    efi32_ptr FreePool;
    efi32_ptr CreateEvent;
    efi32_ptr SetTimer;
    efi32_ptr WaitForEvent;
    efi32_ptr SignalEvent;
    efi32_ptr CloseEvent;
    efi32_ptr CheckEvent;
    efi32_ptr InstallProtocolInterface;
    efi32_ptr ReinstallProtocolInterface;
    efi32_ptr UninstallProtocolInterface;
    efi32_ptr HandleProtocol;
    // Holds no service but must stay, or the slots behind it would move down by four bytes.
    efi32_ptr Reserved;
    efi32_ptr RegisterProtocolNotify;
    efi32_ptr LocateHandle;
    efi32_ptr LocateDevicePath;
    efi32_ptr InstallConfigurationTable;
    efi32_ptr LoadImage;
    efi32_ptr StartImage;
    efi32_ptr Exit;
    efi32_ptr UnloadImage;
    efi32_ptr ExitBootServices;
    efi32_ptr GetNextMonotonicCount;
    efi32_ptr Stall;
    efi32_ptr SetWatchdogTimer;
    efi32_ptr ConnectController;
    efi32_ptr DisconnectController;
    efi32_ptr OpenProtocol;
    efi32_ptr CloseProtocol;
    efi32_ptr OpenProtocolInformation;
    efi32_ptr ProtocolsPerHandle;
    efi32_ptr LocateHandleBuffer;
    efi32_ptr LocateProtocol;
    efi32_ptr InstallMultipleProtocolInterfaces;
    efi32_ptr UninstallMultipleProtocolInterfaces;
    efi32_ptr CalculateCrc32;
    efi32_ptr CopyMem;
    efi32_ptr SetMem;
    efi32_ptr CreateEventEx;
};
static_assert(sizeof(EFI_BOOT_SERVICES32) == 0xC8);
// The total size would not notice two swapped slots; these offsets do for the services listed.
static_assert(offsetof(EFI_BOOT_SERVICES32, AllocatePages) == 0x20);
static_assert(offsetof(EFI_BOOT_SERVICES32, FreePages) == 0x24);
static_assert(offsetof(EFI_BOOT_SERVICES32, GetMemoryMap) == 0x28);
static_assert(offsetof(EFI_BOOT_SERVICES32, AllocatePool) == 0x2C);
static_assert(offsetof(EFI_BOOT_SERVICES32, FreePool) == 0x30);
static_assert(offsetof(EFI_BOOT_SERVICES32, HandleProtocol) == 0x58);
static_assert(offsetof(EFI_BOOT_SERVICES32, InstallConfigurationTable) == 0x6C);
static_assert(offsetof(EFI_BOOT_SERVICES32, Exit) == 0x78);
static_assert(offsetof(EFI_BOOT_SERVICES32, ExitBootServices) == 0x80);
static_assert(offsetof(EFI_BOOT_SERVICES32, DisconnectController) == 0x94);
static_assert(offsetof(EFI_BOOT_SERVICES32, LocateHandleBuffer) == 0xA8);
static_assert(offsetof(EFI_BOOT_SERVICES32, LocateProtocol) == 0xAC);
static_assert(offsetof(EFI_BOOT_SERVICES32, CreateEventEx) == 0xC4);

// Fourteen pointers behind the header: 0x18 + 14 * 4 = 0x50. GetVariable is number 6 counted from
// 0, thus 0x30.
struct EFI_RUNTIME_SERVICES32 {
    EFI_TABLE_HEADER Hdr;
    efi32_ptr GetTime;
    efi32_ptr SetTime;
    efi32_ptr GetWakeupTime;
    efi32_ptr SetWakeupTime;
    efi32_ptr SetVirtualAddressMap;
    efi32_ptr ConvertPointer;
    efi32_ptr GetVariable;
    efi32_ptr GetNextVariableName;
    efi32_ptr SetVariable;
    efi32_ptr GetNextHighMonotonicCount;
    efi32_ptr ResetSystem;
    efi32_ptr UpdateCapsule;
    efi32_ptr QueryCapsuleCapabilities;
    efi32_ptr QueryVariableInfo;
};
static_assert(sizeof(EFI_RUNTIME_SERVICES32) == 0x50);
static_assert(offsetof(EFI_RUNTIME_SERVICES32, GetVariable) == 0x30);
static_assert(offsetof(EFI_RUNTIME_SERVICES32, SetVariable) == 0x38);

// ImageBase ends at 0x24 and ImageSize needs 8-byte alignment, so four bytes of padding put it at
// 0x28. Unload ends at 0x3C, and tail padding rounds the size up to 0x40.
struct EFI_LOADED_IMAGE_PROTOCOL32 {
    uint32_t Revision;
    efi32_ptr ParentHandle;
    efi32_ptr SystemTable;
    efi32_ptr DeviceHandle;
    efi32_ptr FilePath;
    efi32_ptr Reserved;
    uint32_t LoadOptionsSize;
    efi32_ptr LoadOptions;
    efi32_ptr ImageBase;
    uint64_t ImageSize;
    uint32_t ImageCodeType;
    uint32_t ImageDataType;
    efi32_ptr Unload;
};
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL32) == 0x40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL32, LoadOptionsSize) == 0x18);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL32, LoadOptions) == 0x1C);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL32, ImageBase) == 0x20);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL32, ImageSize) == 0x28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL32, Unload) == 0x38);

// Ten 4-byte slots. OutputString is the second one, the slot console.cpp calls through; Mode
// points to data, not to a function.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL32 {
    efi32_ptr Reset;
    efi32_ptr OutputString;
    efi32_ptr TestString;
    efi32_ptr QueryMode;
    efi32_ptr SetMode;
    efi32_ptr SetAttribute;
    efi32_ptr ClearScreen;
    efi32_ptr SetCursorPosition;
    efi32_ptr EnableCursor;
    efi32_ptr Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL32) == 0x28);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL32, OutputString) == 0x04);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL32 {
    efi32_ptr Reset;
    efi32_ptr ReadKeyStroke;
    // An event to wait on, not a function to call.
    efi32_ptr WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL32) == 0x0C);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL32, ReadKeyStroke) == 0x04);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL32, WaitForKey) == 0x08);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL32 {
    efi32_ptr QueryMode;
    efi32_ptr SetMode;
    efi32_ptr Blt;
    efi32_ptr Mode;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL32) == 0x10);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL32, Mode) == 0x0C);

// Four 4-byte fields put FrameBufferBase at 0x10, already 8-byte aligned, so no padding is needed
// before it. The last field ends at 0x1C and the size is rounded up to 0x20.
struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE32 {
    uint32_t MaxMode;
    uint32_t Mode;
    efi32_ptr Info;
    uint32_t SizeOfInfo;
    uint64_t FrameBufferBase;
    uint32_t FrameBufferSize;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE32) == 0x20);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE32, Info) == 0x08);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE32, FrameBufferBase) == 0x10);

// The table header, then the services as 32-bit pointers; only the GCD memory
// services are called.
struct EFI_DXE_SERVICES32 {
    EFI_TABLE_HEADER Hdr;
    efi32_ptr AddMemorySpace;
    efi32_ptr AllocateMemorySpace;
    efi32_ptr FreeMemorySpace;
    efi32_ptr RemoveMemorySpace;
    efi32_ptr GetMemorySpaceDescriptor;
    efi32_ptr SetMemorySpaceAttributes;
};
// No total size is asserted: the firmware's table goes on after the last slot named here.
static_assert(offsetof(EFI_DXE_SERVICES32, GetMemorySpaceDescriptor) == 0x28);
static_assert(offsetof(EFI_DXE_SERVICES32, SetMemorySpaceAttributes) == 0x2C);

// Base, length, capabilities, attributes and type sit where the 64-bit layout
// has them; only the two handles behind them are narrower.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR32 {
    uint64_t BaseAddress;
    uint64_t Length;
    uint64_t Capabilities;
    uint64_t Attributes;
    uint32_t GcdMemoryType;
    efi32_ptr ImageHandle;
    // Ends at 0x2C; the 8-byte alignment of the 64-bit fields rounds the size up to 0x30.
    efi32_ptr DeviceHandle;
};
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR32) == 0x30);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR32, GcdMemoryType) == 0x20);

// The two version bytes follow the four pointers, at 0x10 and 0x11, so their place depends on the
// pointer width too.
struct EFI_SMBIOS_PROTOCOL32 {
    efi32_ptr Add;
    efi32_ptr UpdateString;
    efi32_ptr Remove;
    efi32_ptr GetNext;
    uint8_t MajorVersion;
    uint8_t MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL32, GetNext) == 0x0C);

// A read and write pair of 8 bytes, used three times in EFI_PCI_IO_PROTOCOL32 for memory, I/O and
// configuration space.
struct EFI_PCI_IO_PROTOCOL_ACCESS32 {
    efi32_ptr Read;
    efi32_ptr Write;
};

// Two pointers and the Mem and Io pairs take 0x18 bytes, which is where Pci starts. Eighteen
// 4-byte slots in all come before RomSize, so it lands on 0x48 without padding.
struct EFI_PCI_IO_PROTOCOL32 {
    efi32_ptr PollMem;
    efi32_ptr PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS32 Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS32 Io;
    EFI_PCI_IO_PROTOCOL_ACCESS32 Pci;
    efi32_ptr CopyMem;
    efi32_ptr Map;
    efi32_ptr Unmap;
    efi32_ptr AllocateBuffer;
    efi32_ptr FreeBuffer;
    efi32_ptr Flush;
    efi32_ptr GetLocation;
    efi32_ptr Attributes;
    efi32_ptr GetBarAttributes;
    efi32_ptr SetBarAttributes;
    uint64_t RomSize;
    efi32_ptr RomImage;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL32) == 0x58);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL32, Pci) == 0x18);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL32, GetLocation) == 0x38);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL32, RomSize) == 0x48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL32, RomImage) == 0x50);

// Four 4-byte fields come before GetAllProperties, so it sits at 0x10. The three Function slots
// keep that offset right.
struct APPLE_DEVICE_PROPERTIES_PROTOCOL32 {
    uint32_t Version;
    efi32_ptr Function1;
    efi32_ptr Function2;
    efi32_ptr Function3;
    efi32_ptr GetAllProperties;
};
static_assert(sizeof(APPLE_DEVICE_PROPERTIES_PROTOCOL32) == 0x14);
static_assert(offsetof(APPLE_DEVICE_PROPERTIES_PROTOCOL32, GetAllProperties) == 0x10);

// SetOsVersion comes before SetOsVendor here, whatever the order of the calls. The 8-byte Version
// puts them at 0x08 and 0x0C.
struct APPLE_SET_OS_PROTOCOL32 {
    uint64_t Version;
    efi32_ptr SetOsVersion;
    efi32_ptr SetOsVendor;
};
static_assert(sizeof(APPLE_SET_OS_PROTOCOL32) == 0x10);
static_assert(offsetof(APPLE_SET_OS_PROTOCOL32, SetOsVersion) == 0x08);

struct MEMORY_ACCEPTANCE_PROTOCOL32 {
    efi32_ptr AllowUnacceptedMemory;
};
static_assert(sizeof(MEMORY_ACCEPTANCE_PROTOCOL32) == 4);

// Three function pointers in the order get, set, clear; twelve bytes need no padding.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL32 {
    efi32_ptr GetMemoryAttributes;
    efi32_ptr SetMemoryAttributes;
    efi32_ptr ClearMemoryAttributes;
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL32) == 12);

struct EFI_RNG_PROTOCOL32 {
    efi32_ptr GetInfo;
    efi32_ptr GetRNG;
};
static_assert(sizeof(EFI_RNG_PROTOCOL32) == 8);

// Revision is 64 bits wide on both kinds of firmware, so Open starts at 0x08 and slot n, counted
// from 0, sits at 0x08 + 4 * n; GetInfo is number 7, thus 0x24.
struct EFI_FILE_PROTOCOL32 {
    uint64_t Revision;
    efi32_ptr Open;
    efi32_ptr Close;
    efi32_ptr Delete;
    efi32_ptr Read;
    efi32_ptr Write;
    efi32_ptr GetPosition;
    efi32_ptr SetPosition;
    efi32_ptr GetInfo;
    efi32_ptr SetInfo;
    efi32_ptr Flush;
};
static_assert(offsetof(EFI_FILE_PROTOCOL32, Open) == 0x08);
static_assert(offsetof(EFI_FILE_PROTOCOL32, Close) == 0x0C);
static_assert(offsetof(EFI_FILE_PROTOCOL32, Read) == 0x14);
static_assert(offsetof(EFI_FILE_PROTOCOL32, GetInfo) == 0x24);

// The 8-byte alignment of Revision adds four bytes of tail padding, making the size 16.
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL32 {
    uint64_t Revision;
    efi32_ptr OpenVolume;
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL32, OpenVolume) == 0x08);

struct EFI_LOAD_FILE2_PROTOCOL32 {
    efi32_ptr LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL32) == 4);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL32 {
    efi32_ptr ConvertTextToDeviceNode;
    efi32_ptr ConvertTextToDevicePath;
};
static_assert(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL32, ConvertTextToDevicePath) == 0x04);

struct EFI_TCG2_PROTOCOL32 {
    efi32_ptr GetCapability;
    efi32_ptr GetEventLog;
    efi32_ptr HashLogExtendEvent;
    efi32_ptr SubmitCommand;
    efi32_ptr GetActivePcrBanks;
    efi32_ptr SetActivePcrBanks;
    efi32_ptr GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL32, HashLogExtendEvent) == 0x08);

// Matches EFI_TCG2_PROTOCOL32 up to the third slot, but 0x0C holds MapPcrToMrIndex here and
// SubmitCommand there, so the two types are not interchangeable.
struct EFI_CC_MEASUREMENT_PROTOCOL32 {
    efi32_ptr GetCapability;
    efi32_ptr GetEventLog;
    efi32_ptr HashLogExtendEvent;
    efi32_ptr MapPcrToMrIndex;
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL32, HashLogExtendEvent) == 0x08);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL32, MapPcrToMrIndex) == 0x0C);
