#!/bin/sh
# Installs Quenmark for this user from the folder this script came in (the unpacked
# download); no root needed:
#   ./install.sh [FOLDER]
# The program goes into FOLDER, by default ${XDG_DATA_HOME:-~/.local/share}/quenmark; the
# desktop entry into …/applications and the icons into …/icons/hicolor/SIZE/apps, under
# ${XDG_DATA_HOME:-~/.local/share} whatever FOLDER is, since that is where desktops look.
#
# Each install lays out its files in a folder of their own, FOLDER/quenmark-VERSION.XXXXXX,
# and then points FOLDER/current at it in one rename: the install is whole at every moment,
# the old version's or the new one's, whatever stops this script. FOLDER/quenmark (what the
# desktop entry starts) and FOLDER/uninstall.sh lead through current. A version folder that a
# running launcher or server still uses (its program or its working folder is there) is kept,
# so a running copy goes on with its own files; the next install or the uninstall removes it.
# What the install made is listed in FOLDER/installed-files, for uninstall.sh. The data folder
# (${XDG_DATA_HOME:-~/.local/share}/Quenmark) is never touched.
set -eu
fail() { echo "install.sh: $*" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd -P)
for f in VERSION quenmark runtime/node app/src/velthorn-server.mjs quenmark.desktop \
  uninstall.sh icons/hicolor; do
  [ -e "$here/$f" ] || fail "$here/$f is missing: unpack the whole download and run install.sh from it"
done
version=$(cat "$here/VERSION")

# Folders from HOME, else from the password database, as the launcher finds them.
home=${HOME:-}
case "$home" in /*) ;; *) home=$(getent passwd "$(id -u)" | cut -d: -f6) ;; esac
case "$home" in /*) ;; *) fail "no home folder: HOME is not an absolute folder and the password database names none" ;; esac
data_home=${XDG_DATA_HOME:-}
case "$data_home" in /*) ;; *) data_home=$home/.local/share ;; esac
target=${1:-$data_home/quenmark}
case "$target" in /*) ;; *) target=$(pwd -P)/$target ;; esac
target=${target%/}
# nameable PATH: the app can run from under PATH and a desktop entry can name it there. Not
# with a line break or another control character; nor with a %: Exec writes it %%, which
# GLib's desktops do not undo before they look for the program; nor with a \: the runtime
# refuses to load the server's module from such a path.
nameable() {
  [ "$(printf '%s' "$1" | LC_ALL=C tr -d '\001-\037\177')" = "$1" ] ||
    fail "the folder name holds a control character: choose another folder"
  case "$1" in
    *%*) fail "the folder name holds a %, which a desktop entry cannot name: choose another folder" ;;
    *\\*) fail "the folder name holds a \\, from which the runtime cannot load the app: choose another folder" ;;
  esac
}
nameable "$target"
nameable "$data_home"
mkdir -p "$target"
target=$(cd "$target" && pwd -P)
nameable "$target"
for f in current quenmark uninstall.sh; do
  if [ -e "$target/$f" ] && [ ! -L "$target/$f" ]; then
    fail "$target/$f was not made by install.sh: choose another folder, or move it away"
  fi
done

apps=$data_home/applications
hicolor=$data_home/icons/hicolor
manifest=$target/installed-files
new=
trap '[ -z "$new" ] || rm -rf "$new"; rm -f "$target/.current.new" "$target/.quenmark.new" \
  "$target/.uninstall.sh.new" "$manifest.new" "$manifest.old" "$apps/.quenmark.desktop.new"' EXIT

# record PATH...: the manifest, as before plus PATH, written whole before it replaces the old.
record() {
  { [ ! -f "$manifest" ] || cat "$manifest"; printf '%s\n' "$@"; } | LC_ALL=C sort -u > "$manifest.new"
  mv -f "$manifest.new" "$manifest"
}

# The new version, laid out beside the old one.
new=$(mktemp -d "$target/quenmark-$version.XXXXXX")
chmod "$(umask -S)" "$new"
record "$new" "$target/current" "$target/quenmark" "$target/uninstall.sh" "$manifest"
cp -R "$here/VERSION" "$here/quenmark" "$here/runtime" "$here/app" "$here/uninstall.sh" "$new/"

# One rename makes it the install.
ln -s "$(basename "$new")" "$target/.current.new"
mv -T "$target/.current.new" "$target/current"
installed=$new
new=
for f in quenmark uninstall.sh; do
  if [ ! -L "$target/$f" ]; then
    ln -s "current/$f" "$target/.$f.new"
    mv -T "$target/.$f.new" "$target/$f"
  fi
done

# The desktop entry starts the install's quenmark by its absolute path. In Exec the path is
# quoted: inside the quotes ", `, $ and \ take a backslash, and the entry's own escaping then
# doubles every backslash.
exec_path=$(printf '%s' "$target/quenmark" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g')
mkdir -p "$apps"
record "$apps/quenmark.desktop"
QUENMARK_EXEC="\"$exec_path\"" awk '/^Exec=/ { print "Exec=" ENVIRON["QUENMARK_EXEC"]; next } { print }' \
  "$here/quenmark.desktop" > "$apps/.quenmark.desktop.new"
mv -f "$apps/.quenmark.desktop.new" "$apps/quenmark.desktop"

for icon in "$here"/icons/hicolor/*/apps/quenmark.png; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  mkdir -p "$hicolor/$size/apps"
  record "$hicolor/$size/apps/quenmark.png"
  cp "$icon" "$hicolor/$size/apps/.quenmark.png.new"
  mv -f "$hicolor/$size/apps/.quenmark.png.new" "$hicolor/$size/apps/quenmark.png"
done

# Menus and icon loaders see the new files at once where their tools are here.
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" || true
fi
if command -v gtk-update-icon-cache >/dev/null 2>&1; then
  gtk-update-icon-cache -q -t -f "$hicolor" || true
else
  touch "$hicolor"
fi

# in_use FOLDER: a process runs from FOLDER (its program or its working folder is in it).
in_use() {
  for p in /proc/[0-9]*; do
    for link in exe cwd; do
      t=$(readlink "$p/$link" 2>/dev/null) || continue
      case "$t" in "$1" | "$1"/* | "$1 (deleted)") return 0 ;; esac
    done
  done
  return 1
}
# Earlier versions go, but those a running copy still uses.
QUENMARK_TARGET=$target awk 'index($0, ENVIRON["QUENMARK_TARGET"] "/quenmark-") == 1 &&
  index(substr($0, length(ENVIRON["QUENMARK_TARGET"]) + 2), "/") == 0' "$manifest" > "$manifest.old"
while IFS= read -r old; do
  [ "$old" != "$installed" ] || continue
  if [ -d "$old" ] && in_use "$old"; then
    echo "install.sh: kept $old: a running Quenmark uses it; the next install removes it"
    continue
  fi
  rm -rf "$old"
  grep -vxF "$old" "$manifest" > "$manifest.new" || true
  mv -f "$manifest.new" "$manifest"
done < "$manifest.old"
rm -f "$manifest.old"

echo "Quenmark $version is installed in $target."
echo "Start it from the applications menu, or with $target/quenmark; remove it with $target/uninstall.sh."
