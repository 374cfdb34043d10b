#!/usr/bin/env bash
# packaging/publish with small staged releases: build/dist gets every download, BUILDINFO in
# the order given, SHA256SUMS over all of them; with a throwaway GnuPG key (a key file, or a
# key in a keyring with a passphrase file) SHA256SUMS.asc verifies against the public key
# alone and a changed SHA256SUMS does not; a signing that fails leaves the last good release
# as it was; a release that follows removes the last one's files it does not have (its stale
# signature among them) and leaves other files alone. The keys live in a temporary folder that
# goes when the test ends.
set -euo pipefail
publish="$(cd "$(dirname "$0")/.." && pwd)/packaging/publish"
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v gpg >/dev/null && command -v gpgv >/dev/null || fail "gpg and gpgv are needed (Debian package gnupg)"
work=$(mktemp -d /tmp/publish.XXXXXX)
trap 'for h in "$work"/keys*; do gpgconf --homedir "$h" --kill gpg-agent 2>/dev/null || true; done; rm -rf "$work"' EXIT
umask 077
dist=$work/dist
unset QUENMARK_GPG_KEY QUENMARK_GPG_KEY_FILE QUENMARK_GPG_PASSPHRASE_FILE

stage() {  # stage FOLDER SYSTEM VERSION DOWNLOAD...: a staged release of small files
  local folder=$1 system=$2 version=$3
  shift 3
  rm -rf "$folder" && mkdir -p "$folder"
  printf 'Quenmark %s %s\ncommit: test\n' "$version" "$system" > "$folder/BUILDINFO"
  for f; do echo "$f of $version" > "$folder/$f"; done
}
checks_out() {  # checks_out CASE: SHA256SUMS matches and lists every file but itself and .asc
  (cd "$dist" && sha256sum --quiet --strict -c SHA256SUMS) || fail "$1: SHA256SUMS does not match"
  listed=$(awk '{ print $2 }' "$dist/SHA256SUMS" | sort)
  present=$(cd "$dist" && find . -type f ! -name SHA256SUMS ! -name SHA256SUMS.asc ! -name mine -printf '%P\n' | sort)
  [ "$listed" = "$present" ] || fail "$1: SHA256SUMS lists [$listed], the folder holds [$present]"
}
snapshot() { (cd "$dist" && sha256sum ./* | sort); }

# Unsigned, two systems.
stage "$work/win" win64 1 a.zip a-setup.exe
stage "$work/linux" linux-x64 1 a.tar.gz
"$publish" "$dist" "$work/win" "$work/linux" > "$work/out" || fail "publish: $(cat "$work/out")"
checks_out unsigned
grep -q "SHA256SUMS is unsigned" "$work/out" || fail "an unsigned release does not say so: $(cat "$work/out")"
[ ! -e "$dist/SHA256SUMS.asc" ] || fail "an unsigned release has a signature"
[ "$(grep '^Quenmark' "$dist/BUILDINFO")" = "$(printf 'Quenmark 1 win64\nQuenmark 1 linux-x64')" ] ||
  fail "BUILDINFO: $(cat "$dist/BUILDINFO")"

# Throwaway keys: one without a passphrase exported to a file, one with a passphrase in a
# keyring of its own.
mkdir -m 700 "$work/keys1"
gpg --batch --quiet --homedir "$work/keys1" --passphrase '' --quick-gen-key \
  'Quenmark throwaway signer <file@example.invalid>' ed25519 sign 1d
gpg --batch --homedir "$work/keys1" --export-secret-keys > "$work/secret.gpg"
gpg --batch --homedir "$work/keys1" --export > "$work/public1.gpg"
mkdir -m 700 "$work/keys2"
echo "a passphrase for the test" > "$work/passphrase"
gpg --batch --quiet --homedir "$work/keys2" --pinentry-mode loopback --passphrase-file "$work/passphrase" \
  --quick-gen-key 'Quenmark keyring signer <ring@example.invalid>' ed25519 sign 1d
gpg --batch --homedir "$work/keys2" --export > "$work/public2.gpg"
echo "not the passphrase" > "$work/wrong"

verifies() {  # verifies CASE PUBLIC_KEYRING: SHA256SUMS.asc is a good signature by that key only
  gpgv --keyring "$work/$2" "$dist/SHA256SUMS.asc" "$dist/SHA256SUMS" 2>/dev/null ||
    fail "$1: SHA256SUMS.asc does not verify"
  cp "$dist/SHA256SUMS" "$work/changed" && echo "0000  a.zip" >> "$work/changed"
  ! gpgv --keyring "$work/$2" "$dist/SHA256SUMS.asc" "$work/changed" 2>/dev/null ||
    fail "$1: the signature verifies a changed SHA256SUMS"
}
stage "$work/win" win64 2 b.zip
QUENMARK_GPG_KEY_FILE="$work/secret.gpg" "$publish" "$dist" "$work/win" > "$work/out" 2>&1 ||
  fail "publish with a key file: $(cat "$work/out")"
checks_out "key file"
verifies "key file" public1.gpg
[ ! -e "$dist/a.zip" ] && [ ! -e "$dist/a.tar.gz" ] || fail "the last release's files are still there"
touch "$dist/mine"
GNUPGHOME="$work/keys2" QUENMARK_GPG_KEY=ring@example.invalid QUENMARK_GPG_PASSPHRASE_FILE="$work/passphrase" \
  "$publish" "$dist" "$work/win" > "$work/out" 2>&1 || fail "publish with a keyring: $(cat "$work/out")"
checks_out keyring
verifies keyring public2.gpg
! gpgv --keyring "$work/public1.gpg" "$dist/SHA256SUMS.asc" "$dist/SHA256SUMS" 2>/dev/null ||
  fail "signed with the other key"

# Signings that fail leave the last good release as it was. (The agent forgets the
# passphrase it was given above.)
gpgconf --homedir "$work/keys2" --kill gpg-agent
good=$(snapshot)
stage "$work/win" win64 3 c.zip
while IFS='|' read -r case key_file key passphrase; do
  status=0
  env ${key_file:+QUENMARK_GPG_KEY_FILE="$work/$key_file"} ${key:+QUENMARK_GPG_KEY="$key"} \
    ${passphrase:+QUENMARK_GPG_PASSPHRASE_FILE="$work/$passphrase"} GNUPGHOME="$work/keys2" \
    "$publish" "$dist" "$work/win" > "$work/out" 2>&1 || status=$?
  [ "$status" != 0 ] || fail "$case: publish reported success"
  grep -q "^publish: " "$work/out" || fail "$case: no clear error: $(cat "$work/out")"
  [ "$(snapshot)" = "$good" ] || fail "$case: the last good release changed: $(ls "$dist")"
done <<'TABLE'
wrong passphrase||ring@example.invalid|wrong
key file missing|no-such-file||
not a key|passphrase||
unknown key||nobody@example.invalid|passphrase
TABLE

# The next unsigned release drops the stale signature and keeps what publish never made.
"$publish" "$dist" "$work/win" > "$work/out" || fail "publish: $(cat "$work/out")"
checks_out "after a signed one"
[ ! -e "$dist/SHA256SUMS.asc" ] || fail "a stale SHA256SUMS.asc was left"
[ -e "$dist/mine" ] || fail "a file publish did not make was removed"
echo "publish: checksums, signatures and the last good release: passed"
