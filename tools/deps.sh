#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, when missing.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config git python3
      googletest libgtest-dev libbenchmark-dev
      libavformat-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg
      libyuv-dev libuv1-dev rapidjson-dev zlib1g-dev libx264-dev
      clang-14 libclang-rt-14-dev binutils)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
