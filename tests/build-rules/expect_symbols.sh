#!/usr/bin/env bash
# Passes when the linked image defines every named symbol (demangled names),
# so the code-generation check of the image covers the code behind them.
set -uo pipefail
readelf=$1 elf=$2
shift 2
# Columns: Num: Value Size Type Bind Vis Ndx Name; the name may hold spaces.
defined=$("$readelf" --symbols --wide --demangle "$elf" |
    awk 'NF >= 8 && $7 != "UND" { for (i = 0; i < 7; i++) sub(/^ *[^ ]+ +/, ""); print }')
missing=0
for want in "$@"; do
    if ! grep -qxF -- "$want" <<<"$defined"; then
        echo "$elf does not define $want"
        missing=1
    fi
done
[ $missing -eq 0 ] && echo "$elf defines: $*"
exit $missing
