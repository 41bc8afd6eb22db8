"""Opens a video with morvane and prints what the session knows about it.

    python examples/demo.py [VIDEO]      (default: the bundled sample clip)
"""

import sys
from pathlib import Path

import morvane

PROPERTIES = ("width", "height", "mb_cols", "mb_rows", "num_frames", "fps", "fps_num", "fps_den",
              "pix_fmt", "bytes_per_sample")


def main(argv: list[str]) -> int:
    if len(argv) > 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path = Path(argv[1]) if len(argv) == 2 else Path(__file__).parent / "media" / "sample.mp4"
    try:
        session = morvane.H264DecoderSession(str(path))
    except RuntimeError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1
    print(path)
    for name in PROPERTIES:
        print(f"  {name:17} {getattr(session, name)!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
