"""``python -m zantic``: the command line, as the ``zantic`` console script."""

import sys

from .cli.app import main

sys.exit(main())
