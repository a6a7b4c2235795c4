/*
 * Defines the status values that firmware calls return and the test that separates failures from
 * the rest. Error constants are built by efi_error_status, which sets EFI_ERROR_BIT, and EFI_ERROR
 * checks that same bit. Success and warnings are plain small numbers, so they pass the test as
 * non-errors.
 */
#pragma once
// UEFI status codes. Errors carry the top bit of the 64-bit status; warnings do not.

#include "efi/types.h"

// The cast comes before the shift because a plain int 1 cannot be shifted by 63. The result is
// 0x8000000000000000.
inline constexpr EFI_STATUS EFI_ERROR_BIT = static_cast<EFI_STATUS>(1) << 63;

// False for warnings too: EFI_WARN_DELETE_FAILURE is 2 and does not count as an error. Compare
// with EFI_SUCCESS where a warning matters.
constexpr bool EFI_ERROR(EFI_STATUS status) {
    return (status & EFI_ERROR_BIT) != 0;
}

// Takes the bare code number: 14 becomes 0x800000000000000E, which is EFI_NOT_FOUND.
constexpr EFI_STATUS efi_error_status(UINT64 code) {
    return EFI_ERROR_BIT | code;
}

inline constexpr EFI_STATUS EFI_SUCCESS = 0;

// Warning and error numbers overlap, so compare whole values and not the low bits: 1 is this
// warning, while 1 with the top bit set is EFI_LOAD_ERROR.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

inline constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error_status(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error_status(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error_status(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error_status(4);
// Often a request to retry and not a final failure: GetVariable, for one, returns it after storing
// the needed size in DataSize.
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error_status(5);
inline constexpr EFI_STATUS EFI_NOT_READY = efi_error_status(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error_status(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error_status(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error_status(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error_status(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error_status(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = efi_error_status(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error_status(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = efi_error_status(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error_status(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error_status(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = efi_error_status(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = efi_error_status(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = efi_error_status(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error_status(20);
inline constexpr EFI_STATUS EFI_ABORTED = efi_error_status(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = efi_error_status(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = efi_error_status(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = efi_error_status(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = efi_error_status(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error_status(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = efi_error_status(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = efi_error_status(28);
// Codes 29 and 30 are not assigned by the standard.
inline constexpr EFI_STATUS EFI_END_OF_FILE = efi_error_status(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = efi_error_status(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = efi_error_status(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = efi_error_status(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = efi_error_status(35);
