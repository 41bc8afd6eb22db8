"""The examples as a user runs them: the demo's picture, summary and refusals, the toy
deblocking filter, and the parallel pipeline."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import morvane
from reference import decode_all, ffprobe_frame_count

for package in ("matplotlib", "PIL", "tqdm"):
    pytest.importorskip(package, reason=f"{package} is not installed here (make examples-deps installs it)")

from PIL import Image  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def run(script, *args, cwd, env=None):
    return subprocess.run([sys.executable, str(EXAMPLES / script), *map(str, args)],
                          cwd=cwd, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)


def x264_stats(path):
    """[(type, QP)] of each input picture, in display order, from an x264 first-pass stats file."""
    pictures = {}
    for line in path.read_text().splitlines():
        if m := re.match(r"in:(\d+) .*type:(\S) .*q:([\d.]+) ", line):
            pictures[int(m[1])] = (m[2], float(m[3]))
    return [pictures[i] for i in range(len(pictures))]


def test_demo_draws_the_bundled_clip(tmp_path):
    done = run("demo.py", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    png = tmp_path / "out" / "demo.png"
    assert f"wrote {png}" in done.stdout
    image = np.asarray(Image.open(png).convert("RGB")).astype(int)
    assert image.shape == (500, 1200, 3)
    # The luma panel on the left is gray, the heatmap on the right is in colour.
    left, right = image[:, :550], image[:, 600:]
    gray = (left.max(axis=2) == left.min(axis=2))
    assert len(np.unique(left[gray][:, 0])) > 20
    assert (right.max(axis=2) - right.min(axis=2) > 100).mean() > 0.2


def test_demo_summary_gives_each_pictures_qp_and_type_as_x264_chose_them(clip, tmp_path):
    # Constant QP per picture type: each frame's mean, min and max are the QP x264 gave it.
    stats = x264_stats(clip("qp_ratios.stats"))
    done = run("demo.py", clip("qp_ratios.mkv"), "--rows", 0, "--out", tmp_path / "f.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = re.findall(r"^ *(\d+) +(\S) +([\d.]+) +(\d+) +(\d+)$", done.stdout, re.M)
    # x264's b is a B-picture that no other picture refers to; ffprobe says B for both.
    assert [(int(i), t, float(mean), int(lo), int(hi)) for i, t, mean, lo, hi in rows] == \
        [(i, t.upper(), q, int(q), int(q)) for i, (t, q) in enumerate(stats)]
    assert "per picture type (as the decoder reports it)" in done.stdout
    i_frames = [q for t, q in stats if t == "I"]
    assert re.search(rf"^ +I +{len(i_frames)} +{i_frames[0]:.1f} ", done.stdout, re.M)


def test_demo_takes_picture_types_from_the_module_without_ffprobe(tmp_path):
    done = run("demo.py", "--rows", 1, cwd=tmp_path, env={**os.environ, "PATH": str(tmp_path)})
    assert done.returncode == 0, done.stderr
    assert re.search(r"^ +0 +I ", done.stdout, re.M)
    assert re.search(r"^ +all +100 ", done.stdout, re.M)
    assert re.search(r"frame 50 \(I\), luma beside its QP map$", done.stdout, re.M)


@pytest.mark.parametrize("where, given, shown", [
    ("root", None, "examples/media/sample.mp4"),        # make demo, as the README shows it
    ("elsewhere", None, str(EXAMPLES / "media" / "sample.mp4")),
    ("elsewhere", "./clip.mp4", "./clip.mp4"),
    ("elsewhere", "sub//../clip.mp4", "sub//../clip.mp4"),
])
def test_demo_names_the_file_as_it_was_given(tmp_path, where, given, shown):
    (tmp_path / "sub").mkdir()
    os.symlink(EXAMPLES / "media" / "sample.mp4", tmp_path / "clip.mp4")
    out = tmp_path / "out.png"
    done = run("demo.py", *([given] if given else []), "--out", out,
               cwd=EXAMPLES.parent if where == "root" else tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"{shown}: 320x240 yuv420p, 25 fps, 100 frames\n")


@pytest.mark.parametrize("args, message", [
    (["missing.mp4"], r"no such file: missing\.mp4"),
    (["text.mp4"], r"Cannot open input video: text\.mp4"),
    (["--frame", "100"], r"frame 100 is out of range: .*sample\.mp4 has 100 frames, 0 to 99"),
    (["--frame", "-1"], r"frame -1 is out of range"),
    (["--frame", "two"], r"argument --frame: invalid int value: 'two'"),
    (["--out", "text.mp4/demo.png"], r"cannot write text\.mp4/demo\.png: Not a directory"),
    (["--out", "."], r"cannot write \.: Is a directory"),
])
def test_demo_refuses_bad_arguments(tmp_path, args, message):
    (tmp_path / "text.mp4").write_text("not a video\n")
    done = run("demo.py", *args, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stdout == ""
    # FFmpeg may have printed its own complaint before the usage and the message.
    *_, usage, error = done.stderr.splitlines()
    assert usage.startswith("usage: demo.py")
    assert re.match(rf"demo\.py: error: {message}", error), error
    assert not (tmp_path / "out").exists()


def load_example(name):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("name, pix_fmt", [("qp30.mp4", "yuv420p"), ("yuv420p10.mp4", "yuv420p10le")])
def test_toy_deblocking_moves_a_key_frame_toward_ffmpegs_loop_filter(clip, name, pix_fmt):
    # In an intra picture the loop filter changes nothing that prediction uses, so FFmpeg's
    # deblocked frame 0 is its loop filter applied to the undeblocked one.
    qp_deblock = load_example("qp_deblock")
    path = clip(name)
    session = morvane.H264DecoderSession(str(path))
    luma = session.get_plane_data(0, 0)[:, :session.width]
    after = qp_deblock.deblock(luma, session.get_qpmap(0), (1 << qp_deblock.bit_depth(pix_fmt)) - 1)
    assert after.dtype == luma.dtype and after.shape == luma.shape
    deblocked = decode_all(path, pix_fmt, session.width, session.height, deblock=True)[0][0].astype(int)
    assert np.abs(after - deblocked).mean() < 0.8 * np.abs(luma - deblocked).mean()


def test_qp_deblock_writes_its_crop(clip, tmp_path):
    done = run("qp_deblock.py", clip("small_gop.mp4"), "--frame", 3, "--out", tmp_path / "crop.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    before, after = map(float, re.search(r"blockiness .*: ([\d.]+) before, ([\d.]+) after", done.stdout).groups())
    assert after < before
    # Three 96 x 64 panels, scaled 4x, 8 samples apart.
    assert Image.open(tmp_path / "crop.png").size == (3 * 384 + 16, 256)


def test_pipeline_decodes_every_frame_in_each_mode(clip, tmp_path):
    files = [clip("small_gop.mp4"), clip("small_gop.mkv")]
    done = run("pipeline.py", *files, "--copies", 2, "--workers", 2, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = re.findall(r"^(serial|threads|processes) +(\d+) +(\d+) ", done.stdout, re.M)
    frames = 2 * sum(ffprobe_frame_count(f) for f in files)
    assert rows == [("serial", "1", str(frames)), ("threads", "2", str(frames)), ("processes", "2", str(frames))]


def test_distributed_example_on_a_two_worker_cluster_gives_the_serial_table(clip, tmp_path):
    pytest.importorskip("distributed", reason="dask.distributed is not installed here (make examples-deps installs it)")
    folder = tmp_path / "videos"
    (folder / "more").mkdir(parents=True)
    names = ["small_gop.mp4", "small_gop.mkv", "small_gop.ts", "qp30.mp4", "open_gop.mov", "hevc.mp4",
             "qp30_10bit.mp4"]
    for k, name in enumerate(names):
        (folder / ("more" if k % 2 else "") / name).symlink_to(clip(name))
    # A name that is not UTF-8, as a camera's card may hold, and a file cut short, of which
    # the 20 frames whose packets are whole are indexed.
    os.symlink(clip("small_gop.h264"), os.fsencode(folder) + b"/caf\xe9.h264")
    whole = clip("small_gop_faststart.mp4").read_bytes()
    (folder / "cut.mp4").write_bytes(whole[:len(whole) * 8 // 10])
    (folder / "notes.txt").write_text("not a video\n")
    tables = {}
    for mode in (["--workers", 2], ["--serial"]):
        out = tmp_path / f"{mode[0]}.csv"
        done = run("distributed.py", folder, "--out", out, *mode, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert done.stdout == f"wrote {out}: 9 files, {100 + 150 + 50 + 4 * 25 + 20} frames, 1 failed\n"
        assert "9/9" in done.stderr  # the progress bar
        tables[mode[0]] = out.read_bytes()
    assert tables["--workers"] == tables["--serial"]
    rows = {Path(os.fsdecode(r.split(b",")[0])).name: os.fsdecode(r).split(",")
            for r in tables["--serial"].splitlines()[1:]}
    assert rows["hevc.mp4"][-1] == f"Not an H.264 stream: hevc in: {folder / 'more' / 'hevc.mp4'}"
    assert rows[os.fsdecode(b"caf\xe9.h264")][1:3] == ["25", "25"]
    # Constant QP 30 from the encoder's settings: the statistics must say exactly that.
    qp30 = rows["qp30.mp4"][1:]
    assert qp30[:7] == ["100", "100", "320", "240", "25.0", "yuv420p", "8"]
    assert qp30[7:] == [str(100 * 15 * 20), "30.0", "0.0", "30", "30", "-2", "-2", ""]  # x264 offsets chroma by -2
    # The depth column tells apart the QPs of streams whose QP scales differ.
    assert rows["qp30_10bit.mp4"][1:9] == ["50", "50", "320", "240", "25.0", "yuv420p10le", "10", str(50 * 300)]
    assert rows["qp30_10bit.mp4"][9] == "30.0"
    cut = rows["cut.mp4"]
    assert cut[1:3] == ["20", "20"] and cut[9] != "" and cut[-1] == ""


def test_distributed_example_over_urls_with_an_index_folder_gives_the_table_of_local_paths(clip, tmp_path, http):
    pytest.importorskip("distributed", reason="dask.distributed is not installed here (make examples-deps installs it)")
    folder = tmp_path / "videos"
    (folder / "more").mkdir(parents=True)
    names = ["small_gop.mp4", "more/small_gop.ts", "more/qp30.mp4", "open_gop.mov", "hevc.mp4"]
    for name in names:
        (folder / name).symlink_to(clip(Path(name).name))
    whole = clip("small_gop_faststart.mp4").read_bytes()
    (folder / "cut.mp4").write_bytes(whole[:len(whole) * 8 // 10])
    names.append("cut.mp4")
    root = http.serve(folder, name=f"videos-{tmp_path.name}")
    urls = [f"{root}/{name}" for name in names]
    local = tmp_path / "local.csv"
    done = run("distributed.py", folder, "--out", local, "--serial", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    index_dir = tmp_path / "indexes"
    # The first run indexes each video (the HEVC file has none), the second opens every
    # one with its index, on a cluster whose workers read from nginx.
    for mode, opened, made in ((["--serial"], 0, 5), (["--workers", 2], 5, 0)):
        out = tmp_path / f"urls{mode[0]}.csv"
        done = run("distributed.py", *urls, "--out", out, "--index-dir", index_dir, *mode, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert done.stdout == (f"wrote {out}: 6 files, {100 + 4 * 25 + 100 + 20} frames, 1 failed; "
                               f"{opened} opened with their index, {made} indexed into {index_dir}\n")
        assert sorted(p.name.split("-")[0] for p in index_dir.iterdir()) == \
            sorted(Path(n).name for n in names if n != "hevc.mp4")
        # The same table as the local files', but for the sources' names.
        table = out.read_text().replace(root, str(folder))
        assert table.replace(repr(str(folder / "hevc.mp4")), str(folder / "hevc.mp4")) == local.read_text()
    # An index that no longer matches its video is replaced, and the row still comes.
    (folder / "cut.mp4").write_bytes(whole[:len(whole) * 9 // 10])
    done = run("distributed.py", *urls, "--out", out, "--index-dir", index_dir, "--serial", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith(f"; 4 opened with their index, 1 indexed into {index_dir}\n")


@pytest.mark.parametrize("table", [False, True], ids=["sidecars", "one-table"])
def test_index_once_indexes_a_folder_and_opens_each_video_with_its_index(clip, tmp_path, table):
    folder = tmp_path / "videos"
    folder.mkdir()
    for name in ("small_gop.mp4", "small_gop.ts"):
        (folder / name).write_bytes(clip(name).read_bytes())
    where = ["--table", str(tmp_path / "index.sqlite")] if table else []
    done = run("index_once.py", folder, "--check", *where, cwd=tmp_path)
    assert done.returncode == 1 and done.stdout.count("no index") == 2
    done = run("index_once.py", folder, *where, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert re.findall(r"bytes of index per frame", done.stdout) == ["bytes of index per frame"] * 2
    assert sorted(p.name for p in folder.iterdir() if p.suffix == ".morvane-index") == \
        ([] if table else ["small_gop.mp4.morvane-index", "small_gop.ts.morvane-index"])
    done = run("index_once.py", folder, "--check", *where, cwd=tmp_path)
    assert done.returncode == 0 and done.stdout.count("matches") == 2, done.stdout
    # A video changed after indexing is refused by its index.
    (folder / "small_gop.ts").write_bytes(clip("small_gop.ts").read_bytes()[:-188])
    done = run("index_once.py", folder, "--check", *where, cwd=tmp_path)
    assert done.returncode == 1 and "Index does not match the source: size" in done.stdout
    indexed = load_example("index_once")
    session = indexed.open_indexed(str(folder / "small_gop.mp4"), table=where[1] if table else None)
    assert session.num_frames == morvane.H264DecoderSession(folder / "small_gop.mp4").num_frames
