"""The command line's parser: for arguments that start with a command's name
it is made of that command alone, and parses, fails and helps exactly as the
parser of every command does (same values, messages and exit codes)."""

import pytest
from zantic.cli import app

ARGUMENTS = [
    ["to-binary", "-q", "-f", "--any-producer", "a.gcode", "b.gcode"],
    ["to-binary", "--gcode-compression", "deflate", "--checksum", "none", "-j", "2", "-o", "-", "a.gcode"],
    ["to-ascii", "--no-verify", "--out-dir", "out", "a.bgcode"],
    ["post-process", "a.gcode"],
    ["info", "-va", "a.bgcode"],
    ["verify", "a.bgcode"],
    ["thumbnails", "a.bgcode", "--out-dir", "x"],
    ["analyse", "--json", "a.gcode"],
    # Help of one command, and faults of each kind.
    ["to-binary", "--help"],
    ["to-binary"],
    ["to-binary", "a.gcode", "--bogus"],
    ["to-binary", "--gcode-compression", "nope", "a.gcode"],
    ["to-binary", "-o", "x", "-c", "a.gcode"],
    ["to-binary", "--threads", "0", "a.gcode"],
    ["to-ascii", "--any", "a.bgcode"],
    ["info", "a.bgcode", "extra", "-v", "more"],
    # Arguments that do not start with a command: the whole parser.
    ["--help"],
    ["--help", "info"],
    ["-q", "to-binary", "a.gcode"],
    ["nope"],
    ["nope", "to-binary", "a.gcode"],
    [],
]


def parsed(capsys, parser, argv):
    """What parsing `argv` gives: the values (but the subparser), or the exit code, and the output."""
    try:
        values = vars(parser.parse_args(argv))
        values.pop("parser")
    except SystemExit as stop:
        values = {"exit": stop.code}
    out, err = capsys.readouterr()
    return values, out, err


@pytest.mark.parametrize("argv", ARGUMENTS, ids=" ".join)
def test_the_parser_of_the_named_command_is_the_whole_parser(capsys, monkeypatch, argv):
    monkeypatch.setenv("COLUMNS", "100")
    alone = parsed(capsys, app.build_parser(argv), argv)
    assert alone == parsed(capsys, app.build_parser(), argv)
    assert alone[1] or alone[2] or "run" in alone[0]
