#!/bin/sh
# Makes, with the openssl CLI, the certificates of a remote-management test
# under a scratch root ($1):
#   the unit's files at its board paths:
#     vornal/certs/module/qvl.key          the unit's key
#     vornal/certs/module/qvl-client.csr   its signing request
#     vornal/certs/module/qvl-client.crt   its client certificate, by the test CA
#     vornal/certs/vornal/qvl-ca-chain.pem the test CA, which the unit trusts
#     vornal/certs/capath/                 no further CA
#   the server's side, in remoteserver/:
#     ca.crt ca.key                  the test CA
#     server.crt server.key          for 127.0.0.1 and localhost, by the test CA
#     wrongname.crt wrongname.key    by the test CA for another host only
#     untrusted-ca.crt untrusted-ca.key   a second CA the unit does not trust
#     untrusted.crt untrusted.key    for 127.0.0.1 and localhost, by that CA
#     untrusted-client.crt untrusted-client.key  a client certificate by it
# The unit's certificate names CN=$CLIENT_CN (default: headend-unit).
set -eu
[ $# -eq 1 ] || { echo "usage: $0 <root>" >&2; exit 1; }
root=$1
cn=${CLIENT_CN:-headend-unit}
srv=$root/remoteserver
module=$root/vornal/certs/module
mkdir -p "$srv" "$module" "$root/vornal/certs/vornal" "$root/vornal/certs/capath"

newkey() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
    chmod 600 "$1"
}

# ca <name> <subject>
ca() {
    newkey "$srv/$1.key"
    openssl req -x509 -new -key "$srv/$1.key" -out "$srv/$1.crt" -days 3650 -subj "$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

# sign <csr> <out> <ca> <extensions>
sign() {
    ext=$srv/ext.$$
    printf '%s\n' "$4" > "$ext"
    openssl x509 -req -in "$1" -CA "$srv/$3.crt" -CAkey "$srv/$3.key" -set_serial "0x$(openssl rand -hex 8)" \
        -days 3650 -out "$2" -extfile "$ext" 2>/dev/null
    rm -f "$ext"
}

# leaf <name> <subject> <ca> <extensions>
leaf() {
    newkey "$srv/$1.key"
    openssl req -new -key "$srv/$1.key" -subj "$2" -out "$srv/$1.csr"
    sign "$srv/$1.csr" "$srv/$1.crt" "$3" "$4"
    rm -f "$srv/$1.csr"
}

server_ext="subjectAltName=IP:127.0.0.1,DNS:localhost
extendedKeyUsage=serverAuth"
client_ext="extendedKeyUsage=clientAuth"

ca ca "/O=Remote management test/CN=Test CA"
ca untrusted-ca "/O=Elsewhere/CN=Untrusted CA"
leaf server "/CN=127.0.0.1" ca "$server_ext"
leaf wrongname "/CN=elsewhere.example" ca "subjectAltName=DNS:elsewhere.example
extendedKeyUsage=serverAuth"
leaf untrusted "/CN=127.0.0.1" untrusted-ca "$server_ext"
leaf untrusted-client "/CN=$cn" untrusted-ca "$client_ext"

newkey "$module/qvl.key"
openssl req -new -key "$module/qvl.key" -subj "/O=Headend/CN=$cn" -out "$module/qvl-client.csr"
sign "$module/qvl-client.csr" "$module/qvl-client.crt" ca "$client_ext"
cp "$srv/ca.crt" "$root/vornal/certs/vornal/qvl-ca-chain.pem"
