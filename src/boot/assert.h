#pragma once
// Programming invariants of the stub and the overflow-checked arithmetic they guard. The
// lowest header of src/boot: it includes none of the others, so every module may use it.

// Logs "korvane-boot: Assertion '<expression>' failed at <file>:<line>@<function>,
// halting." and halts; a second failure while the first is reported halts at once.
[[noreturn]] void efi_assert(const char* expression, const char* file, unsigned line, const char* function);

// The expression is always evaluated; its text is the message.
#define ASSERT(expr)                                                   \
    do {                                                               \
        if (!(expr))                                                   \
            efi_assert(#expr, __FILE_NAME__, __LINE__, __func__);      \
    } while (false)
#define ASSERT_NOT_REACHED() efi_assert("Code should not be reached", __FILE_NAME__, __LINE__, __func__)

// Overflow-checked arithmetic for the invariants above; each is true on success.
#define INC_SAFE(a, b) (!__builtin_add_overflow(*(a), (b), (a)))
#define ADD_SAFE(ret, a, b) (!__builtin_add_overflow((a), (b), (ret)))
#define MUL_ASSIGN_SAFE(a, b) (!__builtin_mul_overflow(*(a), (b), (a)))
#define MUL_SAFE(ret, a, b) (!__builtin_mul_overflow((a), (b), (ret)))
#define ISPOWEROF2(x) ((x) != 0 && (((x) & ((x) - 1)) == 0))
#define IN_SET(x, a, b) ((x) == (a) || (x) == (b))
