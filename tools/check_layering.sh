#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own, or when the
# multiplexer includes the transcoder. Reads the quoted #include lines of the tree.
# Usage: tools/check_layering.sh [source root]
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"

# folder prefix -> the prefixes its files may include (their own folder included); media/
# and bitstream/ are peers above base/, and codec/ is the first layer to use both. The
# platform stand-ins' small interfaces sit at the bottom with base/, so any layer may use them.
allowed_for() {
  case $1 in
    base/*) echo "base/ platform/" ;;
    platform/*) echo "platform/ base/" ;;
    media/*) echo "media/ base/ platform/" ;;
    bitstream/*) echo "bitstream/ base/ platform/" ;;
    codec/*) echo "codec/ bitstream/ media/ base/ platform/" ;;
    modules/libcarvo_util/*) echo "modules/libcarvo_util/ base/ platform/" ;;
    modules/libcarvo/*) echo "modules/libcarvo/ modules/libcarvo_util/ codec/ bitstream/ media/ base/ platform/" ;;
    *) echo "" ;;
  esac
}

# Known breaches waiting for their owners, "file include" one a line: reported, not failed.
# Each one leaves this list with the change that mends it.
known=""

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
      if printf '%s\n' "$known" | grep -qxF "$file $inc"; then
        echo "known: $file includes $inc, above its layer"
      else
        echo "$file includes $inc, above its layer"
        status=1
      fi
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
