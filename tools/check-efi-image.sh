#!/usr/bin/env bash
# Build-time check of an EFI application: a PE32+ EFI application for x86-64
# (or, with kind ia32, a PE32 one for i386) that imports nothing and runs no
# static constructors.
set -euo pipefail
objdump=$1 image=$2 kind=${3:-x86-64}
fail() { echo "check-efi-image: $image: $*" >&2; exit 1; }

case "$kind" in
    x86-64) magic=020b format=PE32+ arch=x86-64 ;;
    ia32) magic=010b format=PE32 arch=i386 ;;
    *) fail "unknown kind $kind" ;;
esac
headers=$("$objdump" -p "$image") || fail "not a readable PE image"
grep -q "Magic.*$magic" <<<"$headers" || fail "not $format"
grep -qE 'Subsystem[[:space:]]+0000000a' <<<"$headers" || fail "not an EFI application"
"$objdump" -f "$image" | grep -q "$arch" || fail "not an $arch image"
if grep -qE '^[[:space:]]*DLL Name' <<<"$headers"; then fail "imports a DLL"; fi
sections=$("$objdump" -h "$image")
if grep -qE '\.CRT|\.tls|\.ctors|\.init_array' <<<"$sections"; then
    fail "carries static constructors or thread-local data"
fi
