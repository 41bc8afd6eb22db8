#!/usr/bin/env bash
# Made the bundled sample clip, sample.mp4 (kept in git, under 1 MB): 4 s of FFmpeg's
# test pattern at 320x240, 25 fps, H.264 High by libx264, GOP 50 with 3 B-frames.
set -euo pipefail
cd "$(dirname "$0")"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -pix_fmt yuv420p \
  -c:v libx264 -preset medium -crf 28 -x264-params keyint=50:min-keyint=50:bframes=3:scenecut=0 \
  sample.mp4
