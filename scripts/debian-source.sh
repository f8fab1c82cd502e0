# Debian's source packages for the Windows builds (scripts/build-tor-win.sh,
# scripts/build-pt-win.sh), sourced by them: $cache, apt options of their
# own over scripts/tor-win-sources.list (their own lists folder in the cache;
# the machine's apt configuration is not changed), and
#
#   source_version PACKAGE   the newest version of PACKAGE's source whose
#                            files the archive serves
#
# Expects $root (the checkout) and a log function.

cache=${QM_TOR_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmere-tor-win}

mkdir -p "$cache/apt/lists/partial" "$cache/apt/parts" "$cache/dsc"
apt_options=(
  -o Dir::Etc::SourceList="$root/scripts/tor-win-sources.list"
  -o Dir::Etc::SourceParts="$cache/apt/parts"
  -o Dir::State::Lists="$cache/apt/lists"
  -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
  -o APT::Sandbox::User=root
)
# Fresh lists once a day; an offline machine keeps using the ones it has.
if [[ -z $(find "$cache/apt/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 -print -quit) ]]; then
  apt-get "${apt_options[@]}" update -qq || log "could not refresh the source lists, using the old ones"
fi

# An index can name a version a mirror no longer has, so a version counts
# once its .dsc was fetched. The .dsc is kept in the cache, so a later run
# decides without the network.
source_version() {
  local package=$1 candidate uri
  local -a versions
  mapfile -t versions < <(apt-cache "${apt_options[@]}" showsrc "$package" |
    awk -v p="$package" '/^Package: /{name=$2} /^Version: /{if (name == p) print $2}' |
    sort -u | sort -r -V)
  for candidate in "${versions[@]}"; do
    [[ -f $cache/dsc/${package}_$candidate.dsc ]] && { echo "$candidate"; return; }
    uri=$(apt-get "${apt_options[@]}" source --print-uris -qq "$package=$candidate" |
      sed -n "s/^'\([^']*\.dsc\)' .*/\1/p" | head -n1)
    if [[ -n $uri ]] && /usr/lib/apt/apt-helper download-file "$uri" "$cache/dsc/${package}_$candidate.dsc" >/dev/null 2>&1; then
      echo "$candidate"
      return
    fi
    log "$package $candidate is not served, trying an older one"
  done
}
