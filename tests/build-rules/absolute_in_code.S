/* Deliberately breaks the protected-mode rules: an absolute address in code. */
    .text
    .globl rule_breaker
rule_breaker:
    movabs $rule_breaker, %rax
    ret
