"""``python -m zantic``: the command line, as the ``zantic`` console script."""

import sys

from .cli import main

sys.exit(main())
