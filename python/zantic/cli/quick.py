"""The command line's quick parser, for the plain arguments of a command.

argparse, with what it imports (re, gettext, locale) and the making of a
command's parser, costs the start of every command more than converting a
small file. This parser records the arguments a command adds (``Recorder``
stands in for argparse's parser) and parses the plain cases itself: options
spelled in full (``--name value``, ``--name=value``, ``-x value``, flags) and
the inputs in one run. On anything else it gives up and argparse parses the
same arguments, with its help, messages and exit codes: "-h", an unknown,
shortened or joined option, "--", a value that starts with "-" (but "-"),
a value its type or choices refuse, two options of one exclusive group,
inputs split by options, or an argument setting it does not know.
"""

from __future__ import annotations

# typing is not imported at run time: the start stays short.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from argparse import ArgumentParser, Namespace
    from collections.abc import Callable, Sequence
    from typing import NoReturn

    from .jobs import Command
else:

    class Namespace:
        """The parsed arguments as attributes, as argparse.Namespace holds them."""

        def __init__(self, **values: object) -> None:
            self.__dict__.update(values)

        def __contains__(self, key: str) -> bool:
            return key in self.__dict__


# argparse.SUPPRESS (for a help text: the option is left out of the help),
# which a command's arguments name without importing argparse.
SUPPRESS = "==SUPPRESS=="

# The argument settings the quick parser follows; any other leaves the command to argparse.
ACTIONS = (None, "store", "store_true")
NARGS = (None, "+")


class Argument:
    """An argument a command added: an option (with its flags) or an input."""

    __slots__ = ("choices", "default", "dest", "exclusive", "nargs", "takes_value", "type")

    def __init__(
        self,
        dest: str,
        *,
        takes_value: bool,
        nargs: str | None,
        type: Callable[[str], object] | None,  # noqa: A002 (argparse's word)
        choices: Sequence[object] | None,
        default: object,
        exclusive: object | None,
    ) -> None:
        self.dest = dest
        self.takes_value = takes_value
        self.nargs = nargs
        self.type = type
        self.choices = choices
        self.default = default
        self.exclusive = exclusive

    def value(self, text: str) -> tuple[bool, object]:
        """(True, the value) as argparse makes it of `text`, or (False, None)
        where its type or choices refuse it (argparse then tells why)."""
        try:
            value = text if self.type is None else self.type(text)
        except Exception:  # argparse reports some, lets others through: its call decides
            return False, None
        if self.choices is not None and value not in self.choices:
            return False, None
        return True, value


class Recorder:
    """Takes argparse.ArgumentParser's place while a command adds its
    arguments (add_argument and its groups), recording them."""

    def __init__(self) -> None:
        self.options: dict[str, Argument] = {}
        self.inputs: list[Argument] = []
        self.arguments: list[Argument] = []
        self.plain = True  # False once an argument uses what this parser does not follow

    def add_argument(
        self,
        *flags: str,
        action: str | None = None,
        nargs: str | None = None,
        type: Callable[[str], object] | None = None,  # noqa: A002 (argparse's word)
        choices: Sequence[object] | None = None,
        default: object = None,
        dest: str | None = None,
        metavar: str | None = None,
        help: str | None = None,  # noqa: A002 (argparse's word)
        exclusive: object | None = None,
        **other: object,
    ) -> None:
        """Records an argument as argparse would take it (`exclusive`: its exclusive group)."""
        is_input = len(flags) == 1 and not flags[0].startswith("-")
        takes_value = action in (None, "store")
        if other or action not in ACTIONS or nargs not in NARGS or (nargs and not is_input):
            self.plain = False
        if isinstance(default, str) and type is not None:  # argparse converts such a default
            self.plain = False
        if action == "store_true" and default is None:
            default = False
        long = [flag for flag in flags if flag.startswith("--")]
        name = dest or (flags[0] if is_input else (long or flags)[0].lstrip("-").replace("-", "_"))
        argument = Argument(
            name,
            takes_value=takes_value,
            nargs=nargs,
            type=type,
            choices=choices,
            default=default,
            exclusive=exclusive,
        )
        self.arguments.append(argument)
        if is_input:
            self.inputs.append(argument)
        else:
            self.options.update(dict.fromkeys(flags, argument))

    def add_argument_group(self, *args: object, **kwargs: object) -> Group:
        return Group(self, None)

    def add_mutually_exclusive_group(self, *, required: bool = False) -> Group:
        if required:
            self.plain = False
        return Group(self, object())


class Group:
    """An argument group of a Recorder; `exclusive` marks a mutually exclusive one."""

    def __init__(self, recorder: Recorder, exclusive: object | None) -> None:
        self.recorder = recorder
        self.exclusive = exclusive

    def add_argument(self, *flags: str, **settings: object) -> None:
        if self.exclusive is not None:
            settings["exclusive"] = self.exclusive
        self.recorder.add_argument(*flags, **settings)  # type: ignore[arg-type]

    def add_argument_group(self, *args: object, **kwargs: object) -> Group:
        return Group(self.recorder, self.exclusive)

    def add_mutually_exclusive_group(self, *, required: bool = False) -> Group:
        return self.recorder.add_mutually_exclusive_group(required=required)


class CommandParser:
    """Stands for the command's argparse parser in the parsed arguments
    (``args.parser``): made when a command first asks it, for an error."""

    def __init__(self, command: Command) -> None:
        self.command = command
        self.made: ArgumentParser | None = None

    def error(self, message: str) -> NoReturn:
        self.parser().error(message)

    def parser(self) -> ArgumentParser:
        if self.made is None:
            from .parser import command_parser

            self.made = command_parser(self.command)
        return self.made


def parse(command: Command, argv: Sequence[str]) -> Namespace | None:
    """The arguments of `command` (`argv` after its name) as argparse would
    give them, or None where argparse is to parse them."""
    recorder = Recorder()
    command.configure(recorder)  # type: ignore[arg-type]
    if not recorder.plain:
        return None
    values = {argument.dest: argument.default for argument in recorder.arguments}
    inputs: list[str] = []
    chosen: dict[object, Argument] = {}
    index = 0
    follows_input = False
    while index < len(argv):
        text = argv[index]
        index += 1
        if not text.startswith("-") or text == "-":
            if inputs and not follows_input:
                return None  # inputs split by options: argparse takes the first run only
            inputs.append(text)
            follows_input = True
            continue
        follows_input = False
        name, equals, value = text.partition("=") if text.startswith("--") else (text, "", "")
        option = recorder.options.get(name)
        if option is None:
            return None
        if option.exclusive is not None and chosen.setdefault(option.exclusive, option) is not option:
            return None
        if not option.takes_value:
            if equals:
                return None
            values[option.dest] = True
            continue
        if not equals:
            if index == len(argv) or (argv[index].startswith("-") and argv[index] != "-"):
                return None
            value = argv[index]
            index += 1
        taken, values[option.dest] = option.value(value)
        if not taken:
            return None
    if not _place_inputs(recorder.inputs, inputs, values):
        return None
    return Namespace(command=command.name, **values, run=command.run, parser=CommandParser(command))


def _place_inputs(arguments: list[Argument], inputs: list[str], values: dict[str, object]) -> bool:
    """Puts `inputs` in `values` under the command's input arguments: one that
    takes one or more, or one each; False when they do not fit."""
    if len(arguments) == 1 and arguments[0].nargs == "+":
        if not inputs:
            return False
        converted = [arguments[0].value(text) for text in inputs]
        values[arguments[0].dest] = [value for _, value in converted]
        return all(taken for taken, _ in converted)
    if any(argument.nargs for argument in arguments) or len(inputs) != len(arguments):
        return False
    for argument, text in zip(arguments, inputs, strict=True):
        taken, values[argument.dest] = argument.value(text)
        if not taken:
            return False
    return True
