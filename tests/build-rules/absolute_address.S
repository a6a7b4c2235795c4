/* Deliberately breaks the protected-mode rules: an absolute address stored
 * in initialised data. */
    .text
    .globl rule_breaker
rule_breaker:
    mov self(%rip), %rax
    ret

    .data
self:
    .quad rule_breaker
