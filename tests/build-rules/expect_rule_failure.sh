#!/usr/bin/env bash
# Builds a target that breaks a code-generation rule and passes only when the
# build fails with the rule checker's message (not for any other reason) and
# leaves no refused image behind for anything to pick up.
set -uo pipefail
build_dir=$1 target=$2 expected=$3
out=$(cmake --build "$build_dir" --target "$target" 2>&1)
status=$?
if [ $status -eq 0 ]; then
    echo "build of $target succeeded, but it breaks a rule"
    exit 1
fi
if ! grep -qF -- "$expected" <<<"$out"; then
    echo "build of $target failed without the expected message: $expected"
    echo "$out" | tail -n 20
    exit 1
fi
left=$(find "$build_dir" -name "$target.elf" -o -name "$target.efi")
if [ -n "$left" ]; then
    echo "the refused image was left behind: $left"
    exit 1
fi
echo "rule checker refused $target: $(grep -F -- "$expected" <<<"$out" | head -n 1)"
