/*
 * Declares what a loader needs to measure data into TPM registers and to read back the log of
 * those measurements. GetCapability comes first, since it tells whether a TPM is present and which
 * hash banks are active. The caller then builds an EFI_TCG2_EVENT, whose header names the PCR and
 * the event type, and passes it with the data to HashLogExtendEvent. Firmware hashes the data,
 * extends the PCR and logs the event, and GetEventLog returns where that log lies. The capability
 * structure has natural alignment while the event records are packed, so the two must not be given
 * the same treatment.
 */
#pragma once
// EFI_TCG2_PROTOCOL (TPM 2.0 measurement and event log), located with
// EFI_TCG2_PROTOCOL_GUID, with the records handed to it. The final-events table that
// the firmware keeps after GetEventLog is EFI_TCG2_FINAL_EVENTS_TABLE_GUID; the log
// record formats themselves are in efi/tcg_event_log.h.

#include "efi/guids.h"
#include "efi/tcg_event_log.h"
#include "efi/types.h"

// Two single bytes need no alignment, which is why this can sit at the odd offsets 1 and 3 of the
// capability structure.
struct EFI_TCG2_VERSION {
    UINT8 Major;
    UINT8 Minor;
};
static_assert(sizeof(EFI_TCG2_VERSION) == 2);
static_assert(offsetof(EFI_TCG2_VERSION, Major) == 0);
static_assert(offsetof(EFI_TCG2_VERSION, Minor) == 1);

typedef UINT32 EFI_TCG2_EVENT_LOG_BITMAP;
// A format is a single bit of the log bitmap, so SupportedEventLogs & format tests for support; a
// bitmap of 3 means both formats.
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
typedef UINT32 EFI_TCG2_EVENT_ALGORITHM_BITMAP;

inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

// These are bitmap bits, not the identifiers found in log records: SHA-256 is 0x2 here but
// TPM_ALG_SHA256 is 0x000B there, so one must be mapped to the other. SHA-1 with SHA-256 gives
// 0x3.
inline constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA1 = 0x00000001;
inline constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x00000002;
inline constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA384 = 0x00000004;
inline constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SHA512 = 0x00000008;
inline constexpr EFI_TCG2_EVENT_ALGORITHM_BITMAP EFI_TCG2_BOOT_HASH_ALG_SM3_256 = 0x00000010;

// Naturally aligned, unlike the event records. Firmware that reports StructureVersion 1.0
// fills an older, shorter layout instead, whose TPM-present flag is byte 10.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
    // The caller sets this to the bytes it allocated before calling GetCapability, and firmware
    // writes back the size it used.
    UINT8 Size;
    EFI_TCG2_VERSION StructureVersion;
    EFI_TCG2_VERSION ProtocolVersion;
    EFI_TCG2_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
    EFI_TCG2_EVENT_LOG_BITMAP SupportedEventLogs;
    // The protocol can be installed without a usable TPM, so check this flag and not just that the
    // protocol was found.
    BOOLEAN TPMPresentFlag;
    UINT16 MaxCommandSize;
    UINT16 MaxResponseSize;
    UINT32 ManufacturerID;
    UINT32 NumberOfPCRBanks;
    // The banks in use now, whereas HashAlgorithmBitmap lists those that are supported.
    EFI_TCG2_EVENT_ALGORITHM_BITMAP ActivePcrBanks;
};
// The fields add up to 30 bytes; padding at bytes 5 to 7, 17 and 22 to 23 makes 36. Packing this
// structure would shift everything from HashAlgorithmBitmap on.
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, Size) == 0);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxResponseSize) == 20);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, NumberOfPCRBanks) == 28);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32);

inline constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;

// Packing puts PCRIndex at 6, right after the 16-bit version; natural alignment would move it to 8
// and make HeaderSize wrong.
struct [[gnu::packed]] EFI_TCG2_EVENT_HEADER {
    UINT32 HeaderSize;  // sizeof(EFI_TCG2_EVENT_HEADER)
    UINT16 HeaderVersion;
    UINT32 PCRIndex;
    UINT32 EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, HeaderSize) == 0);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 4);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10);

// Size counts the whole record; the event data fills the rest of it, and the
// one-element array only marks where it starts.
struct [[gnu::packed]] EFI_TCG2_EVENT {
    // For 10 bytes of event data this is 18 + 10 = 28.
    UINT32 Size;
    EFI_TCG2_EVENT_HEADER Header;
    UINT8 Event[1];
};
static_assert(offsetof(EFI_TCG2_EVENT, Size) == 0);
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);
// Includes the placeholder byte, so adding a data length to sizeof gives one too many. Count from
// offsetof(Event), which is 18.
static_assert(sizeof(EFI_TCG2_EVENT) == 19);

// The event data of an EV_EVENT_TAG event (the TCG's TCG_PCClientTaggedEvent). The tag
// data fills the rest of the record.
struct [[gnu::packed]] EFI_TCG2_TAGGED_EVENT {
    UINT32 taggedEventID;
    // Counts the tag data alone. With 5 bytes of it this field is 5, while the Size of the
    // enclosing record is 18 + 8 + 5 = 31.
    UINT32 taggedEventDataSize;
    UINT8 taggedEventData[1];
};
static_assert(offsetof(EFI_TCG2_TAGGED_EVENT, taggedEventID) == 0);
static_assert(offsetof(EFI_TCG2_TAGGED_EVENT, taggedEventDataSize) == 4);
static_assert(offsetof(EFI_TCG2_TAGGED_EVENT, taggedEventData) == 8);
static_assert(sizeof(EFI_TCG2_TAGGED_EVENT) == 9);

// HashLogExtendEvent flags.
inline constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x0000000000000001;
// Tells firmware that the data is a PE/COFF image, which is hashed by the Authenticode rules and
// not as a plain run of bytes.
inline constexpr UINT64 PE_COFF_IMAGE = 0x0000000000000010;

struct EFI_TCG2_PROTOCOL {
    EFI_STATUS(EFIAPI* GetCapability)(EFI_TCG2_PROTOCOL* This, EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
    // EventLogLastEntry points to the start of the last record, not past it, so the end is found
    // by measuring that record. After the first call, firmware also copies later events to the
    // final-events table.
    EFI_STATUS(EFIAPI* GetEventLog)(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                    EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                    BOOLEAN* EventLogTruncated);
    // What is hashed is DataToHash; the bytes in EfiTcgEvent are just logged to describe it, so
    // the two may differ. With EFI_TCG2_EXTEND_ONLY the PCR is extended but no log entry is made.
    EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_TCG2_PROTOCOL* This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                           UINT64 DataToHashLen, EFI_TCG2_EVENT* EfiTcgEvent);
    // Passes a raw TPM command and receives the raw response; MaxCommandSize and MaxResponseSize
    // bound the two blocks.
    EFI_STATUS(EFIAPI* SubmitCommand)(EFI_TCG2_PROTOCOL* This, UINT32 InputParameterBlockSize,
                                      UINT8* InputParameterBlock, UINT32 OutputParameterBlockSize,
                                      UINT8* OutputParameterBlock);
    EFI_STATUS(EFIAPI* GetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32* ActivePcrBanks);
    // Records a request that takes effect across a platform reset. GetResultOfSetActivePcrBanks
    // reports the outcome on the next boot.
    EFI_STATUS(EFIAPI* SetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32 ActivePcrBanks);
    EFI_STATUS(EFIAPI* GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL* This, UINT32* OperationPresent,
                                                     UINT32* Response);
};
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 0x38);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetCapability) == 0x00);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 0x08);
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 0x10);
static_assert(offsetof(EFI_TCG2_PROTOCOL, SubmitCommand) == 0x18);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetActivePcrBanks) == 0x20);
static_assert(offsetof(EFI_TCG2_PROTOCOL, SetActivePcrBanks) == 0x28);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetResultOfSetActivePcrBanks) == 0x30);
