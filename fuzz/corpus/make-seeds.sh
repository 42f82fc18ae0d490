#!/usr/bin/env bash
# Remakes the seed corpora that are built from messages and files: the session messages the
# tests send (in frames), the public certificates of a test PKI and this machine's lscpu output.
#   fuzz/corpus/make-seeds.sh TESTDATA   (TESTDATA: a build's testdata folder with the test PKI)
set -euo pipefail
cd "$(dirname "$0")"
testdata=${1:?usage: make-seeds.sh TESTDATA}
proto=../../src/proto

# frames FILE TEXT...: each TEXT is one bqmsg in protobuf text format, written as one frame.
frames() {
  local out=$1
  shift
  : >"$out"
  for text in "$@"; do
    printf '%s' "$text" | protoc --proto_path="$proto" --encode=bqprotomsg.bqmsg bqmsg.proto |
      python3 -c '
import sys
body = sys.stdin.buffer.read()
n, prefix = len(body), bytearray()
while True:
    if n < 0x80:
        prefix.append(n)
        break
    prefix.append((n & 0x7F) | 0x80)
    n >>= 7
sys.stdout.buffer.write(bytes(prefix) + body)' >>"$out"
  done
}

certificate=$(openssl x509 -in "$testdata/ca.crt" | awk '{printf "%s\\n", $0}')
d=dispatcher_fuzz
mkdir -p $d
frames $d/session-start-and-end \
  'message_type: MSG_VISIBILITY_NOTIFY visibility_notify {}' \
  'message_type: MSG_TIMESTAMP timestamp { request_type: REQUEST timestamp: 1765843200 }' \
  'message_type: MSG_DISPLAY display { display_data: "\x01\x02\x03frame" stream_id: 0 }' \
  'message_type: MSG_AUDIO audio { audio_data: "\x00\x01\x00\x01" }' \
  'message_type: MSG_APP_AUTHENTICATED app_authenticated {}' \
  'message_type: MSG_CLOSE_CONNECTION close_connection { close_reason: INTENTIONAL }'
frames $d/display-ready \
  'message_type: MSG_DISPLAY_READY display_ready { display_index: 1 }' \
  'message_type: MSG_DISPLAY display { display_data: "data" stream_id: 1 }' \
  'message_type: MSG_DISPLAY_READY display_ready { display_index: 1 is_live: false }' \
  'message_type: MSG_DISPLAY_READY display_ready { display_index: -1 }'
frames $d/download \
  'message_type: MSG_FILE_DESTINATION_BEGIN file_destination_begin { transfer_id: 7 suggested_name: "report.pdf" }' \
  'message_type: MSG_FILE_TRANSFER_BEGIN file_transfer_begin { transfer_id: 7 name: "report.pdf" compression: COMP_NONE length: 5 }' \
  'message_type: MSG_FILE_CHUNK file_chunk { transfer_id: 7 sequence: 0 data: "hello" }' \
  'message_type: MSG_FILE_TRANSFER_END file_transfer_end { transfer_id: 7 }' \
  'message_type: MSG_FILE_SOURCE_BEGIN file_source_begin { transfer_id: 8 }' \
  'message_type: MSG_START_SENDING_FILE start_sending_file { transfer_id: 8 }' \
  'message_type: MSG_FILE_TRANSFER_CANCEL file_transfer_cancel { transfer_id: 8 }'
frames $d/errors-and-advisories \
  'message_type: MSG_ADVISORY advisory { code: INVITE_CODE reason: "invite sent" }' \
  'message_type: MSG_TIMESTAMP timestamp { request_type: RESPONSE timestamp: 1765843200 }' \
  'message_type: MSG_PRINT_END' \
  'message_type: MSG_ERROR error { code: FAILED_AUTH reason: "Authentication failed" }' \
  'message_type: MSG_CLOSE_CONNECTION close_connection { close_reason: IDLE_TIMEOUT }'
frames $d/cert-file \
  "message_type: MSG_CERT_FILE cert_file { name: \"specific_client.pem\" contents: \"$certificate\" compression_type: COMP_NONE }" \
  'message_type: MSG_CERT_FILE cert_file { name: "../outside.pem" contents: "x" compression_type: COMP_NONE }'

f=frame_reader_fuzz
mkdir -p $f
# The first byte is the most one read hands over (0: all).
for seed in $d/*; do
  { printf '\000'; cat "$seed"; } >$f/$(basename "$seed")
  { printf '\003'; cat "$seed"; } >$f/$(basename "$seed")-short-reads
done
frames $f/.handshake \
  'message_type: MSG_MANIFEST manifest { items { filename: "libbqdisplay.so" filesize: 1000 hash_seed: "seed" } items { filename: "bqcli" filesize: 10 hash_seed: "s2" executable: true } }' \
  'message_type: MSG_MANIFEST_VERIFIED manifest_verified { plugins { capability_type: CAP_DISPLAY_RDP filename: "libbqdisplay.so" } }'
{ printf '\000'; cat $f/.handshake; } >$f/handshake
rm $f/.handshake

c=machine_certificate_fuzz
mkdir -p $c
for name in ca.crt machine-ca.crt server.crt other-ca.crt; do
  openssl x509 -in "$testdata/$name" >$c/$name
done
# The certificate of the machine's own client certificate file, without its key.
openssl x509 -in "$testdata/specific_client.pem" >$c/specific_client.crt

l=lscpu_parser_fuzz
mkdir -p $l
# The vulnerability lines say nothing the parser reads.
LC_ALL=C lscpu | grep -v "^Vulnerability" >$l/this-machine
