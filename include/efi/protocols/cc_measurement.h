/*
 * Defines the binary interface for measuring data into a confidential guest's registers and for
 * reading back the resulting log. A caller first asks GetCapability for the guest technology, hash
 * algorithms and log formats. It then turns a PCR number into a register index, puts that index
 * into the header of an EFI_CC_EVENT and hands the event to HashLogExtendEvent with the data to
 * hash. GetEventLog returns the recorded events. The capability structure has ordinary padding,
 * while the event records are packed, and the assertions hold both layouts.
 */
#pragma once
// EFI_CC_MEASUREMENT_PROTOCOL, the confidential-computing counterpart of the TCG2
// protocol, located with EFI_CC_MEASUREMENT_PROTOCOL_GUID. Its events go into
// measurement registers (MrIndex) instead of PCRs; MapPcrToMrIndex translates. The
// final-events table is EFI_CC_FINAL_EVENTS_TABLE_GUID.

#include "efi/guids.h"
#include "efi/tcg_event_log.h"
#include "efi/types.h"

struct EFI_CC_VERSION {
    UINT8 Major;
    UINT8 Minor;
};
static_assert(sizeof(EFI_CC_VERSION) == 2);
static_assert(offsetof(EFI_CC_VERSION, Major) == 0);
static_assert(offsetof(EFI_CC_VERSION, Minor) == 1);

// These values go into EFI_CC_TYPE.Type; SubType is a separate byte whose meaning depends on the
// type.
inline constexpr UINT8 EFI_CC_TYPE_NONE = 0;
inline constexpr UINT8 EFI_CC_TYPE_SEV = 1;
inline constexpr UINT8 EFI_CC_TYPE_TDX = 2;

struct EFI_CC_TYPE {
    UINT8 Type;
    UINT8 SubType;
};
static_assert(sizeof(EFI_CC_TYPE) == 2);
static_assert(offsetof(EFI_CC_TYPE, Type) == 0);
static_assert(offsetof(EFI_CC_TYPE, SubType) == 1);

typedef UINT32 EFI_CC_EVENT_LOG_BITMAP;
typedef UINT32 EFI_CC_EVENT_LOG_FORMAT;
typedef UINT32 EFI_CC_EVENT_ALGORITHM_BITMAP;
typedef UINT32 EFI_CC_MR_INDEX;

inline constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

// A bit in HashAlgorithmBitmap, to be tested with a mask; it is not a TCG algorithm identifier.
inline constexpr EFI_CC_EVENT_ALGORITHM_BITMAP EFI_CC_BOOT_HASH_ALG_SHA384 = 0x00000004;

// Naturally aligned, unlike the event records.
struct EFI_CC_BOOT_SERVICE_CAPABILITY {
    UINT8 Size;
    EFI_CC_VERSION StructureVersion;
    EFI_CC_VERSION ProtocolVersion;
    // The five bytes before this field are followed by three of padding, which brings it to offset
    // 8.
    EFI_CC_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
    EFI_CC_EVENT_LOG_BITMAP SupportedEventLogs;
    EFI_CC_TYPE CcType;
};
// The fields end at 18; two trailing bytes round the size up to the 4-byte alignment. Packing this
// structure would shift the bitmaps and break the exchange with the firmware.
static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 20);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, Size) == 0);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, CcType) == 16);

inline constexpr UINT16 EFI_CC_EVENT_HEADER_VERSION = 1;

// Without packing, MrIndex would move from offset 6 to 8 and the header would grow from 14 to 16
// bytes.
struct [[gnu::packed]] EFI_CC_EVENT_HEADER {
    UINT32 HeaderSize;  // sizeof(EFI_CC_EVENT_HEADER)
    UINT16 HeaderVersion;
    // Takes the index produced by MapPcrToMrIndex, not the PCR number itself.
    EFI_CC_MR_INDEX MrIndex;
    UINT32 EventType;
};
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_CC_EVENT_HEADER, HeaderSize) == 0);
static_assert(offsetof(EFI_CC_EVENT_HEADER, HeaderVersion) == 4);
static_assert(offsetof(EFI_CC_EVENT_HEADER, MrIndex) == 6);
static_assert(offsetof(EFI_CC_EVENT_HEADER, EventType) == 10);

// Size counts the whole record; the event data fills the rest of it, and the
// one-element array only marks where it starts.
struct [[gnu::packed]] EFI_CC_EVENT {
    // Count from offsetof(Event), not from sizeof: 10 bytes of event data give 18 + 10 = 28,
    // whereas sizeof(EFI_CC_EVENT) + 10 would be one too many.
    UINT32 Size;
    EFI_CC_EVENT_HEADER Header;
    UINT8 Event[1];
};
static_assert(offsetof(EFI_CC_EVENT, Size) == 0);
static_assert(offsetof(EFI_CC_EVENT, Header) == 4);
static_assert(offsetof(EFI_CC_EVENT, Event) == 18);
static_assert(sizeof(EFI_CC_EVENT) == 19);

// HashLogExtendEvent flags.
inline constexpr UINT64 EFI_CC_FLAG_EXTEND_ONLY = 0x0000000000000001;
// Makes the firmware hash the data as a PE/COFF image, by the Authenticode rules, instead of as a
// flat run of bytes.
inline constexpr UINT64 EFI_CC_FLAG_PE_COFF_IMAGE = 0x0000000000000010;

struct EFI_CC_MEASUREMENT_PROTOCOL {
    EFI_STATUS(EFIAPI* GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL* This,
                                      EFI_CC_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
    // The log is returned by address, without a byte length. EventLogLastEntry is the start of the
    // last record, so that record's own size is needed to find the end of the log.
    EFI_STATUS(EFIAPI* GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL* This, EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                    EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                    BOOLEAN* EventLogTruncated);
    // DataToHash is what gets measured, while the bytes in CcEvent->Event are what gets logged to
    // describe it; the two may differ. The address is passed as an integer, so a pointer has to be
    // converted.
    EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT64 Flags,
                                           EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                           EFI_CC_EVENT* CcEvent);
    EFI_STATUS(EFIAPI* MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT32 PcrIndex, EFI_CC_MR_INDEX* MrIndex);
};
static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 0x20);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, GetCapability) == 0x00);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, GetEventLog) == 0x08);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == 0x10);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 0x18);
