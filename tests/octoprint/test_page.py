"""OctoPrint's page in headless Chromium: logging in, uploading a binary file with the upload button,
the file list showing its thumbnail and print time (and, with the setting, a
download of its ASCII form), the print panel its thumbnail, the settings page its
options, the G-code viewer reading the file's G-code from the plugin.

The screenshot of the page is kept as an artefact of the run (ARTEFACTS, by
default build/artefacts/octoprint/ in the repository).
"""

from __future__ import annotations

import contextlib
import json
import os
from collections.abc import Iterator
from pathlib import Path

import pytest
from browser import Page, chromium, chromium_executable
from octoprint_server import PASSWORD, ROOT, USER, Client, Fixtures, Server

ARTEFACTS = Path(os.environ.get("ARTEFACTS", ROOT / "build" / "artefacts" / "octoprint"))
NAME = "shown.bgcode"


def entry_shown(name: str) -> str:
    """JavaScript: what the file list shows of `name` (thumbnail loaded, print time), as JSON, or null."""
    return f"""(() => {{
        for (const entry of document.querySelectorAll("#files .gcode_files .entry")) {{
            const title = entry.querySelector(".title");
            if (!title || title.textContent.trim() !== {json.dumps(name)}) continue;
            const image = entry.querySelector("img.zantic-thumbnail");
            const time = entry.querySelector(".zantic-print-time");
            if (!image || !image.complete || !image.naturalWidth || !time) return null;
            return JSON.stringify({{
                width: image.naturalWidth, height: image.naturalHeight,
                shown: image.getBoundingClientRect().width > 0, time: time.textContent.trim(),
                download: entry.querySelector(".btn-files-download").getAttribute("href"),
                details: entry.querySelector(".additionalInfo").textContent
            }});
        }}
        return null;
    }})()"""


@contextlib.contextmanager
def screenshot_at_exit(page: Page, path: Path) -> Iterator[None]:
    """Takes the screenshot when the block ends, also when it fails (it shows why)."""
    try:
        yield
    finally:
        page.screenshot(path)


# The upload button works once its jQuery File Upload widget is enabled (after the login).
UPLOAD_READY = """(() => {
    const widget = window.jQuery && jQuery("#gcode_upload").data("blueimp-fileupload");
    return !!widget && !widget.options.disabled;
})()"""


# The options of the plugin's settings page, as rendered into the page.
SETTINGS_OPTIONS = """Array.from(
    document.querySelectorAll("#settings_plugin_zantic select option")
).map(option => option.value)"""


STATE_THUMBNAIL = """(() => {
    const image = document.querySelector("img.zantic-state-thumbnail");
    return image && image.complete && image.naturalWidth > 0 && image.getBoundingClientRect().width > 0;
})()"""


def test_page_uploads_a_binary_file_and_shows_its_thumbnail_and_print_time(
    printer: Client, server: Server, fixtures: Fixtures, tmp_path: Path
) -> None:
    executable = chromium_executable()
    if executable is None:
        pytest.skip("no chromium (tests/octoprint/run installs Debian's)")
    upload = tmp_path / NAME
    upload.write_bytes(fixtures.binary)

    with (
        printer.plugin_settings(download_ascii=True),
        chromium(executable, tmp_path / "profile") as page,
        screenshot_at_exit(page, ARTEFACTS / "file-list.png"),
    ):
        page.navigate(server.url + "/")
        page.wait_for("!!document.querySelector('#login-user')", 60, "the login form")
        page.evaluate(
            f"""document.querySelector('#login-user').value = {json.dumps(USER)};
            document.querySelector('#login-password').value = {json.dumps(PASSWORD)};
            document.querySelector('#login-button').click();"""
        )
        page.wait_for(UPLOAD_READY, 60, "the upload button enabled")
        page.choose_files("#gcode_upload", [upload])
        shown = json.loads(page.wait_for(entry_shown(NAME), 60, f"{NAME} with its thumbnail and print time"))
        printer.post(f"/api/files/local/{NAME}", json={"command": "select"}).raise_for_status()
        page.wait_for(STATE_THUMBNAIL, 30, "the thumbnail in the print panel")
        settings_options = page.evaluate(SETTINGS_OPTIONS)
        viewer_source = page.evaluate(f"OctoPrint.files.downloadPath('local', {json.dumps(NAME)})")

    assert (shown["width"], shown["height"]) == (48, 40) and shown["shown"]
    assert shown["time"] == "Print time: 00:06:49"
    assert "Estimated print time: 7 minutes" in shown["details"] and "Filament: 0.14m" in shown["details"], shown
    assert "no extrusion" not in shown["details"] and "Model size" not in shown["details"], shown
    assert shown["download"] == f"plugin/zantic/ascii/local/{NAME}"
    assert {"heatshrink-12-4", "meatpack-comments", "crc32"} <= set(settings_options)
    assert viewer_source.endswith(f"/plugin/zantic/gcode/local/{NAME}"), viewer_source
