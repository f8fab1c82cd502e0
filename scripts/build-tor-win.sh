#!/usr/bin/env bash
# Builds tor.exe for 64-bit Windows from Debian's own source packages (tor,
# openssl, libevent; zlib from libz-mingw-w64-dev) with the mingw-w64 posix
# toolchain, statically linked (no DLL beside it), and copies it into a folder:
#
#   scripts/build-tor-win.sh DEST_DIR     # e.g. build-win/share/quillmere-desktop/tor
#
# Only what Tor's client needs is built: OpenSSL's libraries (no apps, tests or
# docs), a static libevent, Tor without the relay and directory-authority
# modules, unit tests or manuals.
#
# The result is cached outside the checkout, keyed by the three source
# versions and this recipe's revision, so a machine that built it once only
# copies it: $QM_TOR_WIN_CACHE, else $XDG_CACHE_HOME/quillmere-tor-win, else
# ~/.cache/quillmere-tor-win. The source lines come from
# scripts/tor-win-sources.list, read through scripts/debian-source.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest=${1:?usage: build-tor-win.sh DEST_DIR}
recipe=2 # bump when the build steps below change
host=x86_64-w64-mingw32
jobs=$(nproc)
((jobs > 8)) && jobs=8

log() { echo "build-tor-win: $*" >&2; }

# shellcheck source=scripts/debian-source.sh
source "$root/scripts/debian-source.sh"
declare -A version
for package in tor openssl libevent; do
  version[$package]=$(source_version "$package")
  [[ -n ${version[$package]} ]] || { log "no source package $package in scripts/tor-win-sources.list"; exit 1; }
done
key="tor-${version[tor]}_openssl-${version[openssl]}_libevent-${version[libevent]}_r$recipe"
product=$cache/$key/tor.exe

install_product() {
  mkdir -p "$dest"
  cp -f "$product" "$dest/tor.exe"
  log "$dest/tor.exe ($key)"
}
if [[ -f $product ]]; then
  install_product
  exit 0
fi
# One build at a time per cache (several checkouts may share it, and the
# build's work folder is the cache's): one that waited finds the product.
mkdir -p "$cache"
exec 9>"$cache/tor-build.lock"
flock 9
if [[ -f $product ]]; then
  install_product
  exit 0
fi

log "building $key with $jobs jobs"
started=$SECONDS
work=$cache/work
rm -rf "$work"
mkdir -p "$work/src" "$work/prefix"
# The build's own output goes to a log, shown when a step fails.
trap 'log "failed; the end of $work/build.log:"; tail -n 40 "$work/build.log" >&2' ERR
# Debian's patches leave the autotools inputs newer than their outputs; the
# only one they change (libevent's Makefile.am, for its shared library) does
# not matter to a static build, so the shipped outputs count as current.
mark_generated_current() {
  find . \( -name Makefile.in -o -name configure -o -name aclocal.m4 -o -name '*.h.in' \) -exec touch {} +
}
(cd "$work/src" &&
  apt-get "${apt_options[@]}" source -qq --download-only "tor=${version[tor]}" "openssl=${version[openssl]}" "libevent=${version[libevent]}" >>"$work/build.log" &&
  for dsc in *.dsc; do dpkg-source -q -x "$dsc" >>"$work/build.log" 2>&1; done)
prefix=$work/prefix
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib \
  WINDRES=$host-windres STRIP=$host-strip

# OpenSSL: static libraries only. With a cross prefix OpenSSL prepends it to
# CC itself.
(cd "$work/src"/openssl-*/ &&
  CC=gcc-posix AR=ar RANLIB=ranlib RC=windres ./Configure mingw64 --cross-compile-prefix=$host- \
    --prefix="$prefix" --libdir=lib no-shared no-tests no-module \
    no-legacy no-engine no-dso >>"$work/build.log" &&
  make -s -j"$jobs" build_libs >>"$work/build.log" 2>&1 &&
  make -s install_dev >>"$work/build.log")
log "openssl done after $((SECONDS - started)) s"

(cd "$work/src"/libevent-*/ && mark_generated_current &&
  ./configure -q --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --disable-openssl --disable-samples --disable-libevent-regress --disable-debug-mode \
    --disable-dependency-tracking >>"$work/build.log" &&
  make -s -j"$jobs" >>"$work/build.log" 2>&1 && make -s install >>"$work/build.log")
log "libevent done after $((SECONDS - started)) s"

# zlib: the static library of libz-mingw-w64-dev (its import library is
# left out, so the link cannot pick the DLL).
mkdir -p "$prefix/zlib/lib" "$prefix/zlib/include"
cp /usr/$host/lib/libz.a "$prefix/zlib/lib/"
cp /usr/$host/include/zlib.h /usr/$host/include/zconf.h "$prefix/zlib/include/"

# A manifest for tor.exe: UTF-8 as its active code page, so that the paths
# it is given and prints (a user folder may hold any letter) are UTF-8 like
# the rest of its output, and the Windows versions it runs on.
cat >"$prefix/tor.manifest" <<'MANIFEST'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">
    <application>
      <supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>
      <supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>
    </application>
  </compatibility>
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>
    </windowsSettings>
  </application>
</assembly>
MANIFEST
printf '#include <winuser.h>\nCREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST "tor.manifest"\n' >"$prefix/tor-manifest.rc"
(cd "$prefix" && $host-windres tor-manifest.rc -O coff -o tor-manifest.o)

(cd "$work/src"/tor-*/ && mark_generated_current &&
  ./configure -q --host=$host --disable-tool-name-check \
    --enable-static-tor --with-openssl-dir="$prefix" --with-libevent-dir="$prefix" \
    --with-zlib-dir="$prefix/zlib" \
    --disable-module-relay --disable-module-dirauth --disable-unittests \
    --disable-asciidoc --disable-manpage --disable-html-manual \
    --disable-lzma --disable-zstd --disable-systemd --disable-seccomp --disable-libscrypt \
    --disable-dependency-tracking LDFLAGS="-static" LIBS="$prefix/tor-manifest.o" >>"$work/build.log" &&
  make -s -j"$jobs" src/app/tor.exe >>"$work/build.log" 2>&1)
tor_exe=$(echo "$work/src"/tor-*/src/app/tor.exe)
$host-strip "$tor_exe"
if $host-objdump -p "$tor_exe" | grep -i 'DLL Name' | grep -i -E 'winpthread|libgcc|libstdc|libssl|libcrypto|libevent|zlib'; then
  log "tor.exe still needs a MinGW or library DLL"
  exit 1
fi
mkdir -p "$cache/$key"
cp "$tor_exe" "$product.partial"
mv "$product.partial" "$product"
rm -rf "$work"
log "built in $((SECONDS - started)) s, $(stat -c %s "$product") bytes"
install_product
