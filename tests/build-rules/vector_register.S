/* Deliberately breaks the protected-mode rules: SSE register use. */
    .text
    .globl rule_breaker
rule_breaker:
    pxor %xmm0, %xmm0
    ret
