"""The type stub beside the module: what pybind11-stubgen makes of the built module, and
mypy --strict on the examples with it. `make check-stubs` installs both tools."""

import ast
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

import morvane

ROOT = Path(__file__).resolve().parents[1]
STUB = ROOT / "src" / "module" / "morvane.pyi"
INSTALLED = Path(morvane.__file__).with_name("morvane.pyi")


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


def test_stub_is_installed_next_to_the_module():
    assert INSTALLED.read_bytes() == STUB.read_bytes()


def test_examples_pass_mypy_strict(tmp_path):
    need("mypy")
    # mypy reads no single-file stub from site-packages (that needs a package with
    # py.typed), so it is given the installed stub's folder. A copy, since that folder
    # holds every other installed package too.
    (tmp_path / "stubs").mkdir()
    (tmp_path / "stubs" / "morvane.pyi").write_bytes(INSTALLED.read_bytes())
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                          "--cache-dir", str(tmp_path / "cache"), str(ROOT / "examples")],
                         env={**os.environ, "MYPYPATH": str(tmp_path / "stubs")}, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
