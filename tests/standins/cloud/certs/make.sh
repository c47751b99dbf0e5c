#!/usr/bin/env bash
# Makes the test certificates of the stand-in's cluster once; the results are kept in the
# repository. Test keys only: they seal nothing real.
set -euo pipefail
cd "$(dirname "$0")"
for bits in 1024 2048 4096; do
  openssl req -x509 -newkey "rsa:$bits" -nodes -days 36500 -subj "/CN=vesk stand-in cluster rsa$bits" \
    -keyout "rsa$bits.key.pem" -out "rsa$bits.cert.pem" 2>/dev/null
done
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 36500 \
  -subj "/CN=vesk stand-in cluster ec" -keyout ec.key.pem -out ec.cert.pem 2>/dev/null
