"""The command line's parsers. The quick parser takes a command's plain
arguments and gives the values argparse gives, or leaves them to argparse
(help, faults, rarer spellings). argparse's parser, for arguments that start
with a command's name, is made of that command alone and parses, fails and
helps exactly as the parser of every command does."""

import argparse

import pytest
from zantic.cli import app, parser, quick

# Arguments the quick parser takes itself: the common command lines, and spellings at their edges.
QUICK = [
    ["to-binary", "-q", "-f", "--any-producer", "a.gcode", "b.gcode"],
    ["to-binary", "--gcode-compression", "deflate", "--checksum", "none", "-j", "2", "-o", "-", "a.gcode"],
    ["to-binary", "--gcode-compression=Deflate", "--threads=3", "a.gcode", "-c"],
    ["to-binary", "-", "-o", "out.bgcode"],
    ["to-ascii", "--no-verify", "--out-dir", "out", "a.bgcode"],
    ["to-ascii", "--json", "--quiet", "--jobs", "1", "a.bgcode", "b.bgcode"],
    ["post-process", "a.gcode"],
    ["info", "-v", "-a", "a.bgcode"],
    ["verify", "a.bgcode"],
    ["thumbnails", "a.bgcode", "--out-dir", "x", "-f"],
    ["analyse", "--json", "a.gcode"],
    ["to-binary", "-o", "x", "--output", "y", "a.gcode"],
    ["to-ascii", "-o", "", "--jobs", "1", "--jobs", "3", "a=b.bgcode"],
    ["to-binary", "--out-dir=", "a.gcode", ""],
    ["to-binary", "--out-dir=-x", "-f", "-f", "-", "-"],
]
# Help of one command, faults of each kind and spellings only argparse takes.
OTHERS = [
    ["to-binary", "--help"],
    ["to-binary", "-h", "a.gcode"],
    ["to-binary"],
    ["to-binary", "a.gcode", "--bogus"],
    ["to-binary", "--gcode-compression", "nope", "a.gcode"],
    ["to-binary", "--gcode-compression"],
    ["to-binary", "-o", "x", "-c", "a.gcode"],
    ["to-binary", "--threads", "0", "a.gcode"],
    ["to-binary", "--threads", "-1", "a.gcode"],
    ["to-binary", "-j4", "a.gcode"],
    ["to-binary", "-qf", "a.gcode"],
    ["to-binary", "--force=yes", "a.gcode"],
    ["to-binary", "--", "-a.gcode"],
    ["to-binary", "-o=x", "a.gcode"],
    ["to-binary", "-1"],
    ["to-binary", "--out-dir", "-x", "a.gcode"],
    ["to-binary", "--threads=", "a.gcode"],
    ["to-ascii", "--any", "a.bgcode"],
    ["to-ascii", "--no-v", "a.bgcode"],
    ["info", "-va", "a.bgcode"],
    ["info", "a.bgcode", "extra", "-v", "more"],
    ["post-process", "a.gcode", "b.gcode"],
    ["thumbnails"],
    # Arguments that do not start with a command: the whole parser.
    ["--help"],
    ["--help", "info"],
    ["-q", "to-binary", "a.gcode"],
    ["nope"],
    ["nope", "to-binary", "a.gcode"],
    [],
]
ARGUMENTS = QUICK + OTHERS


def parsed(capsys, parse, argv):
    """What parsing `argv` gives: the values (but the subparser), or the exit code, and the output."""
    try:
        values = vars(parse(argv))
        values.pop("parser")
    except SystemExit as stop:
        values = {"exit": stop.code}
    out, err = capsys.readouterr()
    return values, out, err


def whole(argv):
    return parser.build_parser(app.all_commands()).parse_args(argv)


@pytest.mark.parametrize("argv", ARGUMENTS, ids=" ".join)
def test_each_parser_gives_what_the_whole_parser_gives(capsys, monkeypatch, argv):
    monkeypatch.setenv("COLUMNS", "100")
    expected = parsed(capsys, whole, argv)
    assert expected[1] or expected[2] or "run" in expected[0]
    assert parsed(capsys, lambda argv: parser.build_parser(app.all_commands(), argv).parse_args(argv), argv) == expected
    assert parsed(capsys, app.parse_arguments, argv) == expected
    command = [command for command in app.all_commands() if argv and command.name == argv[0]]
    quick_values = quick.parse(command[0], argv[1:]) if command else None
    assert (quick_values is not None) == (argv in QUICK)
    if quick_values is not None:
        assert isinstance(vars(quick_values).pop("parser"), quick.CommandParser)


def test_a_fault_the_command_finds_is_told_by_its_argparse_parser(capsys):
    args = app.parse_arguments(["to-binary", "-o", "x", "a.gcode", "b.gcode"])
    with pytest.raises(SystemExit) as stop:
        args.run(args)
    assert stop.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: zantic to-binary [-h]") and err.endswith(
        "zantic to-binary: error: -o/--output and -c/--stdout take exactly one input; use --out-dir for several\n"
    )


def test_the_hidden_help_is_argparse_s():
    assert quick.SUPPRESS == argparse.SUPPRESS


def test_each_command_is_found_in_its_module_and_the_help_lists_them_in_order():
    assert [command.name for command in app.all_commands()] == list(app.COMMAND_MODULES)
    assert {
        command.name: module for module in ("convert", "info", "analyse") for command in app.commands_of(module)
    } == (app.COMMAND_MODULES)
