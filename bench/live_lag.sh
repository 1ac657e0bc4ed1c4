#!/usr/bin/env bash
# A 1080p30 recording written in real time and followed by a session on its growing files:
# time from the first video record to the start event, and the lag from each record's
# append to its packet reaching the MP4 writer (median, max). Targets: start <= 1 s,
# median lag < 0.5 s.
# Usage: bench/live_lag.sh [build-dir] [seconds]   (defaults: build/bench, 30)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
seconds=${2:-30}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCARVO_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-8}" --target live_lag make_recording >/dev/null

data="$build/bench-data/live-${seconds}s"
mkdir -p "$data"
if [ ! -s "$data/v.h264" ] || [ ! -s "$data/a.aac" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" -t "$seconds" \
    -c:v libx264 -preset ultrafast -b:v 8M -maxrate 8M -bufsize 16M -g 60 -bf 0 \
    -pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264 "$data/v.h264.part"
  mv "$data/v.h264.part" "$data/v.h264"
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
    -ac 2 -c:a aac -b:a 128k -f adts "$data/a.aac.part"
  mv "$data/a.aac.part" "$data/a.aac"
fi
"$build/bench/live_lag" "$build/tools/make_recording" "$data/v.h264" "$data/a.aac" "$data"
