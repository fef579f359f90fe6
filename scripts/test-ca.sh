#!/usr/bin/env bash
# Makes a throw-away certificate authority for talking HTTPS to a local update server:
#
#   ca.pem, ca.key                     the test authority
#   server.pem, server.key             server certificate for localhost / 127.0.0.1, signed by it
#   untrusted-ca.pem                   a second authority nobody trusts (for negative tests)
#   untrusted-server.pem, .key         server certificate for the same names, signed by that one
#   ca-bundle.crt                      the system's trusted authorities plus ca.pem
#
# Usage: test-ca.sh OUTDIR
# Files already present are kept, so running it again is cheap and changes nothing.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi

openssl=/usr/bin/openssl
system_bundle=/etc/ssl/certs/ca-certificates.crt
out=$1
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Several callers may share one folder; one of them makes the files, the others wait.
exec 9>"$out/.test-ca.lock"
flock 9

work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077

# A private configuration, so the system's openssl.cnf adds no extensions of its own.
cat >"$work/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
[ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EOF

new_key() {
    "$openssl" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

serial() {
    echo "0x$("$openssl" rand -hex 16)"
}

# make_ca NAME COMMON_NAME
make_ca() {
    new_key "$work/$1.key"
    "$openssl" req -config "$work/openssl.cnf" -new -x509 -sha256 -days 3650 \
        -key "$work/$1.key" -subj "/O=Kestrova/CN=$2" -set_serial "$(serial)" \
        -extensions ca_ext -out "$work/$1.pem"
}

# make_server NAME CA_NAME
make_server() {
    new_key "$work/$1.key"
    "$openssl" req -config "$work/openssl.cnf" -new -key "$work/$1.key" \
        -subj "/O=Kestrova/CN=localhost" -out "$work/$1.csr"
    "$openssl" x509 -req -sha256 -days 825 -in "$work/$1.csr" \
        -CA "$out/$2.pem" -CAkey "$out/$2.key" -set_serial "$(serial)" \
        -extfile "$work/openssl.cnf" -extensions server_ext -out "$work/$1.pem" 2>/dev/null
}

have() {
    local f
    for f in "$@"; do
        [ -s "$out/$f" ] || return 1
    done
}

# Moves finished files into place last, so an interrupted run leaves nothing half made.
publish() {
    local f
    for f in "$@"; do
        case "$f" in
            *.key) chmod 0600 "$work/$f" ;;
            *) chmod 0644 "$work/$f" ;;
        esac
        mv -f "$work/$f" "$out/$f"
    done
}

# ca-bundle.crt is also rebuilt when the authority is new, so it never holds a stale one.
fresh_ca=0
if ! have ca.pem ca.key; then
    make_ca ca "Kestrova Test CA"
    publish ca.pem ca.key
    fresh_ca=1
fi
if [ "$fresh_ca" = 1 ] || ! have server.pem server.key; then
    make_server server ca
    publish server.pem server.key
fi

fresh_untrusted=0
if ! have untrusted-ca.pem untrusted-ca.key; then
    make_ca untrusted-ca "Kestrova Untrusted Test CA"
    publish untrusted-ca.pem untrusted-ca.key
    fresh_untrusted=1
fi
if [ "$fresh_untrusted" = 1 ] || ! have untrusted-server.pem untrusted-server.key; then
    make_server untrusted-server untrusted-ca
    publish untrusted-server.pem untrusted-server.key
fi

if [ "$fresh_ca" = 1 ] || ! have ca-bundle.crt; then
    : >"$work/ca-bundle.crt"
    if [ -f "$system_bundle" ]; then
        cat "$system_bundle" >>"$work/ca-bundle.crt"
        # The system bundle may not end with a newline; keep the PEM blocks apart.
        [ -z "$(tail -c 1 "$system_bundle")" ] || echo >>"$work/ca-bundle.crt"
    fi
    cat "$out/ca.pem" >>"$work/ca-bundle.crt"
    publish ca-bundle.crt
fi

echo "$out"
