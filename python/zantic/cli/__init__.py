"""The ``zantic`` command line (also ``python -m zantic``), one module per part.

``app`` builds the parser from the commands' tables and runs one; ``jobs``
runs a command's work on many files and reports it; ``progress`` draws the
bar; ``inputs`` turns what the user names ("-" for stdin) into what the
package reads; ``terminal`` escapes data before it is printed; ``convert``,
``info`` and ``analyse`` hold the commands. Imports go one way: ``app`` ->
commands -> ``jobs``/``inputs``/``progress``/``terminal`` -> the package's
API, and a command imports heavy modules (the analyser) only when it runs.
"""
