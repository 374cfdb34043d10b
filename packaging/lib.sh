# What the release scripts share (sourced, not run).

# source_date_epoch SOURCE_DIR: exports SOURCE_DATE_EPOCH, the one time every file of a
# download carries. When unset, the time of the source's last commit; without git 1980-01-01
# UTC, the earliest time a zip can hold.
source_date_epoch() {
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    if [ -e "$1/.git" ]; then
      SOURCE_DATE_EPOCH=$(git -C "$1" log -1 --format=%ct)
    else
      SOURCE_DATE_EPOCH=315532800
    fi
  fi
  export SOURCE_DATE_EPOCH
}

# normalise FOLDER: modes and times from the sources, not from this checkout's umask or this
# build's clock (archives record both, the installer the times).
normalise() {
  chmod -R u=rwX,go=rX "$1"
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# package_of PROGRAM: " (Debian PACKAGE VERSION)" for the package the program's file came
# from, where dpkg knows it.
package_of() {
  local path package
  path=$(command -v "$1") || return 0
  command -v dpkg-query >/dev/null || return 0
  package=$(dpkg-query -S "$(readlink -f "$path")" 2>/dev/null | sed -n '1s/:.*//p')
  [ -z "$package" ] || echo " (Debian $package $(dpkg-query -W -f='${Version}' "$package" 2>/dev/null))"
}

# tool_version PROGRAM ARG: the first line the program gives for ARG, and its package.
tool_version() {
  command -v "$1" >/dev/null || { echo "$1 not found"; return 0; }
  echo "$("$1" "$2" 2>&1 | sed -n 1p)$(package_of "$1")"
}

# library_version PACKAGE: the Debian package's version, for libraries linked into a program.
library_version() {
  command -v dpkg-query >/dev/null || { echo unknown; return 0; }
  dpkg-query -W -f='Debian ${Package} ${Version}' "$1" 2>/dev/null || echo "$1 not installed"
}

# build_header SOURCE_DIR TITLE: BUILDINFO's first lines: what is built, from which commit,
# with which time.
build_header() {
  local commit=unknown
  if [ -e "$1/.git" ]; then
    commit=$(git -C "$1" rev-parse HEAD)
    if [ -n "$(git -C "$1" status --porcelain --untracked-files=no)" ]; then
      commit="$commit with uncommitted changes"
    fi
  fi
  echo "$2"
  echo "commit: $commit"
  echo "SOURCE_DATE_EPOCH: $SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ))"
}

# runtime_line NODE: the runtime's name, its version (the VERSION file that scripts/fetch-node
# leaves beside it) and its SHA-256.
runtime_line() {
  local version=unknown
  [ ! -f "$(dirname "$1")/VERSION" ] || version=$(cat "$(dirname "$1")/VERSION")
  echo "runtime: $(basename "$1") $version, sha256 $(sha256sum < "$1" | cut -d' ' -f1)"
}
