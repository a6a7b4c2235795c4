#!/usr/bin/env bash
# Build-time check of the kernel image's protected-mode part, linked as a PIE
# with its relocations kept (--emit-relocs): it runs wherever it is placed and
# the image has no relocation table, so any dynamic relocation (an absolute
# address, a pointer table in initialised data, a GOT entry) is a bug. It
# also runs before the kernel proper enables vector state, so no SSE/AVX/MMX/
# x87 register may appear in its code, nor an x87 or vector-state instruction
# whose operands are all in memory (only the FPU probe's FNINIT, FNSTSW and
# FNSTCW are needed). Its interrupt and exception handlers run on the stack of
# the code they interrupt, so nothing may be kept below the stack pointer (no
# red zone).
# Sections whose name ends in "32" hold 32-bit code and are disassembled as such.
#
# Early code (kernel-image/decompressor/early.h: the sections .head.text32,
# .head.text, .text.early32 and .text.early) runs before the relocated entry
# clears the zero-initialised data, in the image as loaded. It may reference
# only early code, initialised and read-only data and the payload, and of the
# zero-initialised data and the code behind it only the boundaries the
# entries compute with (the boot stack, the page-table area, the relocated
# entry, and the GHCB page, whose address the 64-bit entry's VMPL test hands
# to RMPADJUST without reading or writing the page); anything else is a
# variable that would be lost in the move or code that could write one.
set -euo pipefail
readelf=$1 objdump=$2 elf=$3
fail() { echo "check-pm-image: $elf: $*" >&2; exit 1; }

# Dynamic relocations are those of the allocated relocation sections; the
# others are the link's own, kept for the early-code check below.
dynamic=$("$readelf" --sections --wide "$elf" | sed -n 's/^ *\[ *[0-9][0-9]*\] //p' |
    awk '$2 ~ /^RELR?A?$/ && $7 ~ /A/ { print $1 }')
relocs=$("$readelf" --relocs --wide "$elf" | awk -v dynamic=" $(echo $dynamic) " '
    /^Relocation section/ { s = $3; gsub(/\047/, "", s); keep = index(dynamic, " " s " ") > 0; next }
    keep && $1 ~ /^[0-9a-f]+$/ && length($1) >= 8')
if [ -n "$relocs" ]; then
    fail "dynamic relocations found (absolute addresses or pointer tables):
$(head -n 10 <<<"$relocs")"
fi
tables=$("$readelf" --sections --wide "$elf" | grep -E '\.(init_array|fini_array|ctors|dtors|got|got\.plt|plt)[[:space:]]' || true)
if [ -n "$tables" ]; then
    fail "static constructors or indirection tables present:
$tables"
fi

vector='%([xyz]mm[0-9]+|mm[0-7]|st(\([0-7]\))?)\b'
mnemonic='^[[:space:]]*[0-9a-f]+:[[:space:]]+'
state_insn="$mnemonic(f[a-z0-9]*|[v]?(ld|st)mxcsr|xsave[a-z0-9]*|xrstor[a-z0-9]*|emms)([[:space:]]|$)"
probe_insn="$mnemonic(fninit|fnstsw|fnstcw)([[:space:]]|$)"
# A memory operand at a negative distance from the stack pointer alone (an
# index may bring it back up; LEA only computes an address).
below_stack="$mnemonic[a-z0-9]+[[:space:]].*-(0x[0-9a-f]+|[0-9]+)\(%[re]sp\)"
exec_sections=$("$readelf" --sections --wide "$elf" | awk '$0 ~ /\] \./ { for (i = 1; i <= NF; i++) if ($i ~ /^\./) { name = $i; break } if ($0 ~ / AX /) print name }')
for s in $exec_sections; do
    mode=()
    case "$s" in *32) mode=(--triple=i386-unknown-linux-gnu) ;; esac
    code=$("$objdump" -d --no-show-raw-insn "${mode[@]}" -j "$s" "$elf")
    hits=$(grep -E "$vector" <<<"$code" || true)
    if [ -n "$hits" ]; then
        fail "vector or x87 register use in $s:
$(head -n 10 <<<"$hits")"
    fi
    hits=$(grep -E "$state_insn" <<<"$code" | grep -vE "$probe_insn" || true)
    if [ -n "$hits" ]; then
        fail "x87 or vector-state instruction in $s:
$(head -n 10 <<<"$hits")"
    fi
    hits=$(grep -E "$below_stack" <<<"$code" | grep -vE "${mnemonic}lea" || true)
    if [ -n "$hits" ]; then
        fail "memory below the stack pointer (red zone) used in $s:
$(head -n 10 <<<"$hits")"
    fi
done

early='^\.(head\.text32|head\.text|text\.early32|text\.early)$'
early_targets='^\.(head\.text32|head\.text|text\.early32|text\.early|data|rodata|payload)$'
boundaries=' __bss_start __bss_end boot_stack_top page_table_area spare_top_table _end relocated_entry ghcb_page '
# Section index to name, then each symbol's section (ABS and UND kept as such).
declare -A section_of_index=([ABS]=ABS [UND]=UND)
while read -r index name; do
    section_of_index[$index]=$name
done < <("$readelf" --sections --wide "$elf" | sed -n 's/^ *\[ *\([0-9][0-9]*\)\] \([^ ]*\).*/\1 \2/p')
declare -A sections_of_symbol
while read -r ndx name; do
    sections_of_symbol[$name]+="${section_of_index[$ndx]:-?} "
done < <("$readelf" --symbols --wide "$elf" | awk '/^Symbol table .\.symtab/ { s = 1; next } /^Symbol table/ { s = 0 } s && $1 ~ /^[0-9]+:$/ && NF >= 8 { print $7, $8 }')
bad=
while read -r section symbol; do
    [[ $section =~ $early ]] || continue
    [[ $boundaries == *" $symbol "* ]] && continue
    # A relocation against a section symbol names the section itself.
    targets=${sections_of_symbol[$symbol]:-$symbol}
    for target in $targets; do
        if [[ $target != ABS && ! $target =~ $early_targets ]]; then
            bad+="$section references $symbol in $target
"
        fi
    done
done < <("$readelf" --relocs --wide "$elf" | awk '
    /^Relocation section/ { s = $3; gsub(/\047/, "", s); sub(/^\.rela?/, "", s); next }
    $1 ~ /^[0-9a-f]+$/ && NF >= 5 { print s, $5 }')
if [ -n "$bad" ]; then
    fail "early code references what the move leaves behind (zero-initialised data or later code):
$(sort -u <<<"$bad" | head -n 20)"
fi
