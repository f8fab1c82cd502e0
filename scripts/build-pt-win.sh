#!/usr/bin/env bash
# Cross-builds the pluggable transports Tor starts for bridges,
# obfs4proxy.exe and snowflake-client.exe, for 64-bit Windows with Debian's
# Go 1.19 and copies them into a folder:
#
#   scripts/build-pt-win.sh DEST_DIR     # e.g. build-win/share/quillmere-desktop/tor
#
# Nothing is downloaded but obfs4proxy's source: Go runs in GOPATH mode
# (GO111MODULE=off, GOPROXY=off) over /usr/share/gocode, the Go libraries of
# Debian's golang-*-dev packages, and snowflake-client's source is the one
# golang-snowflake-dev installs there. CGO is off, so no C toolchain and no
# DLL beyond Windows' own is involved.
#
# A small GOPATH of this build's own comes first and fills what
# /usr/share/gocode lacks or names differently:
#   - gitlab.com/yawning/obfs4.git: obfs4proxy's upstream source, the
#     .orig tarball of Debian's source package (checked against its .dsc);
#   - gitlab.com/yawning/edwards25519-extra.git: the upstream import path of
#     Debian's edwards25519-extra, which Debian installs without ".git" (its
#     only patch to obfs4proxy renames that import; the link does the same);
#   - golang.org/x/sys/windows: golang-golang-x-sys-dev has no windows
#     package, so the copy Go itself vendors (golang-1.19-src,
#     src/cmd/vendor) serves; the rest of golang.org/x/sys is Debian's,
#     linked beside it, since x/sys/windows imports x/sys/internal and Go
#     resolves internal packages within one GOPATH entry only;
#   - git.torproject.org/pluggable-transports/snowflake.git/v2: Snowflake's
#     module path, which Debian installs without the /v2.
#
# The result is cached beside tor.exe's (scripts/build-tor-win.sh), keyed by
# obfs4proxy's source version, golang-snowflake-dev's and Go's versions, a
# digest of every installed golang-*-dev package's version and this recipe's
# revision.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest=${1:?usage: build-pt-win.sh DEST_DIR}
recipe=1 # bump when the build steps below change
go_version=1.19
goroot=/usr/lib/go-$go_version
jobs=$(nproc)
((jobs > 8)) && jobs=8
programs=(obfs4proxy.exe snowflake-client.exe)

log() { echo "build-pt-win: $*" >&2; }

[[ -x $goroot/bin/go ]] || { log "$goroot/bin/go is missing (install golang-$go_version-go)"; exit 1; }
installed_version() {
  local version
  version=$(dpkg-query -W -f='${db:Status-Abbrev}${Version}' "$1" 2>/dev/null | sed -n 's/^ii *//p')
  [[ -n $version ]] || { log "$1 is not installed"; return 1; }
  echo "$version"
}
snowflake_version=$(installed_version golang-snowflake-dev)
go_package_version=$(installed_version golang-$go_version-go)

# shellcheck source=scripts/debian-source.sh
source "$root/scripts/debian-source.sh"
obfs4_version=$(source_version obfs4proxy)
[[ -n $obfs4_version ]] || { log "no source package obfs4proxy in scripts/tor-win-sources.list"; exit 1; }
libraries=$(dpkg-query -W -f='${db:Status-Abbrev}${Package}=${Version}\n' 'golang-*-dev' 2>/dev/null |
  sed -n 's/^ii *//p' | sort | sha256sum | cut -c1-12)
key="pt-obfs4proxy-${obfs4_version}_snowflake-${snowflake_version}_go-${go_package_version}_libs-${libraries}_r$recipe"

install_products() {
  mkdir -p "$dest"
  for program in "${programs[@]}"; do
    cp -f "$cache/$key/$program" "$dest/$program"
  done
  log "$dest: ${programs[*]} ($key)"
}
cached() {
  local program
  for program in "${programs[@]}"; do
    [[ -f $cache/$key/$program ]] || return 1
  done
}
cached && { install_products; exit 0; }
# One build at a time per cache (several checkouts may share it); one that
# waited finds the products made.
exec 9>"$cache/pt-build.lock"
flock 9
cached && { install_products; exit 0; }

log "building $key with $jobs jobs"
started=$SECONDS
work=$cache/pt-work
rm -rf "$work"
mkdir -p "$work/src"
trap 'log "failed; the end of $work/build.log:"; tail -n 40 "$work/build.log" >&2' ERR
set -o errtrace # the trap also for the steps in functions

# obfs4proxy's upstream tarball, with the checksum its .dsc gives.
read -r orig_uri orig_name _ orig_hash < <(apt-get "${apt_options[@]}" source --print-uris -qq "obfs4proxy=$obfs4_version" |
  tr -d "'" | awk '$2 ~ /\.orig\.tar\./') || true
[[ -n ${orig_uri:-} ]] || { log "obfs4proxy $obfs4_version has no .orig tarball"; exit 1; }
/usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file "$orig_uri" "$work/src/$orig_name" "$orig_hash" >>"$work/build.log"
mkdir -p "$work/src/obfs4"
tar -xf "$work/src/$orig_name" -C "$work/src/obfs4" --strip-components=1

gopath=$work/gopath/src
system=/usr/share/gocode/src
mkdir -p "$gopath/gitlab.com/yawning" "$gopath/golang.org/x/sys" \
  "$gopath/git.torproject.org/pluggable-transports/snowflake.git"
ln -s "$work/src/obfs4" "$gopath/gitlab.com/yawning/obfs4.git"
ln -s "$system/gitlab.com/yawning/edwards25519-extra" "$gopath/gitlab.com/yawning/edwards25519-extra.git"
for entry in "$system/golang.org/x/sys"/*; do
  ln -s "$entry" "$gopath/golang.org/x/sys/"
done
[[ -e $gopath/golang.org/x/sys/windows ]] && { log "golang.org/x/sys now has a windows package: drop the vendored copy"; exit 1; }
ln -s "$goroot/src/cmd/vendor/golang.org/x/sys/windows" "$gopath/golang.org/x/sys/windows"
ln -s "$system/git.torproject.org/pluggable-transports/snowflake.git" \
  "$gopath/git.torproject.org/pluggable-transports/snowflake.git/v2"

# GOENV=off: a user's own go env file changes nothing here.
export PATH=$goroot/bin:$PATH GOROOT=$goroot GOOS=windows GOARCH=amd64 CGO_ENABLED=0 \
  GO111MODULE=off GOPROXY=off GOFLAGS= GOENV=off GOPATH=$work/gopath:/usr/share/gocode GOCACHE=$work/gocache
# -trimpath and an empty build id: the same inputs give the same bytes;
# -s -w: no symbol table or DWARF, as Debian's stripped programs.
build() {
  go build -p "$jobs" -trimpath -ldflags="-s -w -buildid=" -o "$work/$1" "$2" >>"$work/build.log" 2>&1
  log "$1 done after $((SECONDS - started)) s"
}
build obfs4proxy.exe gitlab.com/yawning/obfs4.git/obfs4proxy
build snowflake-client.exe git.torproject.org/pluggable-transports/snowflake.git/v2/client

mkdir -p "$cache/$key"
for program in "${programs[@]}"; do
  x86_64-w64-mingw32-objdump -f "$work/$program" | grep -q 'file format pei-x86-64' ||
    { log "$program is no 64-bit Windows program"; exit 1; }
  cp "$work/$program" "$cache/$key/$program.partial"
  mv "$cache/$key/$program.partial" "$cache/$key/$program"
done
rm -rf "$work"
log "built in $((SECONDS - started)) s: $(cd "$cache/$key" && stat -c '%n %s bytes' "${programs[@]}" | paste -sd, -)"
install_products
