"""The ``zantic`` command line (also ``python -m zantic``), one module per part.

``app`` builds the parser from the commands' tables and runs one; ``jobs``
runs a command's work on many files and reports it; ``progress`` draws the
bar; ``inputs`` turns what the user names ("-" for stdin) into what the
package reads; ``terminal`` escapes data before it is printed; ``convert``,
``info`` and ``analyse`` hold the commands. Imports go one way: ``app`` ->
commands -> ``jobs``/``inputs``/``progress``/``terminal`` -> the package's
API, and a command imports heavy modules (the analyser) only when it runs.
"""

from __future__ import annotations

import sys

TYPE_CHECKING = False  # typing is not imported for this: the start stays short
if TYPE_CHECKING:
    from collections.abc import Sequence


def main(argv: Sequence[str] | None = None) -> int:
    """The console script: ``zantic --version`` answers at once; anything else
    goes to ``app.main``, which imports the parser and the commands."""
    arguments = sys.argv[1:] if argv is None else list(argv)
    if arguments == ["--version"]:
        from .. import __version__

        print(f"zantic {__version__}")
        return 0
    from .app import main as run

    return run(argv)
