#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own, or when the
# multiplexer includes the transcoder. Reads the quoted #include lines of the tree.
# Usage: tools/check_layering.sh [source root]
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"

# folder prefix -> the prefixes its files may include (their own folder included).
allowed_for() {
  case $1 in
    base/*) echo "base/ platform/" ;;
    platform/*) echo "platform/ base/" ;;
    media/*) echo "media/ base/" ;;
    bitstream/*) echo "bitstream/ media/ base/" ;;
    codec/*) echo "codec/ bitstream/ media/ base/" ;;
    modules/libcarvo_util/*) echo "modules/libcarvo_util/ base/" ;;
    modules/libcarvo/*) echo "modules/libcarvo/ modules/libcarvo_util/ codec/ bitstream/ media/ base/ platform/" ;;
    *) echo "" ;;
  esac
}

status=0
while IFS= read -r file; do
  allowed=$(allowed_for "$file")
  [ -n "$allowed" ] || continue
  while IFS= read -r inc; do
    # Only the tree's own headers: a name with a folder of the layout.
    case $inc in
      base/*|platform/*|media/*|bitstream/*|codec/*|modules/*) ;;
      *) continue ;;
    esac
    ok=0
    for prefix in $allowed; do
      case $inc in "$prefix"*) ok=1 ;; esac
    done
    if [ $ok = 0 ]; then
      echo "$file includes $inc, above its layer"
      status=1
    fi
    # The multiplexer never depends on the transcoder or the frame reader.
    case $file in
      modules/libcarvo/libcarvo*|modules/libcarvo/common*|modules/libcarvo/merge*|\
      modules/libcarvo/media_info*|modules/libcarvo/param*)
        case ${inc##*/} in
          transcode*|frame_reader*|frame_rate_processor*)
            echo "$file (multiplexer) includes $inc (transcoder)"
            status=1 ;;
        esac ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find base platform media bitstream codec modules -type f \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) 2>/dev/null | sort)

[ $status = 0 ] && echo "layering ok"
exit $status
