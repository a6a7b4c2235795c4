#pragma once
// Event types and the event-log record formats of the TCG PC Client Platform Firmware
// Profile, shared by the TPM and the confidential-computing measurement services.
// All records are byte-packed and little-endian.

#include "efi/types.h"

// Event types.
inline constexpr UINT32 EV_PREBOOT_CERT = 0x00000000;
inline constexpr UINT32 EV_POST_CODE = 0x00000001;
inline constexpr UINT32 EV_UNUSED = 0x00000002;
inline constexpr UINT32 EV_NO_ACTION = 0x00000003;
inline constexpr UINT32 EV_SEPARATOR = 0x00000004;
inline constexpr UINT32 EV_ACTION = 0x00000005;
inline constexpr UINT32 EV_EVENT_TAG = 0x00000006;
inline constexpr UINT32 EV_S_CRTM_CONTENTS = 0x00000007;
inline constexpr UINT32 EV_S_CRTM_VERSION = 0x00000008;
inline constexpr UINT32 EV_CPU_MICROCODE = 0x00000009;
inline constexpr UINT32 EV_PLATFORM_CONFIG_FLAGS = 0x0000000A;
inline constexpr UINT32 EV_TABLE_OF_DEVICES = 0x0000000B;
inline constexpr UINT32 EV_COMPACT_HASH = 0x0000000C;
inline constexpr UINT32 EV_IPL = 0x0000000D;
inline constexpr UINT32 EV_IPL_PARTITION_DATA = 0x0000000E;
inline constexpr UINT32 EV_NONHOST_CODE = 0x0000000F;
inline constexpr UINT32 EV_NONHOST_CONFIG = 0x00000010;
inline constexpr UINT32 EV_NONHOST_INFO = 0x00000011;
inline constexpr UINT32 EV_OMIT_BOOT_DEVICE_EVENTS = 0x00000012;

// Hash algorithm identifiers in crypto-agile records.
inline constexpr UINT16 TPM_ALG_SHA1 = 0x0004;
inline constexpr UINT16 TPM_ALG_SHA256 = 0x000B;
inline constexpr UINT16 TPM_ALG_SHA384 = 0x000C;
inline constexpr UINT16 TPM_ALG_SHA512 = 0x000D;
inline constexpr UINT16 TPM_ALG_SM3_256 = 0x0012;

// A record of a TCG 1.2-style log, also the first (header) record of a crypto-agile
// log. EventSize bytes of event data follow.
struct [[gnu::packed]] TCG_PCR_EVENT {
    UINT32 PCRIndex;
    UINT32 EventType;
    UINT8 Digest[20];
    UINT32 EventSize;
};
static_assert(sizeof(TCG_PCR_EVENT) == 32);
static_assert(offsetof(TCG_PCR_EVENT, PCRIndex) == 0);
static_assert(offsetof(TCG_PCR_EVENT, EventType) == 4);
static_assert(offsetof(TCG_PCR_EVENT, Digest) == 8);
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28);

// The fixed start of a crypto-agile record. Count digests follow, each a UINT16
// algorithm identifier and a digest of that algorithm's size, then a UINT32 EventSize
// and the event data; the record's length is only known by walking it.
struct [[gnu::packed]] TCG_PCR_EVENT2_HEAD {
    UINT32 PCRIndex;
    UINT32 EventType;
    UINT32 Count;
};
static_assert(sizeof(TCG_PCR_EVENT2_HEAD) == 12);
static_assert(offsetof(TCG_PCR_EVENT2_HEAD, PCRIndex) == 0);
static_assert(offsetof(TCG_PCR_EVENT2_HEAD, EventType) == 4);
static_assert(offsetof(TCG_PCR_EVENT2_HEAD, Count) == 8);

// The event data of a crypto-agile log's header record, up to its algorithm table:
// numberOfAlgorithms TCG_EfiSpecIdEventAlgorithmSize entries follow, then a vendor-info
// size byte and the vendor info.
struct [[gnu::packed]] TCG_EfiSpecIDEventStruct {
    UINT8 signature[16];  // "Spec ID Event03" with its NUL
    UINT32 platformClass;
    UINT8 specVersionMinor;
    UINT8 specVersionMajor;
    UINT8 specErrata;
    UINT8 uintnSize;
    UINT32 numberOfAlgorithms;
};
static_assert(sizeof(TCG_EfiSpecIDEventStruct) == 28);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, signature) == 0);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, platformClass) == 16);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, specVersionMinor) == 20);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, specVersionMajor) == 21);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, specErrata) == 22);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, uintnSize) == 23);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms) == 24);

struct [[gnu::packed]] TCG_EfiSpecIdEventAlgorithmSize {
    UINT16 algorithmId;
    UINT16 digestSize;
};
static_assert(sizeof(TCG_EfiSpecIdEventAlgorithmSize) == 4);
static_assert(offsetof(TCG_EfiSpecIdEventAlgorithmSize, algorithmId) == 0);
static_assert(offsetof(TCG_EfiSpecIdEventAlgorithmSize, digestSize) == 2);

// Head of the final-events configuration table (TPM or confidential computing):
// NumberOfEvents crypto-agile records follow it.
struct [[gnu::packed]] EFI_TCG2_FINAL_EVENTS_TABLE {
    UINT64 Version;
    UINT64 NumberOfEvents;
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, Version) == 0);
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8);

inline constexpr UINT64 EFI_TCG2_FINAL_EVENTS_TABLE_VERSION = 1;
