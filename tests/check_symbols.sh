#!/usr/bin/env bash
# Fails when the shared library exports anything beyond the carvo_* families.
set -euo pipefail
lib=$1
bad=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v -E '^carvo_' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad"; exit 1
fi
count=$(nm -D --defined-only "$lib" | grep -c ' carvo_' || true)
[ "$count" -gt 0 ] || { echo "no carvo_ symbols exported"; exit 1; }
echo "exports ok ($count symbols)"
