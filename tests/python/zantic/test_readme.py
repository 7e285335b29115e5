"""The README's examples work: every fenced sh and python block runs, in
document order, in a folder that holds a slicer file named print.gcode."""

import os
import re
import shutil
import subprocess
import sys

import pytest
import support

README = os.path.join(support.ROOT, "README.md")
FENCE = re.compile(r"^```(sh|python)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def blocks():
    with open(README, encoding="utf-8") as f:
        return FENCE.findall(f.read())


def test_readme_examples_run(tmp_path, monkeypatch, capsys):
    found = blocks()
    assert {kind for kind, _ in found} == {"sh", "python"}
    shutil.copy(support.SAMPLE, tmp_path / "print.gcode")
    monkeypatch.chdir(tmp_path)
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    for number, (kind, code) in enumerate(found, 1):
        if kind == "sh":
            child = subprocess.run(["bash", "-e", "-c", code], env=env, capture_output=True, text=True, timeout=120)
            assert child.returncode == 0, f"README block {number}:\n{code}\n{child.stdout}{child.stderr}"
        else:
            exec(compile(code, f"README.md block {number}", "exec"), {"__name__": "__readme__"})
    capsys.readouterr()
    assert (tmp_path / "previews" / "print_16x16.png").exists()
    assert (tmp_path / "binary" / "print-again.bgcode").exists()


@pytest.mark.skipif(shutil.which("pyenv") is None and not os.environ.get("PYTHON"), reason="needs pyenv or PYTHON")
def test_the_install_command_finds_python_where_python313_is_a_shim_for_another_version(tmp_path):
    """`bash tools/python ...`, the README's install command, runs CPython 3.13
    even when the `python3.13` on PATH is a pyenv shim that fails (pyenv's
    global version is another)."""
    shim = tmp_path / "python3.13"
    shim.write_text("#!/bin/sh\necho 'pyenv: python3.13: command not found' >&2\nexit 127\n")
    shim.chmod(0o755)
    env = dict(os.environ, PATH=str(tmp_path) + os.pathsep + os.environ.get("PATH", ""))
    command = ["bash", os.path.join(support.ROOT, "tools", "python"), "-c", "import sys; print(sys.version_info[:2])"]
    child = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "(3, 13)"
