"""The ``zantic`` command line (also ``python -m zantic``), one module per part.

``app`` builds the parser from the commands' tables and runs one; ``jobs``
runs a command's work on many files and reports it; ``progress`` draws the
bar; ``convert``, ``info`` and ``analyse`` hold the commands. Imports go one
way: ``app`` -> commands -> ``jobs``/``progress`` -> the package's API, and
a command imports heavy modules (the analyser) only when it runs.
"""
