"""The package's native functions under their earlier name ``zantic._native``.

They live in ``_zantic._native``, a private submodule of the one compiled
module (so the library is linked once); the package imports them from there.
This name stays for code that still imports ``from zantic import _native``.
"""

from _zantic._native import *  # noqa: F403
from _zantic._native import __version__  # noqa: F401
