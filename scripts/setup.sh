#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, and fetches
# the zstd library source that the boot image compiles freestanding.
# Idempotent: a second run installs nothing and downloads nothing.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/.deps"

packages=(
    clang lld llvm cmake ninja-build make python3
    libgtest-dev libgmock-dev libssl-dev zstd libzstd-dev libzydis-dev
    qemu-system-x86 qemu-utils ovmf ovmf-ia32 seabios
    swtpm swtpm-tools tpm2-tools
    mtools dosfstools gdisk sbsigntool efitools openssl
    device-tree-compiler binutils xz-utils ca-certificates debian-archive-keyring
)

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# zstd source: Debian's libzstd source package, through apt's own verified
# source mechanism with a private source list (the system's apt configuration
# stays untouched).
zstd_dir="$deps/zstd"
if [ ! -f "$zstd_dir/lib/zstd.h" ]; then
    work="$deps/apt"
    rm -rf "$work"
    mkdir -p "$work/sources" "$work/lists/partial" "$work/cache/archives/partial" "$work/download"
    uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    [ -n "$uri" ] || uri=http://deb.debian.org/debian
    cat > "$work/sources/korvane-src.sources" <<SRC
Types: deb-src
URIs: $uri
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources"
              -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
              -o APT::Sandbox::User=root)
    apt-get "${apt_opts[@]}" -q update
    (cd "$work/download" && apt-get "${apt_opts[@]}" -q source --download-only libzstd)
    orig=$(ls "$work"/download/libzstd_*.orig.tar.xz | head -n 1)
    rm -rf "$zstd_dir.tmp"
    mkdir -p "$zstd_dir.tmp"
    tar -xJf "$orig" -C "$zstd_dir.tmp" --strip-components=1 --wildcards '*/lib/*' '*/LICENSE' '*/COPYING'
    basename "$orig" > "$zstd_dir.tmp/SOURCE-PACKAGE"
    rm -rf "$zstd_dir"
    mv "$zstd_dir.tmp" "$zstd_dir"
    rm -rf "$work"
fi
echo "setup: ready (zstd source in $zstd_dir: $(cat "$zstd_dir/SOURCE-PACKAGE"))"
