#!/usr/bin/env bash
# Checks that a binary carries the generated code of every schema file
# named, so that each registers when the program starts.
# Usage: schemas_linked.sh BINARY FILE.proto...
set -euo pipefail
binary=$1
shift
symbols=$(nm "$binary" | awk '{print $NF}' | grep '^descriptor_table_' || true)
missing=0
for proto in "$@"; do
  # The generator's file identifier: every character but letters and digits
  # becomes "_" followed by its hex code.
  id=""
  for ((i = 0; i < ${#proto}; i++)); do
    c=${proto:i:1}
    if [[ $c == [A-Za-z0-9] ]]; then id+=$c; else id+=$(printf '_%02x' "'$c"); fi
  done
  if ! grep -qx "descriptor_table_$id" <<<"$symbols"; then
    echo "not linked: $proto (descriptor_table_$id)" >&2
    missing=1
  fi
done
[ $missing -eq 0 ] && echo "all $# schema files linked into $(basename "$binary")"
exit $missing
