#!/usr/bin/env bash
# Times `carvo-mux --transcode` (default preset) against `ffmpeg -an -c:v libx264` with the
# same mapped settings and thread count on one 1080p30 H.264 source, and prints the wall
# time ratio, both peak memory figures and both outputs' PSNR against the source.
# Target: ratio <= 1.05 and the two PSNR figures within 0.1 dB.
# Usage: bench/transcode_vs_ffmpeg.sh [build-dir] [seconds] [threads]
#        (defaults: build/bench, 300, 4)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
seconds=${2:-300}
threads=${3:-4}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-6}" --target carvo-mux >/dev/null

data="$build/bench-data/transcode-${seconds}s"
mkdir -p "$data"
if [ ! -s "$data/src.mp4" ]; then
  echo "making a ${seconds} s 1080p30 source (once)..."
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" -t "$seconds" \
    -c:v libx264 -preset ultrafast -crf 16 -g 60 -pix_fmt yuv420p "$data/src.mp4.part.mp4"
  mv "$data/src.mp4.part.mp4" "$data/src.mp4"
fi

# The transcoder reads "transcode.json" beside the executable: the thread count goes there.
config="$build/examples/transcode.json"
trap 'rm -f "$config"' EXIT
printf '{"threads": %d}\n' "$threads" > "$config"

# Prints "wall_seconds peak_kib" of one command.
measure() {
  local log
  log=$(mktemp)
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; cat "$log" >&2; exit 1; }
  tail -1 "$log"
  rm -f "$log"
}

psnr() {  # average PSNR of $1 against the source
  ffmpeg -nostdin -i "$1" -i "$data/src.mp4" -lavfi psnr -f null - 2>&1 |
    sed -n 's/.*PSNR.* average:\([0-9.]*\).*/\1/p' | tail -1
}

# The default preset as the encoder applies it (read from the options string x264 writes
# into its first picture): x264's "fast" with CRF 29 (at most 42), QP 20..51, VBV
# 4000/8000 kbit filled to a quarter, key frames every 5 s, adaptive quantisation 1.0, no
# B-frames (the encoder labels every packet IDR or P) and the macroblock tree on (the
# preset's "mbtree" 0 does not reach x264).
x264_params="crf-max=42:qpmin=20:qpmax=51:vbv-maxrate=4000:vbv-bufsize=8000:vbv-init=0.25"
x264_params="$x264_params:keyint=150:aq-mode=1:aq-strength=1.0:bframes=0:mbtree=1:threads=$threads"

sync
read -r cw cm < <(measure "$build/examples/carvo-mux" --input "$data/src.mp4" --transcode \
  -o "$data/carvo.mp4")
read -r fw fm < <(measure ffmpeg -nostdin -v error -y -i "$data/src.mp4" -an -c:v libx264 \
  -preset fast -crf 29 -profile:v high -level 5.1 -pix_fmt yuv420p -x264-params "$x264_params" \
  "$data/ffmpeg.mp4")
cp=$(psnr "$data/carvo.mp4")
fp=$(psnr "$data/ffmpeg.mp4")

printf 'source: %s s 1920x1080 30 fps, %s encoder threads\n' "$seconds" "$threads"
printf 'carvo-mux --transcode: %7.2f s  peak %7.1f MiB  PSNR %s dB  %s bytes\n' "$cw" \
  "$(awk "BEGIN{print $cm/1024}")" "$cp" "$(stat -c %s "$data/carvo.mp4")"
printf 'ffmpeg libx264       : %7.2f s  peak %7.1f MiB  PSNR %s dB  %s bytes\n' "$fw" \
  "$(awk "BEGIN{print $fm/1024}")" "$fp" "$(stat -c %s "$data/ffmpeg.mp4")"
printf 'ratio carvo/ffmpeg: %.3f (target <= 1.05); PSNR difference %.3f dB (target within 0.1)\n' \
  "$(awk "BEGIN{print $cw/$fw}")" "$(awk "BEGIN{print $cp-$fp}")"
