#!/usr/bin/env bash
# Build-time check of an EFI application: a PE32+ EFI application for x86-64
# that imports nothing and runs no static constructors.
set -euo pipefail
objdump=$1 image=$2
fail() { echo "check-efi-image: $image: $*" >&2; exit 1; }

headers=$("$objdump" -p "$image") || fail "not a readable PE image"
grep -q 'Magic.*020b' <<<"$headers" || fail "not PE32+"
grep -qE 'Subsystem[[:space:]]+0000000a' <<<"$headers" || fail "not an EFI application"
"$objdump" -f "$image" | grep -q 'x86-64' || fail "not an x86-64 image"
if grep -qE '^[[:space:]]*DLL Name' <<<"$headers"; then fail "imports a DLL"; fi
sections=$("$objdump" -h "$image")
if grep -qE '\.CRT|\.tls|\.ctors|\.init_array' <<<"$sections"; then
    fail "carries static constructors or thread-local data"
fi
