#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a tiny C host against it, once
# through the CMake package and once through pkg-config.
set -euo pipefail
build=$1; host=$2; extra=${3:-}
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$host" -B "$work/b" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_FLAGS="$extra" >/dev/null
cmake --build "$work/b" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/b/host_cmake"
libdir=$(dirname "$(find "$work/prefix" -name carvo.pc | head -1)")
flags=$(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs carvo)
cc -std=c99 $extra -o "$work/host_pc" "$host/host.c" $flags
LD_LIBRARY_PATH="$work/prefix/lib" "$work/host_pc"
echo "install ok"
