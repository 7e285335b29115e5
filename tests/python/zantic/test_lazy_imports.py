"""`import zantic` and `zantic --version` load neither the compiled module nor
the parser: the API is imported on first use, and every name of
``zantic.__all__`` is still there (``verify`` stays the function whichever
way its module was first imported)."""

import json
import subprocess
import sys

import _zantic
import zantic


def run_python(code):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


# The modules loaded are listed before json is imported to print them (json imports re, enum, collections).
LOADED = (
    "import sys; loaded = sorted(m for m in sys.modules if m in HEAVY or m.startswith('zantic'))\n"
    "import json; print(json.dumps(loaded))"
)
HEAVY = "HEAVY = {'_zantic', 'argparse', 'dataclasses', 'tempfile', 'shutil', 'typing'}\n"
# What a conversion with the defaults does without: each costs its start more
# than a small file's conversion (collections, with functools, comes with
# contextlib; enum with signal).
START_COSTS = {
    "argparse",
    "dataclasses",
    "tempfile",
    "shutil",
    "typing",
    "contextlib",
    "threading",
    "collections",
    "signal",
    "enum",
}


def test_import_loads_only_the_package_frame():
    loaded = json.loads(run_python(HEAVY + "import zantic\n" + LOADED))
    assert loaded == ["zantic", "zantic._version", "zantic.errors"]


def test_version_answers_without_the_parser():
    out = run_python(HEAVY + "import zantic.cli\nzantic.cli.main(['--version'])\n" + LOADED)
    version, loaded = out.splitlines()
    assert version == f"zantic {zantic.__version__}" and zantic.__version__ == _zantic.__version__
    assert json.loads(loaded) == ["zantic", "zantic._version", "zantic.cli", "zantic.errors"]


def test_every_public_name_resolves_and_verify_stays_the_function():
    out = run_python(
        "import zantic.verify, zantic\n"
        "from zantic.cli import info\n"
        "missing = [name for name in zantic.__all__ if not hasattr(zantic, name)]\n"
        "print(missing, callable(zantic.verify), zantic.verify.__module__, set(zantic.__all__) <= set(dir(zantic)))\n"
    )
    assert out.split() == ["[]", "True", "zantic.verify", "True"]
    try:
        zantic.no_such_name  # noqa: B018
    except AttributeError as error:
        assert "no_such_name" in str(error)
    else:
        raise AssertionError("an unknown name must raise AttributeError")


def test_a_conversion_with_the_defaults_imports_neither_the_configuration_nor_the_block_reader(tmp_path):
    source = tmp_path / "tiny.gcode"
    source.write_text("G28\nG1 X1 Y1 E0.1 F1800\n")
    code = (
        f"HEAVY = {START_COSTS!r}\n"
        f"import zantic\nzantic.to_binary({str(source)!r}, any_producer=True)\n"
        f"zantic.to_binary_bytes(open({str(source)!r}, 'rb').read(), any_producer=True)\n" + LOADED
    )
    loaded = json.loads(run_python(code))
    assert not (START_COSTS | {"zantic.config", "zantic._blocks"}) & set(loaded), loaded
    assert (tmp_path / "tiny.bgcode").stat().st_size > 0


def test_a_conversion_through_the_command_line_imports_neither_dataclasses_nor_typing(tmp_path):
    source = tmp_path / "tiny.gcode"
    source.write_text("G28\nG1 X1 Y1 E0.1 F1800\n")
    code = (
        "HEAVY = {'dataclasses', 'typing', 'inspect'}\n"
        "import zantic.cli\n"
        f"code = zantic.cli.main(['to-binary', '-q', '--any-producer', {str(source)!r}])\n" + LOADED
    )
    loaded = json.loads(run_python(code))
    assert not {"dataclasses", "typing", "inspect"} & set(loaded), loaded
    assert (tmp_path / "tiny.bgcode").stat().st_size > 0


# What the command line's plain arguments are parsed and run without: argparse
# (with re, gettext and locale), and the modules that cost a command's start
# more than a small file's conversion (enum comes with signal; threading, as
# the files of a plain command line convert on native threads).
CLI_START_COSTS = {
    "argparse",
    "re",
    "gettext",
    "locale",
    "enum",
    "signal",
    "contextlib",
    "functools",
    "collections",
    "threading",
}


def test_a_plain_command_line_needs_neither_argparse_nor_what_it_imports(tmp_path):
    source = tmp_path / "tiny.gcode"
    source.write_text("G28\nG1 X1 Y1 E0.1 F1800\n")
    code = (
        f"HEAVY = {CLI_START_COSTS!r}\n"
        "import zantic.cli\n"
        f"code = zantic.cli.main(['to-binary', '-q', '-f', '--any-producer', {str(source)!r}])\n" + LOADED
    )
    loaded = json.loads(run_python(code))
    assert not (CLI_START_COSTS | {"zantic.cli.info", "zantic.cli.analyse", "zantic.cli.parser"}) & set(loaded), loaded
    assert (tmp_path / "tiny.bgcode").stat().st_size > 0


# Two threads make their first use of the API at once, and the load of
# _zantic fails in the first (as under an address-space cap: "failed to map
# segment"). The second waited for zantic.convert, which the first left half
# made: it loads it anew and gets the function, not an AttributeError.
FAILED_LOAD_IN_ANOTHER_THREAD = r"""
import importlib.abc, sys, threading, time, zantic

class FirstLoadFails(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def __init__(self):
        self.calls = 0
    def find_spec(self, name, path, target=None):
        if name != "_zantic":
            return None
        self.calls += 1
        if self.calls > 1:
            return None  # the ordinary finders load it
        return importlib.util.spec_from_loader(name, self)
    def create_module(self, found):
        time.sleep(0.5)  # the second thread now waits for zantic.convert
        raise ImportError("failed to map segment from shared object")
    def exec_module(self, module):
        pass

import importlib.util
sys.meta_path.insert(0, FirstLoadFails())
got = {}

def first_use(name):
    try:
        got[name] = zantic.to_binary.__name__
    except Exception as error:
        got[name] = type(error).__name__

first = threading.Thread(target=first_use, args=("first",))
first.start()
time.sleep(0.1)
second = threading.Thread(target=first_use, args=("second",))
second.start()
first.join()
second.join()
print(got["first"], got["second"])
"""


def test_a_first_use_waiting_for_a_load_that_failed_in_another_thread_loads_anew():
    assert run_python(FAILED_LOAD_IN_ANOTHER_THREAD).split() == ["ImportError", "to_binary"]
