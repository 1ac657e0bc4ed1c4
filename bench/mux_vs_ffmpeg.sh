#!/usr/bin/env bash
# Times carvo-mux (output check included) against `ffmpeg -c copy -movflags faststart` on
# the same 5-minute 1080p30 8 Mbit/s H.264 + AAC recording, and prints the wall-time ratio
# and both peak memory figures. Target: ratio <= 1.0 and carvo's peak under 64 MiB.
# Usage: bench/mux_vs_ffmpeg.sh [build-dir] [seconds]   (defaults: build/bench, 300)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
seconds=${2:-300}
runs=${RUNS:-3}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target carvo-mux make_recording >/dev/null

data="$build/bench-data/${seconds}s"
mkdir -p "$data"
# The streams are made once and kept: encoding them costs far more than the runs.
if [ ! -s "$data/v.h264" ] || [ ! -s "$data/a.aac" ]; then
  echo "making a ${seconds} s 1080p30 recording (once)..."
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" -t "$seconds" \
    -c:v libx264 -preset ultrafast -b:v 8M -maxrate 8M -bufsize 16M -g 60 -bf 0 \
    -pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264 "$data/v.h264.part"
  mv "$data/v.h264.part" "$data/v.h264"
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
    -ac 2 -c:a aac -b:a 128k -f adts "$data/a.aac.part"
  mv "$data/a.aac.part" "$data/a.aac"
fi
if [ ! -s "$data/rec/video.index" ]; then
  rm -rf "$data/rec"
  "$build/tools/make_recording" --video "$data/v.h264" --audio "$data/a.aac" --out "$data/rec" >/dev/null
fi

# Prints "wall_seconds peak_kib" of one command.
measure() {
  local log
  log=$(mktemp)
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; cat "$log" >&2; exit 1; }
  tail -1 "$log"
  rm -f "$log"
}

best() {  # smallest wall time of $runs runs, with the largest peak seen
  local w m bw="" bm=0
  for _ in $(seq "$runs"); do
    rm -f "$data/out.mp4"
    read -r w m < <(measure "$@")
    if [ -z "$bw" ] || awk "BEGIN{exit !($w < $bw)}"; then bw=$w; fi
    [ "$m" -gt "$bm" ] && bm=$m
  done
  echo "$bw $bm"
}

sync
read -r cw cm < <(best "$build/examples/carvo-mux" --video "$data/rec/video.content" "$data/rec/video.index" \
  --audio "$data/rec/audio.content" "$data/rec/audio.index" -o "$data/out.mp4")
read -r fw fm < <(best ffmpeg -nostdin -v error -y -i "$data/v.h264" -i "$data/a.aac" -c copy \
  -movflags faststart "$data/out.mp4")
rm -f "$data/out.mp4"

size=$(du -m "$data/v.h264" | cut -f1)
printf 'recording: %s s, video %s MiB\n' "$seconds" "$size"
printf 'carvo-mux: %6.2f s  peak %6.1f MiB\n' "$cw" "$(awk "BEGIN{print $cm/1024}")"
printf 'ffmpeg   : %6.2f s  peak %6.1f MiB\n' "$fw" "$(awk "BEGIN{print $fm/1024}")"
printf 'ratio carvo/ffmpeg: %.2f (target <= 1.00); carvo peak target < 64 MiB\n' \
  "$(awk "BEGIN{print $cw/$fw}")"
