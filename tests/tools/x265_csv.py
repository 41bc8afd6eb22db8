"""x265's per-frame CSV log of an encode: runs the ffmpeg command given after OUT with
csv=OUT added to its -x265-params and the stream thrown away. The encode is the same as the
catalogue clip's made by the same command, so the log tells what that clip was coded with.

    x265_csv.py OUT ffmpeg ARGS... -x265-params PARAMS ...
"""
import os
import subprocess
import sys

out, cmd = sys.argv[1], sys.argv[2:]
# x265 writes the header line only into a file that does not exist yet, and appends.
if os.path.exists(out):
    os.unlink(out)
at = cmd.index("-x265-params") + 1
cmd[at] += f":csv={out}:csv-log-level=1"
subprocess.run(cmd + ["-f", "null", "-"], check=True, stdin=subprocess.DEVNULL)
