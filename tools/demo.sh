#!/usr/bin/env bash
# The main job in one command: builds the library, makes a sample recording the way the
# recorder writes it (raw content + index pairs), turns it into an MP4 with carvo-mux and
# shows what ffprobe says of the result.
# Usage: tools/demo.sh [build-dir] [--growing]   (default build dir: build/demo)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/demo
growing=""
for a in "$@"; do
  case $a in
    --growing) growing=1 ;;
    *) build=$a ;;
  esac
done

echo "== building into $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target carvo-mux make_recording

work="$build/demo"
rm -rf "$work"
mkdir -p "$work"
echo "== making 10 s of H.264 + AAC with ffmpeg"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30" -t 10 \
  -c:v libx264 -preset veryfast -g 60 -bf 0 -pix_fmt yuv420p -bsf:v h264_mp4toannexb "$work/v.h264"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 10 \
  -ac 2 -c:a aac -b:a 128k -f adts "$work/a.aac"

out="$work/recording.mp4"
if [ -n "$growing" ]; then
  echo "== recording in real time while carvo-mux follows the growing files"
  "$build/tools/make_recording" --video "$work/v.h264" --audio "$work/a.aac" --out "$work/rec" --realtime &
  maker=$!
  sleep 1
  "$build/examples/carvo-mux" --growing --video "$work/rec/video.content" "$work/rec/video.index" \
    --audio "$work/rec/audio.content" "$work/rec/audio.index" -o "$out"
  wait "$maker"
else
  echo "== writing the raw recording"
  "$build/tools/make_recording" --video "$work/v.h264" --audio "$work/a.aac" --out "$work/rec"
  ls -l "$work/rec"
  echo "== carvo-mux"
  "$build/examples/carvo-mux" --video "$work/rec/video.content" "$work/rec/video.index" \
    --audio "$work/rec/audio.content" "$work/rec/audio.index" -o "$out"
fi

echo "== ffprobe $out"
ffprobe -v error -show_entries format=format_name,duration,size:stream=index,codec_name,codec_tag_string,width,height,r_frame_rate,sample_rate,channels,nb_frames,duration \
  -of default=noprint_wrappers=1 "$out"
echo "== decode check (no lines below means it decodes cleanly)"
ffmpeg -nostdin -v error -i "$out" -f null -
