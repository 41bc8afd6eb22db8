"""The test media catalogue (media.py): a clip's stamp names its command as the project has
it, wherever the project lies, so that clones sharing the media folder keep each other's clips."""
import importlib.util
import shutil
from pathlib import Path

HERE = Path(__file__).parent


def test_a_clip_made_by_a_tool_is_known_by_the_same_stamp_in_every_clone(tmp_path, monkeypatch):
    monkeypatch.setenv("MORVANE_MEDIA_DIR", str(tmp_path / "media"))
    digests = []
    for clone in ("one", "two"):
        tests = tmp_path / clone / "tests"
        shutil.copytree(HERE / "tools", tests / "tools")
        shutil.copy(HERE / "media.py", tests / "media.py")
        spec = importlib.util.spec_from_file_location(f"media_{clone}", tests / "media.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        cmd = module.CATALOGUE["damaged_p.h264"]  # the clips it names left as they stand
        assert str(tests / "tools") in " ".join(cmd), "a command that runs one of the clone's tools"
        digests.append(module._digest(cmd))
        (tests / "tools" / "damage_annexb.py").write_text("# another tool\n")
        digests.append(module._digest(cmd))
    assert digests[0] == digests[2], "the same command in two clones"
    assert digests[0] != digests[1], "a tool's text counts"
