#!/bin/sh
# ostrel-codesign as a maker runs it: exit status 0 done, 1 failed (one line on standard
# error), 2 wrong usage; keys interchange with those of the openssl tool.
# Usage: codesign_cli_test.sh PATH/TO/ostrel-codesign
set -u

tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-cli-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect STATUS [STDERR-TEXT] -- COMMAND...: runs the command, checks its status and, when
# given, that standard error is exactly one line holding the text.
expect() {
    want=$1
    shift
    text=
    if [ "$1" != "--" ]; then
        text=$1
        shift
    fi
    shift
    "$@" >"$work/out" 2>"$work/err"
    got=$?
    if [ "$got" -ne "$want" ]; then
        fail "$* exited $got, wanted $want: $(cat "$work/err")"
        return
    fi
    if [ -n "$text" ]; then
        if [ "$(wc -l <"$work/err")" -ne 1 ] || ! grep -qF -- "$text" "$work/err"; then
            fail "$*: wanted one line with '$text' on stderr, got: $(cat "$work/err")"
        fi
    fi
}

make_bundle() {
    b=$1
    mkdir -p "$b/Contents/MacOS" "$b/Contents/Resources"
    printf '<plist/>\n' >"$b/Contents/Info.plist"
    printf '#!/bin/sh\necho hello\n' >"$b/Contents/MacOS/prog"
    chmod 0755 "$b/Contents/MacOS/prog"
    printf 'data\n' >"$b/Contents/Resources/data file.txt"
    ln -s "data file.txt" "$b/Contents/Resources/current"
}

# Wrong usage.
expect 2 -- "$tool"
expect 2 -- "$tool" frobnicate
expect 2 -- "$tool" keygen only-one.pem
expect 2 -- "$tool" sign "$work/x.app"
expect 2 -- "$tool" sign --key
expect 2 -- "$tool" verify --key a.pem one.app two.app
expect 2 -- "$tool" verify --bogus one.app

# Keys: the private one is readable by its owner alone whatever the umask, and is never
# overwritten.
(umask 0 && "$tool" keygen "$work/private.pem" "$work/public.pem" >/dev/null) ||
    fail "keygen failed"
[ "$(stat -c %a "$work/private.pem")" = 600 ] || fail "private key mode $(stat -c %a "$work/private.pem")"
grep -q "BEGIN PRIVATE KEY" "$work/private.pem" || fail "private key is not PKCS#8 PEM"
grep -q "BEGIN PUBLIC KEY" "$work/public.pem" || fail "public key is not SubjectPublicKeyInfo PEM"
openssl pkey -in "$work/private.pem" -noout 2>/dev/null || fail "openssl cannot read the private key"
before=$(cat "$work/private.pem")
expect 1 "already exists" -- "$tool" keygen "$work/private.pem" "$work/other.pem"
[ "$(cat "$work/private.pem")" = "$before" ] || fail "keygen replaced an existing key"

# Sign, verify, tamper.
make_bundle "$work/A.app"
expect 0 -- "$tool" sign --key "$work/private.pem" "$work/A.app"
expect 0 -- "$tool" verify --key "$work/public.pem" "$work/A.app"
expect 0 -- "$tool" verify "--key=$work/public.pem" -- "$work/A.app"
printf 'evil\n' >>"$work/A.app/Contents/Resources/data file.txt"
expect 1 "file changed: Contents/Resources/data file.txt" -- \
    "$tool" verify --key "$work/public.pem" "$work/A.app"

make_bundle "$work/B.app"
"$tool" sign --key "$work/private.pem" "$work/B.app" >/dev/null || fail "sign B"
chmod 0644 "$work/B.app/Contents/MacOS/prog"
expect 1 "executable bit changed: Contents/MacOS/prog" -- \
    "$tool" verify --key "$work/public.pem" "$work/B.app"

# Keys made by openssl sign and verify the same way; our key does not pass for theirs.
openssl genpkey -algorithm ed25519 -out "$work/openssl.pem" 2>/dev/null || fail "openssl genpkey"
openssl pkey -in "$work/openssl.pem" -pubout -out "$work/openssl.pub.pem" || fail "openssl pkey"
make_bundle "$work/C.app"
expect 0 -- "$tool" sign --key "$work/openssl.pem" "$work/C.app"
expect 0 -- "$tool" verify --key "$work/openssl.pub.pem" "$work/C.app"
expect 1 "signed by another key" -- "$tool" verify --key "$work/public.pem" "$work/C.app"

# A bundle that could not verify is not signed.
make_bundle "$work/D.app"
ln -s ../../../.. "$work/D.app/Contents/Resources/up"
expect 1 "symbolic link leaves the bundle: Contents/Resources/up" -- \
    "$tool" sign --key "$work/private.pem" "$work/D.app"
[ ! -e "$work/D.app/Contents/_CodeSignature/CodeResources" ] || fail "refused bundle got a manifest"
expect 1 "signature missing" -- "$tool" verify --key "$work/public.pem" "$work/D.app"

# Bad keys.
expect 1 "cannot read key file" -- "$tool" sign --key "$work/absent.pem" "$work/C.app"
expect 1 "signing key unreadable" -- "$tool" sign --key "$work/public.pem" "$work/C.app"
expect 1 "signing key unreadable" -- "$tool" verify --key "$work/private.pem" "$work/C.app"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
