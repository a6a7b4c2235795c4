#pragma once
// Messages on the firmware console, the pauses that let them be read, halts, and the
// stack guard. The assertions that halt through this module are in boot/assert.h.

#include <stdint.h>

#include "efi/protocols/simple_text_output.h"
#include "efi/status.h"

// Console attributes of the three kinds of message.
inline constexpr UINTN LOG_ATTR_ERROR = EFI_LIGHTRED | EFI_BACKGROUND_BLACK;
inline constexpr UINTN LOG_ATTR_WARNING = EFI_YELLOW | EFI_BACKGROUND_BLACK;
inline constexpr UINTN LOG_ATTR_NOTICE = EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK;

// Messages written since the last log_wait.
extern uint32_t log_error_count;

// Writes "<file>:<line>@<function>: " and the formatted text on a line of its own in the
// given attribute, counts the message and returns status. "%m" prints status as text.
EFI_STATUS log_message(EFI_STATUS status, UINTN attribute, const char* file, int line, const char* function,
                       const char* format, ...);

// When messages were written since the last pause: stalls 2.5 s for each, at most four.
void log_wait();

[[noreturn]] void halt_forever();
[[noreturn]] void halt_with_message(const char16_t* message);

// The guard value -fstack-protector-strong compares on function exit, and its check.
extern "C" uintptr_t __security_cookie;
extern "C" void __security_check_cookie(uintptr_t cookie);

// Replaces the build-time guard with firmware randomness, or mixes in the load address.
void stack_guard_seed();
// Where this image lies in memory; what the guard is mixed with when there is no RNG.
uintptr_t image_load_address();

#define log_error_status(status, ...) \
    log_message((status), LOG_ATTR_ERROR, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define log_error(...) log_error_status(EFI_SUCCESS, __VA_ARGS__)
#define log_warning_status(status, ...) \
    log_message((status), LOG_ATTR_WARNING, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define log_notice(...) log_message(EFI_SUCCESS, LOG_ATTR_NOTICE, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
