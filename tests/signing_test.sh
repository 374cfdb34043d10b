#!/usr/bin/env bash
# A signed release, made with a throwaway self-signed code-signing certificate: the
# Quenmark.exe in the zip, the setup, every program and plugin inside the setup and the
# uninstaller, and the Quenmark.exe and uninstaller that a silent install leaves (under Wine, in a fresh prefix) carry signatures that verify against that
# certificate; the build's own Quenmark.exe stays unsigned; the password shows nowhere in the
# output; the log names each file signed; a signing that fails leaves the last good release as
# it was. The certificate, everything signed with it and the Wine prefix live in a temporary
# folder that goes when the test ends, however it ends.
#   signing_test.sh VERSION EXE NODE_EXE SOURCE_DIR
set -euo pipefail
version=$1 exe=$2 node=$3 source=$4
. "$(dirname "$0")/installer_common.sh"
umask 077
work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -days 2 -subj "/CN=Quenmark throwaway test signer" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=critical,digitalSignature" 2>/dev/null
openssl rand -hex 24 > "$work/password"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/signer.p12" \
  -passout "file:$work/password"
rm "$work/key.pem"

verify() {  # verify FILE WHAT: a signature by the throwaway certificate that verifies
  osslsigncode verify -CAfile "$work/cert.pem" -in "$1" > "$work/verify.out" 2>&1 ||
    fail "$2 ($1): $(grep -E 'Signature verification|No signature|Failed' "$work/verify.out" | head -3)"
  grep -q "Subject: /CN=Quenmark throwaway test signer" "$work/verify.out" || fail "$2: another signer"
}

# release: the Windows downloads packed, then published into $work/dist, as the release
# command does it. TMPDIR: makensis signs the uninstaller in a temporary file of its own.
release() {
  TMPDIR="$work" "$source/packaging/pack-windows" "$version" "$exe" "$node" "$source" "$work/stage" &&
    "$source/packaging/publish" "$work/dist" "$work/stage/downloads"
}
QUENMARK_SIGN_PKCS12="$work/signer.p12" QUENMARK_SIGN_PASSWORD_FILE="$work/password" release \
  > "$work/release.log" 2>&1 || { cat "$work/release.log" >&2; fail "the release"; }
! grep -qF "$(cat "$work/password")" "$work/release.log" || fail "the password is in the output"
! grep -q "programs are unsigned" "$work/release.log" || fail "a signed release says it is unsigned"
for what in Quenmark.exe Uninstall.exe "Quenmark-$version-win64-setup.exe"; do
  grep -qx "sign: signed $what" "$work/release.log" || fail "the log does not name $what as signed"
done

name="Quenmark-$version-win64"
if osslsigncode verify -CAfile "$work/cert.pem" -in "$exe" >/dev/null 2>&1; then
  fail "the build's $exe was signed; only the packed copies should be"
fi
(cd "$work" && unzip -q "dist/$name.zip" "$name/Quenmark.exe" -d unzipped) ||
  fail "no $name/Quenmark.exe in $work/dist/$name.zip"
verify "$work/unzipped/$name/Quenmark.exe" "Quenmark.exe in the zip"
verify "$work/dist/$name-setup.exe" "the setup"
# every_pe_signed FILE WHAT MIN: each program and library inside FILE, as 7-Zip unpacks it (the
# plugins the setup loads for its System calls, the uninstaller with the plugins it carries), is
# signed: ours by the throwaway certificate, the runtime by its maker (this machine has not the
# root of the maker's chain, so the runtime's check is that its signature covers its bytes).
sevenzip=$(command -v 7zz || command -v 7z) || fail "no 7zz or 7z (Debian package 7zip)"
every_pe_signed() {
  local out="$work/unpacked/$(basename "$1")" pe n=0
  rm -rf "$out"
  "$sevenzip" x -y -o"$out" "$1" >/dev/null || fail "7-Zip could not unpack $2"
  while IFS= read -r -d '' pe; do
    [ "$(head -c 2 "$pe")" = MZ ] || continue
    n=$((n + 1))
    case "$pe" in
      */runtime/node.exe)
        osslsigncode verify -in "$pe" > "$work/verify.out" 2>&1 || true
        current=$(sed -n 's/^Current message digest *: *//p' "$work/verify.out" | head -1)
        calculated=$(sed -n 's/^Calculated message digest *: *//p' "$work/verify.out" | head -1)
        [ -n "$current" ] && [ "$current" = "$calculated" ] || fail "$2: the runtime's signature"
        ;;
      *) verify "$pe" "${pe#"$out"/} in $2" ;;
    esac
  done < <(find "$out" -type f -print0)
  [ "$n" -ge "$3" ] || fail "$2: only $n programs unpacked from it, not $3"
}
every_pe_signed "$work/dist/$name-setup.exe" "the setup" 4
(cd "$work/dist" && sha256sum --quiet --strict -c SHA256SUMS) || fail "SHA256SUMS of the signed release"
grep -q "^signed with: osslsigncode" "$work/dist/BUILDINFO" || fail "BUILDINFO: $(cat "$work/dist/BUILDINFO")"

# Another user's name planted beside the file (makensis hands the uninstaller over in a
# shared /tmp) neither stops the signing nor receives anything.
mkdir -p "$work/shared/planted.exe.signed"
cp "$exe" "$work/shared/planted.exe"
QUENMARK_SIGN_PKCS12="$work/signer.p12" QUENMARK_SIGN_PASSWORD_FILE="$work/password" \
  "$source/packaging/sign" "$work/shared/planted.exe" > "$work/planted.log" 2>&1 ||
  fail "a planted planted.exe.signed stopped the signing: $(cat "$work/planted.log")"
verify "$work/shared/planted.exe" "a file signed beside a planted name"
[ -z "$(ls -A "$work/shared/planted.exe.signed")" ] || fail "the signing wrote into the planted name"

# A signing that fails (a wrong password; a time-stamp server that cannot be reached) fails
# the release and leaves the last good one in DIST_DIR as it was.
(cd "$work/dist" && sha256sum ./*) > "$work/good"
openssl rand -hex 24 > "$work/wrong-password"
while read -r case password url; do
  status=0
  QUENMARK_SIGN_PKCS12="$work/signer.p12" QUENMARK_SIGN_PASSWORD_FILE="$work/$password" \
    QUENMARK_SIGN_TIMESTAMP_URL="$url" release > "$work/failed.log" 2>&1 || status=$?
  [ "$status" != 0 ] || fail "$case: the release reported success"
  grep -q "^sign: osslsigncode could not sign Quenmark.exe" "$work/failed.log" ||
    fail "$case: no clear error: $(tail -3 "$work/failed.log")"
  (cd "$work/dist" && sha256sum ./*) | cmp -s - "$work/good" ||
    fail "$case: the last good release in $work/dist changed: $(ls "$work/dist")"
done <<TABLE
wrong-password wrong-password
unreachable-time-stamp-server password http://127.0.0.1:9/
TABLE

fresh_prefix
programs="$local_unix/Programs/Quenmark"
wine "$work/dist/$name-setup.exe" /S || fail "the signed setup did not run"
verify "$programs/Quenmark.exe" "the installed Quenmark.exe"
verify "$programs/Uninstall.exe" "the installed uninstaller"
every_pe_signed "$programs/Uninstall.exe" "the installed uninstaller" 1
wine "$programs/Uninstall.exe" /S || fail "the signed uninstaller did not run"
waitfor 30 test ! -e "$programs" || fail "the signed uninstaller left $programs"
echo "signing: zip, setup, installed launcher and uninstaller signed and verified: passed"
