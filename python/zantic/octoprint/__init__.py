"""The OctoPrint plugin "zantic": binary G-code (.bgcode) files in OctoPrint 1.11.

Installing the ``zantic`` distribution into OctoPrint's Python environment
is all it takes: the distribution's ``octoprint.plugin`` entry point named
``zantic`` points at this module. OctoPrint then takes ``.bgcode`` uploads
(refusing those that fail verification), lists them with their print time,
filament and thumbnail from the file's metadata, and prints them by feeding
the printer their decoded G-code. Plain G-code uploads get their thumbnail
too, and may be converted to binary on arrival.

This module only describes the plugin; OctoPrint itself is imported when
OctoPrint loads the plugin (``__plugin_load__``), so ``import zantic`` never
needs OctoPrint. The OctoPrint-facing code is ``plugin``, ``analysis_queue``
and ``printing``; ``figures``, ``gcode_text`` and ``thumbnails`` are plain
helpers over the package.
"""

from __future__ import annotations

from typing import Any

__all__: list[str] = []

# The OctoPrint releases this plugin was written and tested against: the
# print job's file class it extends is an internal of OctoPrint.
SUPPORTED_OCTOPRINT = ((1, 11), (1, 12))

__plugin_name__ = "zantic"
__plugin_description__ = "Binary G-code (.bgcode): upload, verification, figures, thumbnails and printing"
__plugin_author__ = "zantic"
__plugin_license__ = "MIT"
__plugin_pythoncompat__ = ">=3.9,<4"

__plugin_implementation__: Any
__plugin_hooks__: dict[str, Any]


def supported(version: str) -> bool:
    """Whether OctoPrint `version` ("1.11.8", "1.11.0rc1") is one this plugin supports."""
    parts = version.split(".")
    try:
        release = (int(parts[0]), int(parts[1]))
    except (IndexError, ValueError):
        return False
    low, high = SUPPORTED_OCTOPRINT
    return low <= release < high


def __plugin_check__() -> bool:
    import octoprint  # type: ignore[import-not-found, import-untyped, unused-ignore]

    version = str(octoprint.__version__)
    if supported(version):
        return True
    import logging

    logging.getLogger(__name__).error(
        "zantic supports OctoPrint 1.11.x, not %s: the plugin stays off (binary G-code would print as garbage)",
        version,
    )
    return False


def __plugin_load__() -> None:
    global __plugin_implementation__, __plugin_hooks__
    from . import plugin

    implementation = plugin.ZanticPlugin()
    __plugin_implementation__ = implementation
    __plugin_hooks__ = implementation.hooks()


def __plugin_enable__() -> None:
    from . import printing

    printing.install()


def __plugin_disable__() -> None:
    from . import printing

    printing.uninstall()
