/* Deliberately breaks the protected-mode rules: x87 arithmetic whose
 * operands are in memory, so no register name shows in the disassembly. */
    .text
    .globl rule_breaker
rule_breaker:
    flds (%rdi)
    fadds 4(%rdi)
    fstps (%rsi)
    ret
