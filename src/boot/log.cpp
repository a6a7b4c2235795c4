/*
 * Writes coloured messages to the firmware console, halts the machine on fatal errors and looks
 * after the stack guard value. Messages pass through log_message, which counts them; log_wait
 * turns the count into a pause and resets it. Failed assertions are logged before halting, while
 * stack check failures print a fixed text without formatting. stack_guard_seed should run early,
 * from a caller that does not itself compare the guard on return.
 */
#include "boot/log.h"

#include <stdarg.h>

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "boot/efi-printf.h"
#include "efi/guids.h"
#include "efi/protocols/rng.h"

uint32_t log_error_count = 0;

namespace {

// Never cleared, since an assertion does not return.
bool assertion_in_progress = false;

constexpr UINTN MICROSECONDS_PER_PAUSE = 2500 * 1000;
constexpr uint32_t MAX_PAUSES = 4;

void start_new_line()
{
    // A column above 0 means some other output left its line unfinished.
    if (ST->ConOut->Mode && ST->ConOut->Mode->CursorColumn > 0)
        ST->ConOut->OutputString(ST->ConOut, u"\r\n");
}

void print_to_console(EFI_STATUS status, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    printf_internal(status, format, ap, false);
    va_end(ap);
}

}  // namespace

EFI_STATUS log_message(EFI_STATUS status, UINTN attribute, const char* file, int line, const char* function,
                       const char* format, ...)
{
    start_new_line();
    // The current attribute has to be read before it is changed, so that it can be restored below;
    // without a Mode, the notice colours stand in.
    INT32 previous = ST->ConOut->Mode ? ST->ConOut->Mode->Attribute : static_cast<INT32>(LOG_ATTR_NOTICE);
    ST->ConOut->SetAttribute(ST->ConOut, attribute);

    print_to_console(status, "%s:%i@%s: ", file, line, function);
    va_list ap;
    va_start(ap, format);
    printf_internal(status, format, ap, false);
    va_end(ap);

    ST->ConOut->OutputString(ST->ConOut, u"\r\n");
    ST->ConOut->SetAttribute(ST->ConOut, static_cast<UINTN>(previous));
    log_error_count++;
    return status;
}

void log_wait()
{
    if (log_error_count == 0)
        return;
    // Three messages stall for 7.5 seconds; nine are capped at four pauses, 10 seconds.
    uint32_t pauses = log_error_count < MAX_PAUSES ? log_error_count : MAX_PAUSES;
    BS->Stall(pauses * MICROSECONDS_PER_PAUSE);
    log_error_count = 0;
}

void efi_assert(const char* expression, const char* file, unsigned line, const char* function)
{
    if (assertion_in_progress)
        halt_with_message(u"korvane-boot: Nested assertion failure, halting.");
    // Set before logging, because formatting or printing the message may itself assert; the nested
    // call then halts with plain text and does not recurse.
    assertion_in_progress = true;
    log_error("korvane-boot: Assertion '%s' failed at %s:%u@%s, halting.", expression, file, line, function);
    halt_forever();
}

void halt_forever()
{
    for (;;)
        BS->Stall(60 * 1000 * 1000);
}

void halt_with_message(const char16_t* message)
{
    start_new_line();
    ST->ConOut->SetAttribute(ST->ConOut, LOG_ATTR_ERROR);
    ST->ConOut->OutputString(ST->ConOut, message);
    halt_forever();
}

// A value of our own until stack_guard_seed replaces it, so that a check never compares
// against zero.
extern "C" uintptr_t __security_cookie = 0x4b6f7276616e6521;

extern "C" void __security_check_cookie(uintptr_t cookie)
{
    // A mismatch means the frame was overwritten, so its return address cannot be relied on and
    // the function must not return.
    if (cookie != __security_cookie)
        halt_with_message(u"korvane-boot: Stack check failed, halting.");
}

#ifdef _WIN32
// The linker's symbol for the first byte of the loaded image.
extern "C" const uint8_t __ImageBase;
uintptr_t image_load_address()
{
    return reinterpret_cast<uintptr_t>(&__ImageBase);
}
#else
uintptr_t image_load_address()
{
    // The address of a variable in the image moves with the image, which is all the mixing needs.
    return reinterpret_cast<uintptr_t>(&__security_cookie);
}
#endif

// Not itself protected: it changes the guard that a protected frame would compare on
// return.
__attribute__((no_stack_protector)) void stack_guard_seed()
{
    EFI_RNG_PROTOCOL* rng = nullptr;
    if (BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&rng)) == EFI_SUCCESS && rng &&
        rng->GetRNG(rng, nullptr, sizeof(__security_cookie), reinterpret_cast<UINT8*>(&__security_cookie)) ==
            EFI_SUCCESS)
        return;
    // Reached when there is no RNG protocol or it reports an error.
    __security_cookie ^= image_load_address();
}
