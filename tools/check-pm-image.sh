#!/usr/bin/env bash
# Build-time check of the kernel image's protected-mode part, linked as a PIE:
# it runs wherever it is placed and the image has no relocation table, so any
# dynamic relocation (an absolute address, a pointer table in initialised
# data, a GOT entry) is a bug. It also runs before the kernel proper enables
# vector state, so no SSE/AVX/MMX/x87 register may appear in its code.
# Sections whose name ends in "32" hold 32-bit code and are disassembled as such.
set -euo pipefail
readelf=$1 objdump=$2 elf=$3
fail() { echo "check-pm-image: $elf: $*" >&2; exit 1; }

relocs=$("$readelf" --relocs --wide "$elf" | grep -E '^[0-9a-f]{8,} ' || true)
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
exec_sections=$("$readelf" --sections --wide "$elf" | awk '$0 ~ /\] \./ { for (i = 1; i <= NF; i++) if ($i ~ /^\./) { name = $i; break } if ($0 ~ / AX /) print name }')
for s in $exec_sections; do
    mode=()
    case "$s" in *32) mode=(--triple=i386-unknown-linux-gnu) ;; esac
    hits=$("$objdump" -d --no-show-raw-insn "${mode[@]}" -j "$s" "$elf" | grep -E "$vector" || true)
    if [ -n "$hits" ]; then
        fail "vector or x87 register use in $s:
$(head -n 10 <<<"$hits")"
    fi
done
