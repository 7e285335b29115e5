"""The zantic plugin in a running OctoPrint, driven through its REST API.

Uploads (good, and each kind of damaged file) with what is listed after
them, the figures and the thumbnail of binary and plain files, the watched
folder, a print of a binary file on the virtual printer compared command for
command with a print of the same G-code uploaded as ASCII, and pause, resume
and cancel in the middle of a binary print.
"""

from __future__ import annotations

import re
import time
from typing import Any

import pytest
from octoprint_server import Client, Fixtures, Server

FIGURES_TIMEOUT = 5.0
PRINT_TIMEOUT = 90.0

# The sample's print metadata: "0h 6m 49s", 139.92 mm and 0.34 cm3 of filament.
SAMPLE_FIGURES = {"estimatedPrintTime": 409.0, "filament": {"tool0": {"length": 139.92, "volume": 0.34}}}


def figures_of(client: Client, name: str) -> dict[str, Any]:
    """The gcodeAnalysis of `name`, waiting for it as long as the plugin may take."""
    entry = client.wait_for(
        lambda: (client.entry(name) or {}).get("gcodeAnalysis"), FIGURES_TIMEOUT, f"the figures of {name}"
    )
    return dict(entry)


def flipped(data: bytes, offset: int) -> bytes:
    damaged = bytearray(data)
    damaged[offset] ^= 0xFF
    return bytes(damaged)


def test_binary_upload_is_listed_with_its_figures_from_metadata(client: Client, fixtures: Fixtures) -> None:
    response = client.upload("part.bgcode", fixtures.binary)
    assert response.status_code == 201, response.text
    assert "part.bgcode" in client.names()

    assert figures_of(client, "part.bgcode") == SAMPLE_FIGURES


def test_binary_files_never_reach_octoprints_own_analysis(client: Client, server: Server, fixtures: Fixtures) -> None:
    client.upload("unanalysed.bgcode", fixtures.binary).raise_for_status()
    figures_of(client, "unanalysed.bgcode")
    time.sleep(1.5)  # OctoPrint's queue would have started by now
    log = server.log.read_text(errors="replace")
    assert not re.search(r"Invoking analysis command: .*\.bgcode", log)
    assert "printingArea" not in client.entry("unanalysed.bgcode")["gcodeAnalysis"]  # type: ignore[index]


def last_block_offset(data: bytes) -> int:
    """An offset inside the payload of the file's last block (a G-code block)."""
    return len(data) - 10


@pytest.mark.parametrize(
    ("kind", "damage", "fault"),
    [
        ("flipped byte", lambda data: flipped(data, last_block_offset(data)), r"block \d+, offset \d+: .*checksum"),
        ("truncated", lambda data: data[: len(data) * 2 // 3], r"block \d+, offset \d+: .*(truncated|ends)"),
        ("text renamed", lambda data: b"G28\nG1 X10 Y10\n", r"offset 0: .*text file"),
        ("empty", lambda data: b"", r"empty"),
    ],
)
def test_damaged_binary_upload_is_refused_and_nothing_stored(
    client: Client, server: Server, fixtures: Fixtures, kind: str, damage: Any, fault: str
) -> None:
    name = f"damaged {kind}.bgcode".replace(" ", "_")
    before = client.names()

    response = client.upload(name, damage(fixtures.binary))

    assert response.status_code == 415, response.text
    message = response.json()["error"]
    assert re.search(fault, message), message
    assert name in message
    assert client.names() == before
    assert not (server.uploads / name).exists()


def test_damaged_upload_leaves_the_file_of_that_name_as_it_was(client: Client, fixtures: Fixtures) -> None:
    client.upload("kept.bgcode", fixtures.binary).raise_for_status()
    kept = figures_of(client, "kept.bgcode")
    listed = client.entry("kept.bgcode")

    response = client.upload("kept.bgcode", fixtures.binary[:100])

    assert response.status_code == 415
    assert client.entry("kept.bgcode")["hash"] == listed["hash"]  # type: ignore[index]
    assert figures_of(client, "kept.bgcode") == kept


@pytest.mark.parametrize(("name", "data"), [("thumb.bgcode", "binary"), ("thumb.gcode", "ascii")])
def test_thumbnail_is_the_largest_png(client: Client, server: Server, fixtures: Fixtures, name: str, data: str) -> None:
    client.upload(name, getattr(fixtures, data)).raise_for_status()
    url = client.wait_for(lambda: (client.entry(name) or {}).get("thumbnail"), FIGURES_TIMEOUT, f"{name}'s thumbnail")

    assert not url.startswith(("/", "http")), url  # relative to the server root
    image = client.session.get(f"{server.url}/{url}", timeout=30)

    assert image.status_code == 200
    assert image.headers["Content-Type"] == "image/png"
    assert image.content == fixtures.thumbnail


def test_thumbnail_route_needs_a_login_and_an_existing_file(client: Client, server: Server) -> None:
    import requests

    assert requests.get(f"{server.url}/plugin/zantic/thumbnail/local/part.bgcode", timeout=30).status_code in (401, 403)
    assert client.get("/plugin/zantic/thumbnail/local/missing.bgcode").status_code == 404


def test_ascii_download_of_a_binary_file(client: Client, fixtures: Fixtures) -> None:
    import zantic

    client.upload("download.bgcode", fixtures.binary).raise_for_status()

    response = client.get("/plugin/zantic/ascii/local/download.bgcode")

    assert response.status_code == 200
    assert "download.gcode" in response.headers["Content-Disposition"]
    assert response.content == zantic.to_ascii_bytes(fixtures.binary)


def test_gcode_route_gives_what_a_print_of_the_binary_file_reads(client: Client, fixtures: Fixtures) -> None:
    import io

    import zantic

    client.upload("viewed.bgcode", fixtures.binary).raise_for_status()
    with zantic.open(io.BytesIO(fixtures.binary)) as binary:
        expected = "".join(line + "\n" for line in binary.lines()).encode()

    response = client.get("/plugin/zantic/gcode/local/viewed.bgcode")

    assert response.status_code == 200
    assert response.content == expected
    assert client.get("/plugin/zantic/gcode/local/same.gcode").status_code in (400, 404)


def test_watched_folder_takes_good_files_and_refuses_damaged_ones(
    client: Client, server: Server, fixtures: Fixtures
) -> None:
    (server.watched / "watched.bgcode").write_bytes(fixtures.binary)
    (server.watched / "watched_bad.bgcode").write_bytes(flipped(fixtures.binary, last_block_offset(fixtures.binary)))

    client.wait_for(lambda: "watched.bgcode" in client.names(), 30, "the watched file")
    assert figures_of(client, "watched.bgcode") == SAMPLE_FIGURES
    client.wait_for(lambda: (server.watched / "watched_bad.bgcode.failed").exists(), 30, "the refusal")
    assert "watched_bad.bgcode" not in client.names()


def test_plain_upload_is_converted_on_arrival_with_the_options_set(client: Client, fixtures: Fixtures) -> None:
    import zantic

    with client.plugin_settings(convert_uploads=True, gcode_compression="none", checksum="none"):
        client.upload("arrival.gcode", fixtures.ascii).raise_for_status()
        client.wait_for(
            lambda: "arrival.bgcode" in (names := client.names()) and "arrival.gcode" not in names,
            30,
            "arrival.gcode replaced by arrival.bgcode",
        )

    stored = client.get("/downloads/files/local/arrival.bgcode").content
    config = zantic.Config(gcode_compression="none", checksum="none")
    assert stored == zantic.to_binary_bytes(fixtures.ascii, config)
    assert figures_of(client, "arrival.bgcode") == SAMPLE_FIGURES
    client.wait_for(lambda: (client.entry("arrival.bgcode") or {}).get("thumbnail"), FIGURES_TIMEOUT, "its thumbnail")


def test_plain_upload_is_kept_as_it_is_by_default(client: Client, fixtures: Fixtures) -> None:
    client.upload("kept_plain.gcode", fixtures.ascii).raise_for_status()
    time.sleep(2)
    assert "kept_plain.gcode" in client.names()
    assert "kept_plain.bgcode" not in client.names()


def test_plain_upload_answered_by_the_analyser_when_asked(client: Client, fixtures: Fixtures) -> None:
    import zantic

    expected = zantic.analyse(fixtures.ascii)
    with client.plugin_settings(analyse_ascii=True):
        client.upload("analysed.gcode", fixtures.ascii).raise_for_status()
        figures = client.wait_for(
            lambda: (client.entry("analysed.gcode") or {}).get("gcodeAnalysis"), 30, "the figures of analysed.gcode"
        )

    assert figures == {
        "estimatedPrintTime": expected.print_time,
        "filament": {"tool0": {"length": expected.filament_mm, "volume": expected.filament_cm3}},
    }


def test_moved_file_keeps_a_working_thumbnail(client: Client, server: Server, fixtures: Fixtures) -> None:
    client.upload("moving.bgcode", fixtures.binary).raise_for_status()
    for folder in ("shelf", "cupboard"):
        client.post("/api/files/local", data={"foldername": folder}).raise_for_status()

    def thumbnail_moved_to(path: str) -> str | None:
        url = str((client.entry(path) or {}).get("thumbnail", ""))
        return url if url.startswith(f"plugin/zantic/thumbnail/local/{path}?") else None

    for source, destination, path in [
        ("moving.bgcode", "shelf", "shelf/moving.bgcode"),  # the file moved
        ("shelf", "cupboard", "cupboard/shelf/moving.bgcode"),  # the folder holding it moved
    ]:
        response = client.post(f"/api/files/local/{source}", json={"command": "move", "destination": destination})
        assert response.status_code == 201, response.text
        url = client.wait_for(lambda: thumbnail_moved_to(path), FIGURES_TIMEOUT, f"the thumbnail of {path}")  # noqa: B023
        assert client.session.get(f"{server.url}/{url}", timeout=30).content == fixtures.thumbnail


# Printing on the virtual printer.

SEND = re.compile(r" - Send: (?:N(\d+) )?(.*?)(?:\*\d+)?$")
# What OctoPrint sends of its own accord during a print (temperature polls,
# line number resets, position queries), at moments that depend on timing.
HOUSEKEEPING = re.compile(r"^(M105|M110|M114|M400|M27|M155)\b")


def commands_sent(serial_log: str) -> list[str]:
    """The print's commands in the order of their line numbers, resends counted once."""
    numbered: dict[int, str] = {}
    for line in serial_log.splitlines():
        sent = SEND.search(line)
        if sent is None or sent.group(1) is None:
            continue
        numbered[int(sent.group(1))] = sent.group(2).strip()
    return [command for _, command in sorted(numbered.items()) if not HOUSEKEEPING.match(command)]


def print_file(printer: Client, server: Server, name: str) -> list[str]:
    """Prints `name` to the end; returns the commands the serial log shows."""
    start = server.serial_log.stat().st_size if server.serial_log.exists() else 0
    response = printer.post(f"/api/files/local/{name}", json={"command": "select", "print": True})
    assert response.status_code == 204, response.text
    printer.wait_for(lambda: printer.state()["state"] in ("Printing", "Operational"), 10, "the print's start")
    printer.wait_for(
        lambda: printer.state()["state"] == "Operational" and printer.state()["progress"]["completion"] == 100,
        PRINT_TIMEOUT,
        f"the end of the print of {name}",
    )
    with open(server.serial_log, errors="replace") as log:
        log.seek(start)
        return commands_sent(log.read())


def test_binary_print_sends_what_its_ascii_form_sends(printer: Client, server: Server, fixtures: Fixtures) -> None:
    printer.upload("same.gcode", fixtures.ascii).raise_for_status()
    printer.upload("same.bgcode", fixtures.binary).raise_for_status()

    ascii_commands = print_file(printer, server, "same.gcode")
    binary_commands = print_file(printer, server, "same.bgcode")

    assert len(ascii_commands) > 1000
    assert binary_commands == ascii_commands
    job = printer.state()["job"]
    assert job["file"]["name"] == "same.bgcode"
    assert job["estimatedPrintTime"] == SAMPLE_FIGURES["estimatedPrintTime"]


def test_binary_print_pauses_resumes_and_cancels(printer: Client, fixtures: Fixtures) -> None:
    printer.upload("cancelled.bgcode", fixtures.binary).raise_for_status()
    printer.post("/api/files/local/cancelled.bgcode", json={"command": "select", "print": True}).raise_for_status()
    printer.wait_for(lambda: (printer.state()["progress"]["completion"] or 0) > 5, 60, "progress")

    printer.post("/api/job", json={"command": "pause", "action": "pause"}).raise_for_status()
    printer.wait_for(lambda: printer.state()["state"] == "Paused", 30, "the pause")
    held = printer.state()["progress"]["filepos"]
    time.sleep(1.0)
    assert printer.state()["progress"]["filepos"] == held

    printer.post("/api/job", json={"command": "pause", "action": "resume"}).raise_for_status()
    printer.wait_for(lambda: printer.state()["progress"]["filepos"] > held, 30, "the print to go on")

    printer.post("/api/job", json={"command": "cancel"}).raise_for_status()
    printer.wait_for(lambda: printer.state()["state"] == "Operational", 30, "the cancel")
    completion = printer.state()["progress"]["completion"]
    assert completion is None or completion < 100
