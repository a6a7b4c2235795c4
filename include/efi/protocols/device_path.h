/*
 * Gives the byte layout of device paths, which are runs of variable-length nodes laid end to end.
 * A walker reads the common header, picks a node structure by Type and SubType together, and
 * advances by Length until it meets the end node that closes the entire path. The larger
 * structures each begin with that header, so a node pointer can be reinterpreted once its type and
 * length have been checked. Two function tables at the end convert nodes or whole paths to text
 * and back.
 */
#pragma once
// Device-path nodes, the node kinds this system builds or walks, and the protocols that
// turn device paths into text and back.
//
// Nodes are byte-packed and may start at any address; Length is kept as two bytes, as
// the standard defines it, so that the node header has no alignment and no reader
// assumes an aligned 16-bit load.
//
// Located with EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID and
// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID.

#include "efi/guids.h"
#include "efi/types.h"

struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    // A 42-byte node stores {0x2A, 0x00} and a 260-byte one {0x04, 0x01}; the value is Length[0] |
    // Length[1] << 8. Anything below 4 cannot cover the header, and a walker that accepted 0 would
    // never advance.
    UINT8 Length[2];  // little-endian, the whole node including this header
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(offsetof(EFI_DEVICE_PATH_PROTOCOL, Type) == 0);
static_assert(offsetof(EFI_DEVICE_PATH_PROTOCOL, SubType) == 1);
static_assert(offsetof(EFI_DEVICE_PATH_PROTOCOL, Length) == 2);

// Node types.
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
// Not enough on its own to stop a walk: the subtype tells whether one instance ends or the whole
// path does.
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

// End subtypes.
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

// Hardware subtypes.
inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_PCCARD_DP = 0x02;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 HW_CONTROLLER_DP = 0x05;
inline constexpr UINT8 HW_BMC_DP = 0x06;

// ACPI subtypes.
inline constexpr UINT8 ACPI_DP = 0x01;
inline constexpr UINT8 ACPI_EXTENDED_DP = 0x02;
inline constexpr UINT8 ACPI_ADR_DP = 0x03;
inline constexpr UINT8 ACPI_NVDIMM_DP = 0x04;

// Messaging subtypes.
inline constexpr UINT8 MSG_ATAPI_DP = 0x01;
inline constexpr UINT8 MSG_SCSI_DP = 0x02;
inline constexpr UINT8 MSG_FIBRECHANNEL_DP = 0x03;
inline constexpr UINT8 MSG_1394_DP = 0x04;
inline constexpr UINT8 MSG_USB_DP = 0x05;
inline constexpr UINT8 MSG_I2O_DP = 0x06;
// The values are not contiguous: they jump from 0x06 to 0x09 here and from 0x14 to 0x17 further
// down, so they cannot index a dense table.
inline constexpr UINT8 MSG_INFINIBAND_DP = 0x09;
inline constexpr UINT8 MSG_VENDOR_DP = 0x0A;
inline constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
inline constexpr UINT8 MSG_IPv4_DP = 0x0C;
inline constexpr UINT8 MSG_IPv6_DP = 0x0D;
inline constexpr UINT8 MSG_UART_DP = 0x0E;
inline constexpr UINT8 MSG_USB_CLASS_DP = 0x0F;
inline constexpr UINT8 MSG_USB_WWID_DP = 0x10;
inline constexpr UINT8 MSG_DEVICE_LOGICAL_UNIT_DP = 0x11;
inline constexpr UINT8 MSG_SATA_DP = 0x12;
inline constexpr UINT8 MSG_ISCSI_DP = 0x13;
inline constexpr UINT8 MSG_VLAN_DP = 0x14;
inline constexpr UINT8 MSG_NVME_NAMESPACE_DP = 0x17;
inline constexpr UINT8 MSG_URI_DP = 0x18;
inline constexpr UINT8 MSG_UFS_DP = 0x19;
inline constexpr UINT8 MSG_SD_DP = 0x1A;
inline constexpr UINT8 MSG_BLUETOOTH_DP = 0x1B;
inline constexpr UINT8 MSG_WIFI_DP = 0x1C;
inline constexpr UINT8 MSG_EMMC_DP = 0x1D;

// Media subtypes.
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
inline constexpr UINT8 MEDIA_CDROM_DP = 0x02;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PROTOCOL_DP = 0x05;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
inline constexpr UINT8 MEDIA_RELATIVE_OFFSET_RANGE_DP = 0x08;
inline constexpr UINT8 MEDIA_RAM_DISK_DP = 0x09;

// Packing keeps the size at 42; natural alignment of the 64-bit fields would round it up to 48 and
// disagree with the node's Length.
struct [[gnu::packed]] HARDDRIVE_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT32 PartitionNumber;
    // Start and size are counted in logical blocks, not bytes, so turning them into byte offsets
    // needs the disk's block size.
    UINT64 PartitionStart;
    UINT64 PartitionSize;
    // Kept as raw bytes because its meaning depends on SignatureType, which has to be checked
    // before this is compared with a partition GUID.
    UINT8 Signature[16];  // the GPT partition GUID when SignatureType is SIGNATURE_TYPE_GUID
    // Names the partition table format, using the MBR_TYPE_ values; SignatureType separately names
    // the kind of identifier.
    UINT8 MBRType;
    UINT8 SignatureType;
};
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, Header) == 0);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber) == 4);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart) == 8);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize) == 16);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, MBRType) == 40);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, SignatureType) == 41);

inline constexpr UINT8 MBR_TYPE_PCAT = 0x01;
inline constexpr UINT8 MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
inline constexpr UINT8 NO_DISK_SIGNATURE = 0x00;
inline constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
inline constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;

// Shared by the hardware, messaging and media vendor subtypes; the GUID tells whose node it is.
// Vendor data may follow it, in which case Length exceeds these 20 bytes.
struct [[gnu::packed]] VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);
static_assert(offsetof(VENDOR_DEVICE_PATH, Header) == 0);
static_assert(offsetof(VENDOR_DEVICE_PATH, Guid) == 4);

// PathName is NUL-terminated UCS-2 that fills the rest of the node; the one-element
// array only marks where it starts.
struct [[gnu::packed]] FILEPATH_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    // Packing allows an odd address here, so the text should be copied out before code that
    // expects an aligned CHAR16 pointer uses it. A two-character name takes 6 bytes with its NUL,
    // giving a Length of 4 + 6 = 10.
    CHAR16 PathName[1];
};
static_assert(offsetof(FILEPATH_DEVICE_PATH, Header) == 0);
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);
// Already includes one CHAR16, so a node's size is better computed from the offset of PathName
// than from this value.
static_assert(sizeof(FILEPATH_DEVICE_PATH) == 6);

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
    // The returned string is allocated from pool and belongs to the caller, who frees it with
    // FreePool; null means that the conversion failed. DisplayOnly permits a shorter form that may
    // not parse back into the same node.
    CHAR16*(EFIAPI* ConvertDeviceNodeToText)(const EFI_DEVICE_PATH_PROTOCOL* DeviceNode, BOOLEAN DisplayOnly,
                                             BOOLEAN AllowShortcuts);
    CHAR16*(EFIAPI* ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, BOOLEAN DisplayOnly,
                                             BOOLEAN AllowShortcuts);
};
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 2 * sizeof(VOID*));
static_assert(offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDeviceNodeToText) == 0);
static_assert(offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDevicePathToText) == sizeof(VOID*));

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    // Returns a single node in pool memory that the caller frees. The path variant below returns a
    // complete path, including its end node.
    EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDeviceNode)(const CHAR16* TextDeviceNode);
    EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDevicePath)(const CHAR16* TextDevicePath);
};
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 2 * sizeof(VOID*));
static_assert(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDeviceNode) == 0);
static_assert(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == sizeof(VOID*));
