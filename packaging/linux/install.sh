#!/bin/sh
# Installs Quenmark for this user from the folder this script came in (the unpacked
# download); no root needed:
#   ./install.sh [FOLDER]        ./install.sh -- FOLDER (a name that starts with -)
# The program goes into FOLDER, by default ${XDG_DATA_HOME:-~/.local/share}/quenmark; the
# desktop entry into …/applications and the icons into …/icons/hicolor/SIZE/apps, under
# ${XDG_DATA_HOME:-~/.local/share} whatever FOLDER is, since that is where desktops look.
#
# FOLDER must be the user's own and writable by no one else, and so must the folder the install
# makes it in; every folder above it must belong to the user or root and be writable by no one
# else, or be sticky (as /tmp is). Otherwise someone else could put a program of theirs where
# the desktop entry looks. A folder that fails this is refused before anything is made.
#
# One install or uninstall at a time works on FOLDER: each holds an flock on FOLDER/.install.lock.
# Each install lays out its files in a folder of their own, FOLDER/quenmark-VERSION.XXXXXX,
# and then points FOLDER/current at it in one rename: the install is whole at every moment,
# the old version's or the new one's, whatever stops this script. FOLDER/quenmark (what the
# desktop entry starts) and FOLDER/uninstall.sh lead through current. Running launchers and
# servers of this install are asked to stop before current moves: through `quenmark --stop` of
# the installed version when its FEATURES file says it has that (the stop the menu's "Stop
# Quenmark" runs; it waits up to 30 s), and with SIGTERM (a launcher then ends its server) for
# whatever still runs from the install, or when the installed version is older or its launcher
# is missing; that is waited for up to 10 s. When one is still running then, nothing changes.
# A copy that another user runs (root, through sudo) is neither seen nor stopped; the folder
# it runs from is kept.
# A version folder that some process still uses (its program or its working folder is there)
# is kept; the next install or the uninstall removes it. What the install made is listed in
# FOLDER/installed-files, for uninstall.sh; folders it made end with a /. The data folder
# (${XDG_DATA_HOME:-~/.local/share}/Quenmark) is never touched.
set -eu
usage() {
  cat <<'EOF'
Usage: install.sh [FOLDER]
       install.sh -- FOLDER    (for a folder name that starts with -)
Installs Quenmark for this user into FOLDER, by default
${XDG_DATA_HOME:-~/.local/share}/quenmark, with its entry in the applications menu.
Installing again upgrades that install; FOLDER/uninstall.sh removes it.
  -h, --help    show this and make nothing
EOF
}
fail() { echo "install.sh: $*" >&2; exit 1; }
refuse() { { echo "install.sh: $*"; usage; } >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    -*) refuse "unknown option $1" ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || refuse "one folder at most"
[ $# = 0 ] || [ -n "$1" ] || refuse "the folder name is empty"

here=$(cd "$(dirname "$0")" && pwd -P)
for f in VERSION quenmark runtime/node app/src/velthorn-server.mjs quenmark.desktop \
  uninstall.sh icons/hicolor; do
  [ -e "$here/$f" ] || fail "$here/$f is missing: unpack the whole download and run install.sh from it"
done
version=$(cat "$here/VERSION")
# Without flock two runs at once could leave current naming a folder the other removed.
command -v flock >/dev/null 2>&1 ||
  fail "flock is missing (it comes with util-linux): install it and run install.sh again"

# Folders from HOME, else from the password database, as the launcher finds them.
uid=$(id -u)
home=${HOME:-}
case "$home" in /*) ;; *) home=$(getent passwd "$uid" | cut -d: -f6) ;; esac
case "$home" in /*) ;; *) fail "no home folder: HOME is not an absolute folder and the password database names none" ;; esac
data_home=${XDG_DATA_HOME:-}
case "$data_home" in /*) ;; *) data_home=$home/.local/share ;; esac
target=${1:-$data_home/quenmark}
case "$target" in /*) ;; *) target=$(pwd -P)/$target ;; esac
while [ "${target%/}" != "$target" ]; do target=${target%/}; done
[ -n "$target" ] || fail "/ cannot be the install folder: choose a folder of its own"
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

# Nothing the install makes may be written by anyone else, whatever the umask.
umask go-w
# private FOLDER: a folder of this user's that no one else may write to, the rule the launcher
# applies to its runtime folder.
private() { [ -n "$(find "$1" -prune -type d -user "$uid" ! -perm -0020 ! -perm -0002 -print)" ]; }
# steady FOLDER: no one but this user and root can move what is in it: it is theirs and only
# they may write to it, or it is sticky.
steady() {
  [ -n "$(find "$1" -prune -type d \( -user "$uid" -o -user 0 \) \
    \( -perm -1000 -o \( ! -perm -0020 ! -perm -0002 \) \) -print)" ]
}
# faults FOLDER: why FOLDER is not private.
faults() {
  if [ -z "$(find "$1" -prune -user "$uid" -print)" ]; then
    printf 'belongs to another user'
    [ -n "$(find "$1" -prune ! -perm -0020 ! -perm -0002 -print)" ] || printf ' and may be written by others'
  else
    printf 'may be written by its group or by others (chmod go-w removes that)'
  fi
}
# The install folder, or the existing folder the install makes it in, must be private; every
# folder above must be steady, else someone could move it away and put one of theirs there.
base=$target
while [ ! -e "$base" ] && [ ! -L "$base" ]; do base=$(dirname "$base"); done
[ -d "$base" ] || fail "$base is not a folder: choose another folder"
rest=${target#"$base"}
case "$rest/" in */./* | */../*) fail "name the folder without . or .. after its first missing part" ;; esac
base=$(cd "$base" && pwd -P)
if [ -z "$rest" ]; then
  private "$base" || fail "$base $(faults "$base"): install into a folder of your own that only you may write to"
else
  private "$base" ||
    fail "the install would make its folder in $base, which $(faults "$base"): choose a folder of your own that only you may write to"
fi
above=$base
while [ "$above" != / ]; do
  above=$(dirname "$above")
  steady "$above" ||
    if [ -z "$(find "$above" -prune \( -user "$uid" -o -user 0 \) -print)" ]; then
      fail "$above, above the install folder, belongs to another user, who could put a folder of theirs in the place of yours: choose another folder"
    else
      fail "$above, above the install folder, may be written by others and is not sticky: they could put a folder of theirs in the place of yours; choose another folder"
    fi
done

apps=$data_home/applications
hicolor=$data_home/icons/hicolor
# The temporary names of this run, and what a run that fails undoes.
tmp=.$$
manifest=$target/installed-files
list_tmp=$target/.installed-files$tmp
new= installed= locked= fresh= made=
cleanup() {
  if [ -n "$locked" ]; then
    rm -f "$target/.current$tmp" "$target/.quenmark$tmp" "$target/.uninstall.sh$tmp" \
      "$list_tmp" "$target/.installed-files.old$tmp"
    [ -z "$new" ] || rm -rf "$new"
    if [ -n "$fresh" ] && [ -z "$installed" ]; then
      # A first install that failed leaves nothing.
      rm -f "$manifest" "$target/.install.lock"
      printf '%s' "$made" | LC_ALL=C sort -ru | while IFS= read -r d; do rmdir "$d" 2>/dev/null || true; done
    elif [ -n "$new" ] && [ -f "$manifest" ]; then
      grep -vxF "$new" "$manifest" > "$list_tmp" || true
      mv -f "$list_tmp" "$manifest"
    fi
    rm -f "$target/.install.lock"
  fi
  rm -f "$apps/.quenmark.desktop$tmp"
  for f in "$hicolor"/*/apps/.quenmark.png"$tmp"; do rm -f "$f"; done
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# missing FOLDER: the folders mkdir -p FOLDER makes, deepest first, each with a / after it.
missing() {
  m=$1
  while [ ! -e "$m" ] && [ ! -L "$m" ]; do printf '%s/\n' "$m"; m=$(dirname "$m"); done
}
mkdir -p "$target"
target=$(cd "$target" && pwd -P)
nameable "$target"
# The folders made for it, deepest first, each with a / after it.
made= m=$target
while [ "$m" != "$base" ] && [ "$m" != / ]; do
  made="$made$m/
"
  m=$(dirname "$m")
done
manifest=$target/installed-files
list_tmp=$target/.installed-files$tmp

# The lock. A run that ends removes the file, so the lock it held may be on a removed file:
# then take the lock again, on the file that is there now.
said= tries=0
while :; do
  tries=$((tries + 1))
  [ "$tries" -le 20 ] || fail "cannot hold the lock $target/.install.lock"
  # An uninstall that held the lock may have removed the folder meanwhile.
  again=$(missing "$target")
  [ -z "$again" ] || made="$made$again
"
  mkdir -p "$target"
  command exec 9>>"$target/.install.lock" || fail "cannot open $target/.install.lock"
  if ! flock -n 9; then
    [ -n "$said" ] || echo "install.sh: waiting for another install.sh or uninstall.sh in $target to end"
    said=1
    flock -w 120 9 ||
      fail "another install.sh or uninstall.sh has been at work in $target for 2 minutes; nothing was changed"
  fi
  [ "$(ls -diL "/proc/$$/fd/9" | awk '{ print $1 }')" != \
    "$(ls -di "$target/.install.lock" 2>/dev/null | awk '{ print $1 }')" ] || break
done
locked=1
[ -f "$manifest" ] || fresh=1
private "$target" || fail "$target $(faults "$target"): install into a folder of your own that only you may write to"
for f in current quenmark uninstall.sh; do
  if [ -e "$target/$f" ] && [ ! -L "$target/$f" ]; then
    fail "$target/$f was not made by install.sh: choose another folder, or move it away"
  fi
done

# record LINE...: the manifest, as before plus each LINE, written whole before it replaces
# the old; record_made FOLDER: records the folders that mkdir -p FOLDER makes.
record() {
  { [ ! -f "$manifest" ] || cat "$manifest"; printf '%s\n' "$@"; } | LC_ALL=C sort -u > "$list_tmp"
  mv -f "$list_tmp" "$manifest"
}
record_made() {
  m=$(missing "$1")
  [ -z "$m" ] || record "$m"
}
# version_folders: the manifest's version folders: FOLDER/quenmark-VERSION.XXXXXX, directly in
# the install folder, real folders. Nothing else in the manifest is ever removed as a folder.
version_folders() {
  [ -f "$manifest" ] || return 0
  while IFS= read -r line; do
    name=${line#"$target"/}
    [ "$target/$name" = "$line" ] || continue
    case "$name" in
      */*) continue ;;
      quenmark-?*.[0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z][0-9A-Za-z]) ;;
      *) continue ;;
    esac
    if [ -d "$line" ] && [ ! -L "$line" ]; then printf '%s\n' "$line"; fi
  done < "$manifest"
}
# running: this user's processes whose program is in one of this install's version folders
# (a launcher, its keeper, or the runtime of its server), but this script.
running() {
  versions=$(version_folders)
  [ -n "$versions" ] || return 0
  LC_ALL=C ls -ln /proc/[0-9]*/exe 2>/dev/null | QUENMARK_VERSIONS=$versions awk -v uid="$uid" -v self=$$ '
    BEGIN { n = split(ENVIRON["QUENMARK_VERSIONS"], v, "\n") }
    $3 == uid && match($0, /\/proc\/[0-9]+\/exe -> /) {
      pid = substr($0, RSTART + 6); sub(/\/.*/, "", pid); exe = substr($0, RSTART + RLENGTH)
      for (i = 1; i <= n; i++) if (pid != self && v[i] != "" && index(exe, v[i] "/") == 1) { print pid; break }
    }'
}

record "$target/current" "$target/quenmark" "$target/uninstall.sh" "$manifest"
[ -z "$made" ] || record "${made%?}"

# The new version, laid out beside the old one.
new=$(mktemp -d "$target/quenmark-$version.XXXXXX")
chmod "$(umask -S)" "$new"
record "$new"
cp -R "$here/VERSION" "$here/quenmark" "$here/runtime" "$here/app" "$here/uninstall.sh" "$new/"
# What the version can do, for the next install and the uninstall (a download without it is
# older than --stop).
[ ! -f "$here/FEATURES" ] || cp "$here/FEATURES" "$new/"

# A copy that goes on running would go on serving the old version, and every start would
# hand off to it: ask it to stop, as uninstall.sh does. The installed version's own --stop
# where it has one; an older launcher ignores its arguments, so --stop would start it.
pids=$(running) stopped=
if [ -n "$pids" ]; then
  launcher=$target/current/quenmark
  if [ -f "$target/current/FEATURES" ] && grep -qxF -- --stop "$target/current/FEATURES"; then
    if [ -x "$launcher" ]; then
      echo "install.sh: asking the running Quenmark (pid $(echo $pids)) to stop with $launcher --stop, so that the new version is what runs"
      # No dialog: a failure is said here, on the terminal that runs the install.
      if ! why=$(env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" --stop 2>&1 > /dev/null); then
        echo "install.sh: $launcher --stop failed ($(echo $why)); asking with SIGTERM instead"
      fi
    else
      echo "install.sh: $launcher is missing; asking the running Quenmark (pid $(echo $pids)) to stop with SIGTERM"
    fi
  else
    echo "install.sh: asking the running Quenmark (pid $(echo $pids)) to stop, so that the new version is what runs"
  fi
  # Whatever still runs from the install (or all of it, without --stop): SIGTERM.
  for p in $(running); do kill -TERM "$p" 2>/dev/null || true; done
  tries=0
  while [ -n "$(running)" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 50 ] ||
      fail "Quenmark is still running from $target (pid $(echo $(running))); nothing was changed. Stop it and run install.sh again."
    sleep 0.2
  done
  stopped=1
fi

# One rename makes it the install. quenmark and uninstall.sh are made anew: a link that was
# there may lead elsewhere.
rm -f "$target/.current$tmp"
ln -s "$(basename "$new")" "$target/.current$tmp"
mv -T "$target/.current$tmp" "$target/current"
installed=$new
new=
for f in quenmark uninstall.sh; do
  rm -f "$target/.$f$tmp"
  ln -s "current/$f" "$target/.$f$tmp"
  mv -T "$target/.$f$tmp" "$target/$f"
done

# The desktop entry starts the install's quenmark by its absolute path. In Exec the path is
# quoted: inside the quotes ", `, $ and \ take a backslash, and the entry's own escaping then
# doubles every backslash. The entry belongs to the install that wrote it last.
exec_line=Exec=\"$(printf '%s' "$target/quenmark" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g')\"
record_made "$apps"
mkdir -p "$apps"
if [ -f "$apps/quenmark.desktop" ]; then
  before=$(grep -m1 '^Exec=' "$apps/quenmark.desktop" || true)
  if [ "$before" != "$exec_line" ]; then
    echo "install.sh: the menu entry $apps/quenmark.desktop started ${before#Exec=}; it starts this install now"
    # With the entry and the icons go the folders the other install made for them: this
    # install's uninstall removes them once they are empty.
    other=$(printf '%s' "${before#Exec=}" | sed -e 's/^"//' -e 's/"$//' -e 's/\\\\\(.\)/\1/g')
    other=${other%/quenmark}/installed-files
    if [ -f "$other" ]; then
      inherited=$(QUENMARK_ENTRY=$apps/quenmark.desktop QUENMARK_ICONS=$data_home/icons/ awk '
        /\/$/ && (index(ENVIRON["QUENMARK_ENTRY"], $0) == 1 || index(ENVIRON["QUENMARK_ICONS"], $0) == 1 ||
          index($0, ENVIRON["QUENMARK_ICONS"]) == 1)' "$other")
      [ -z "$inherited" ] || record "$inherited"
    fi
  fi
fi
record "$apps/quenmark.desktop"
# The entry's own Exec starts the app; its "Stop Quenmark" action's Exec stops it.
QUENMARK_EXEC=$exec_line awk '
  /^\[/ { action = ($0 == "[Desktop Action stop]") }
  /^Exec=/ { print ENVIRON["QUENMARK_EXEC"] (action ? " --stop" : ""); next }
  { print }' "$here/quenmark.desktop" > "$apps/.quenmark.desktop$tmp"
mv -f "$apps/.quenmark.desktop$tmp" "$apps/quenmark.desktop"

for icon in "$here"/icons/hicolor/*/apps/quenmark.png; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  record_made "$hicolor/$size/apps"
  mkdir -p "$hicolor/$size/apps"
  record "$hicolor/$size/apps/quenmark.png"
  cp "$icon" "$hicolor/$size/apps/.quenmark.png$tmp"
  mv -f "$hicolor/$size/apps/.quenmark.png$tmp" "$hicolor/$size/apps/quenmark.png"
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
  LC_ALL=C ls -l /proc/[0-9]*/exe /proc/[0-9]*/cwd 2>/dev/null | QUENMARK_FOLDER=$1 awk '
    BEGIN { f = ENVIRON["QUENMARK_FOLDER"] }
    (i = index($0, " -> ")) > 0 {
      t = substr($0, i + 4)
      if (t == f || index(t, f "/") == 1 || t == f " (deleted)") { found = 1; exit }
    }
    END { exit !found }'
}
# Earlier versions go, but those a process still uses.
version_folders > "$target/.installed-files.old$tmp"
while IFS= read -r old; do
  [ "$old" != "$installed" ] || continue
  if in_use "$old"; then
    echo "install.sh: kept $old: a running program uses it; the next install removes it"
    continue
  fi
  rm -rf "$old"
  grep -vxF "$old" "$manifest" > "$list_tmp" || true
  mv -f "$list_tmp" "$manifest"
done < "$target/.installed-files.old$tmp"
rm -f "$target/.installed-files.old$tmp"

# Said to be installed only when current leads to the whole version this run laid out.
[ "$(readlink "$target/current")" = "$(basename "$installed")" ] &&
  [ "$(cat "$target/current/VERSION" 2>/dev/null)" = "$version" ] &&
  [ -x "$target/current/quenmark" ] && [ -x "$target/current/runtime/node" ] &&
  [ -f "$target/current/app/src/velthorn-server.mjs" ] && [ -f "$target/current/uninstall.sh" ] ||
  fail "$target/current does not lead to the whole of $installed: run install.sh again"
# The lock file goes last: a run that waits for it takes the lock again on a file of its own.
rm -f "$target/.install.lock"
locked=
echo "Quenmark $version is installed in $target."
echo "Start it from the applications menu, or with $target/quenmark; remove it with $target/uninstall.sh."
[ -z "$stopped" ] || echo "The Quenmark that was running has stopped: start it again to use $version."
