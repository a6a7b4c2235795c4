/* Deliberately breaks the protected-mode rules: a leaf routine that keeps a
 * value below the stack pointer (the red zone), which an interrupt or
 * exception taken on the same stack overwrites. */
    .text
    .globl rule_breaker
rule_breaker:
    movq %rdi, -8(%rsp)
    movq -8(%rsp), %rax
    ret
