"""The type stub beside the module: what pybind11-stubgen makes of the built module, and
mypy --strict on the examples with it. `make check-stubs` installs both tools."""

import ast
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import morvane

ROOT = Path(__file__).resolve().parents[1]
STUB = ROOT / "src" / "module" / "morvane.pyi"
INSTALLED = Path(morvane.__file__).with_name("morvane.pyi")
# The stub-only package (PEP 561) that mypy reads from site-packages.
STUB_PACKAGE = Path(morvane.__file__).with_name("morvane-stubs") / "__init__.pyi"


def need(tool: str) -> None:
    if importlib.util.find_spec(tool) is None:
        pytest.skip(f"{tool} is not installed here (make check-stubs installs it)")


def signatures(source: str) -> dict[str, str]:
    """Each definition of a stub by qualified name: decorators, arguments with their
    annotations, result and docstring, with formatting, comments and imports dropped."""
    found: dict[str, str] = {}

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                found[prefix + node.name] = f"class({', '.join(map(ast.unparse, node.bases))})"
                visit(node.body, f"{prefix}{node.name}.")
            elif isinstance(node, ast.FunctionDef):
                decorators = "".join(f"@{ast.unparse(d)} " for d in node.decorator_list)
                result = ast.unparse(node.returns) if node.returns else "?"
                found[prefix + node.name] = \
                    f"{decorators}({ast.unparse(node.args)}) -> {result}: {ast.get_docstring(node)}"
            elif isinstance(node, ast.AnnAssign):
                found[prefix + ast.unparse(node.target)] = ast.unparse(node)

    tree = ast.parse(source)
    found["<module docstring>"] = str(ast.get_docstring(tree))
    visit(tree.body, "")
    return found


def test_stub_matches_what_pybind11_stubgen_generates(tmp_path):
    need("pybind11_stubgen")
    subprocess.run([sys.executable, "-m", "pybind11_stubgen", "--exit-code", "-o", str(tmp_path), "morvane"],
                   check=True, capture_output=True, text=True)
    generated = (tmp_path / "morvane.pyi").read_text()
    assert signatures(STUB.read_text()) == signatures(generated)


def test_stub_is_installed_next_to_the_module_and_as_the_stub_package():
    assert INSTALLED.read_bytes() == STUB.read_bytes()
    assert STUB_PACKAGE.read_bytes() == STUB.read_bytes()


def mypy(tmp_path, *targets):
    # No MYPYPATH: mypy finds the stub package in the environment's site-packages, as it
    # does for users.
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", str(tmp_path / "cache"), *targets], env=env, capture_output=True, text=True,
                          cwd=tmp_path)


def test_examples_pass_mypy_strict(tmp_path):
    need("mypy")
    run = mypy(tmp_path, str(ROOT / "examples"))
    assert run.returncode == 0, run.stdout + run.stderr


def test_mypy_reads_the_frame_types_from_the_installed_stub_package(tmp_path):
    need("mypy")
    (tmp_path / "use.py").write_text(
        "import morvane\n"
        "s = morvane.H264DecoderSession('a.mp4')\n"
        "reveal_type(s[0].planes)\n"
        "reveal_type(s.get_frames([1, 2]))\n"
        "reveal_type(s.time_base)\n"
        "reveal_type(s.get_batch([1, 2], dtype='int16'))\n"
        "reveal_type(s.get_batch([1]).qp)\n"
        "reveal_type(s.frame_times)\n"
        "reveal_type(s.index_at(1.5))\n"
        "reveal_type(s.get_frames_at_times([0.5, 1.0]))\n"
        "name: str = s[-1].pts\n")
    run = mypy(tmp_path, "use.py")
    out = run.stdout
    assert re.search(r'Revealed type is "tuple\[numpy\.ndarray\[.*unsignedinteger\[[\w.]*_8Bit\]\]\] \| '
                     r'numpy\.ndarray\[.*unsignedinteger\[[\w.]*_16Bit\]\]\], \.\.\.\]"', out), out
    assert 'Revealed type is "list[morvane.Frame]"' in out, out
    assert 'Revealed type is "fractions.Fraction"' in out, out
    assert 'Revealed type is "morvane.Batch"' in out, out
    assert re.search(r'Revealed type is "numpy\.ndarray\[.*signedinteger\[[\w.]*_8Bit\]\]\]"', out), out
    assert re.search(r'Revealed type is "numpy\.ndarray\[.*numpy\.float64\]\]"', out), out
    assert 'Revealed type is "int"' in out, out
    assert out.count('Revealed type is "list[morvane.Frame]"') == 2, out
    assert 'Incompatible types in assignment (expression has type "int", variable has type "str")' in out, out
