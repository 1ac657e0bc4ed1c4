#!/usr/bin/env bash
# Fails unless the shared library exports exactly the functions of the checked-in list
# (one name a line, sorted): a new export, or a lost one, must be a deliberate change.
# Usage: check_symbols.sh libcarvo.so exported_symbols.txt
set -euo pipefail
lib=$1
list=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | LC_ALL=C sort)
expected=$(LC_ALL=C sort "$list")
if [ "$actual" != "$expected" ]; then
  echo "exports differ from $list (< expected, > exported):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports ok ($(echo "$actual" | wc -l) symbols)"
