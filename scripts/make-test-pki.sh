#!/usr/bin/env bash
# Makes the test PKI of bqcli (certificate authorities, server and client certificates) with the
# openssl command line, into the folder given as the only argument. Nothing it writes is meant to
# be committed; the build runs it into <build>/testdata.
#
#   scripts/make-test-pki.sh OUTDIR
#
# Settings, from the environment:
#   BQ_KEY_PASSPHRASE  (required) pass phrase that encrypts the client keys in the *_client.pem files
#   BQ_SERVICE_DOMAIN  service domain (default brisolt.test); machine-specific certificates are
#                      issued by a CA whose common name lies under it
#
# Files made (the names are stable: tests, the stand-in server and the demo use them). Private
# keys, and the .pem files that hold one, are written with mode 0600.
#   ca.crt, ca.key                    test root CA, CN "bqcli Test Root CA"
#   server.crt, server.key            server certificate for DNS localhost and IP 127.0.0.1, by ca
#   machine-ca.crt, machine-ca.key    intermediate CA, CN "machine-ca.$BQ_SERVICE_DOMAIN", by ca
#   generic_client.pem                generic client certificate (CN "bqcli generic client", by ca)
#                                     and its key, encrypted with BQ_KEY_PASSPHRASE
#   specific_client.pem               machine-specific client certificate (by machine-ca) and its
#                                     encrypted key: its issuer is under the service domain
#   outside_client.pem                machine-specific client certificate and encrypted key whose
#                                     issuer (outside-ca, CN "machine-ca.elsewhere.example") lies
#                                     outside the service domain
#   outside-ca.crt, outside-ca.key    the CA of outside_client.pem (self-signed)
#   other-ca.crt, other-ca.key        an unrelated CA that no client trusts
#   other-ca-server.crt, .key         server certificate for localhost/127.0.0.1 by other-ca
#   otherhost-server.crt, .key        server certificate for DNS other.host.example only, by ca
#   bq-all-certs.crt                  the bundle the client trusts: ca.crt
#   client-cas.crt                    the bundle a server trusts for client certificates:
#                                     ca.crt and machine-ca.crt
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
: "${BQ_KEY_PASSPHRASE:?BQ_KEY_PASSPHRASE must hold the client key pass phrase}"
DOMAIN=${BQ_SERVICE_DOMAIN:-brisolt.test}
mkdir -p "$1"
OUT=$(cd "$1" && pwd)

# Build everything in a scratch folder beside the output and move it in at the end, so an
# interrupted run never leaves a half-made set behind.
umask 077
WORK=$(mktemp -d "$OUT/.pki.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

cat >ext.cnf <<EOF
[root_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[sub_ca]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[server_local]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
authorityKeyIdentifier = keyid

[server_otherhost]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.host.example
authorityKeyIdentifier = keyid

[client]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
EOF

new_key() {  # new_key NAME: an unencrypted P-256 key in NAME.key
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null
}

serial() { echo "0x$(openssl rand -hex 16)"; }

self_signed_ca() {  # self_signed_ca NAME CN
  new_key "$1"
  openssl req -new -x509 -key "$1.key" -subj "/O=bqcli test/CN=$2" -days 3650 -sha256 \
    -set_serial "$(serial)" -config ext.cnf -extensions root_ca -out "$1.crt"
}

issue() {  # issue NAME CN ISSUER SECTION DAYS
  new_key "$1"
  openssl req -new -key "$1.key" -subj "/O=bqcli test/CN=$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -set_serial "$(serial)" \
    -days "$5" -sha256 -extfile ext.cnf -extensions "$4" -out "$1.crt" 2>/dev/null
  rm -f "$1.csr"
}

client_pem() {  # client_pem NAME: certificate and encrypted key of NAME in NAME.pem
  openssl pkey -in "$1.key" -aes256 -passout env:BQ_KEY_PASSPHRASE -out "$1.enc"
  cat "$1.crt" "$1.enc" >"$1.pem"
  rm -f "$1.key" "$1.enc" "$1.crt"
}

self_signed_ca ca "bqcli Test Root CA"
issue server localhost ca server_local 825
issue machine-ca "machine-ca.$DOMAIN" ca sub_ca 3650
issue generic_client "bqcli generic client" ca client 825
issue specific_client "bqcli machine client" machine-ca client 825
self_signed_ca outside-ca "machine-ca.elsewhere.example"
issue outside_client "bqcli machine client" outside-ca client 825
self_signed_ca other-ca "bqcli Unrelated CA"
issue other-ca-server localhost other-ca server_local 825
issue otherhost-server other.host.example ca server_otherhost 825

client_pem generic_client
client_pem specific_client
client_pem outside_client
cp ca.crt bq-all-certs.crt
cat ca.crt machine-ca.crt >client-cas.crt

chmod 0600 ./*.key ./*.pem
chmod 0644 ./*.crt
rm -f ext.cnf
mv -f ./* "$OUT/"
