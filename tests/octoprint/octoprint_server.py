"""A real OctoPrint server for the plugin's tests, on loopback, with the virtual printer.

``running_server`` starts ``octoprint serve`` from the Python running the
tests (which has OctoPrint and zantic installed, see ``tests/octoprint/run``)
on 127.0.0.1 and a free port, with a temporary base folder whose config.yaml
turns off everything that would reach out (online check, update checks,
plugin repository and notices, usage tracking, the plugins that call home)
and sets up the virtual printer. The admin user is made with OctoPrint's
command line before the start; ``Client`` logs in as OctoPrint's web page
does (``GET /`` for the CSRF cookie, then ``POST /api/login``). The server
is stopped when the context ends, whatever happened, and its output is
shown when it does not come up. ``make_fixtures`` makes the uploaded files
with the project's own tools.
"""

from __future__ import annotations

import base64
import contextlib
import ctypes
import os
import signal
import socket
import subprocess
import sys
import time
import zlib
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import requests
import yaml
import zantic

ROOT = Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "samples" / "sample.gcode"
USER, PASSWORD = "admin", "zantic-test-password"
START_TIMEOUT = 90.0
PR_SET_PDEATHSIG = 1
NO_PROXY = {"http": "", "https": ""}
CALLING_HOME = ["softwareupdate", "tracking", "announcements", "discovery", "errortracking", "health_check"]


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def config(watched: Path) -> dict[str, Any]:
    """config.yaml of the test server."""
    return {
        "server": {
            "firstRun": False,
            "onlineCheck": {"enabled": False},
            "pluginBlacklist": {"enabled": False},
            "seenWizards": {"corewizard": 4, "classicwebcam": 1, "tracking": 1, "backup": 1},
        },
        "folder": {"watched": str(watched)},
        "feature": {"pollWatched": True},
        "serial": {
            "log": True,
            "port": "VIRTUAL",
            "baudrate": 115200,
            "autoconnect": False,
        },
        "plugins": {
            "_disabled": CALLING_HOME,
            "pluginmanager": {"repository": "", "notices": ""},
            "tracking": {"enabled": False},
            "virtual_printer": {"_config_version": 1, "enabled": True, "throttle": 0.001},
            "gcodeviewer": {"mobileSizeThreshold": 0, "sizeThreshold": 0},
        },
    }


@dataclass
class Server:
    """A running OctoPrint: its URL and folders."""

    url: str
    basedir: Path
    watched: Path

    @property
    def uploads(self) -> Path:
        return self.basedir / "uploads"

    @property
    def serial_log(self) -> Path:
        return self.basedir / "logs" / "serial.log"

    @property
    def log(self) -> Path:
        return self.basedir / "logs" / "octoprint.log"


def octoprint_command(basedir: Path, *args: str) -> list[str]:
    command = [sys.executable, "-m", "octoprint", "--basedir", str(basedir)]
    return [*command, *args]


def die_with_parent() -> None:
    """In a child before its exec: SIGTERM when the test process ends, however it ends (Linux).

    The child runs in a session of its own (so the whole group can be
    stopped); without this, a test run killed from outside would leave it
    running.
    """
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def stop(process: subprocess.Popen[bytes], grace: float = 20.0) -> None:
    """Stops `process` (the server, the browser): SIGTERM to its process group, SIGKILL after `grace` seconds."""
    if process.poll() is not None:
        return
    os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


@contextlib.contextmanager
def running_server(basedir: Path, watched: Path) -> Iterator[Server]:
    """An OctoPrint serving from the empty folder `basedir`, watching `watched`, until the context ends."""
    (basedir / "config.yaml").write_text(yaml.safe_dump(config(watched)))
    subprocess.run(
        octoprint_command(basedir, "user", "add", USER, "--password", PASSWORD, "--admin"),
        check=True,
        capture_output=True,
    )
    port = free_port()
    root = ["--iknowwhatimdoing"] if os.geteuid() == 0 else []
    command = octoprint_command(basedir, "serve", "--host", "127.0.0.1", "--port", str(port), *root)
    output = open(basedir / "serve.out", "wb")  # noqa: SIM115 - closed with the server
    process = subprocess.Popen(
        command, stdout=output, stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=die_with_parent
    )
    try:
        url = f"http://127.0.0.1:{port}"
        wait_until_up(url, process, basedir)
        yield Server(url, basedir, watched)
    finally:
        stop(process)
        output.close()


def wait_until_up(url: str, process: subprocess.Popen[bytes], basedir: Path) -> None:
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            break
        with contextlib.suppress(requests.RequestException):
            if requests.get(f"{url}/api/version", timeout=2, proxies=NO_PROXY).status_code in (200, 403):
                return
        time.sleep(0.3)
    log = (basedir / "serve.out").read_text(errors="replace")
    raise RuntimeError(f"OctoPrint did not start within {START_TIMEOUT:.0f} s:\n{log[-6000:]}")


class Client:
    """A logged-in session with OctoPrint's REST API."""

    def __init__(self, url: str) -> None:
        self.url = url
        self.session = requests.Session()
        self.session.trust_env = False  # loopback only: no proxy from the environment
        self.session.get(f"{url}/", timeout=30).raise_for_status()
        # The cookie's name carries the port (csrf_token_P<port>...).
        token = next(cookie.value for cookie in self.session.cookies if cookie.name.startswith("csrf_token"))
        self.session.headers["X-CSRF-Token"] = token or ""
        response = self.post("/api/login", json={"user": USER, "pass": PASSWORD, "remember": False})
        response.raise_for_status()

    def get(self, path: str, **kwargs: Any) -> requests.Response:
        return self.session.get(self.url + path, timeout=30, **kwargs)

    def post(self, path: str, **kwargs: Any) -> requests.Response:
        return self.session.post(self.url + path, timeout=60, **kwargs)

    def delete(self, path: str) -> requests.Response:
        return self.session.delete(self.url + path, timeout=30)

    def upload(self, name: str, data: bytes, **fields: str) -> requests.Response:
        return self.post("/api/files/local", files={"file": (name, data, "application/octet-stream")}, data=fields)

    def entry(self, name: str) -> dict[str, Any] | None:
        """The /api/files entry of the local file `name`, None when it is not listed."""
        response = self.get(f"/api/files/local/{name}")
        return response.json() if response.status_code == 200 else None

    def names(self) -> list[str]:
        files = self.get("/api/files/local", params={"recursive": "true"}).json()["files"]
        return sorted(entry["name"] for entry in files)

    def wait_for(self, condition: Any, timeout: float, what: str) -> Any:
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} not within {timeout} s")
            time.sleep(0.2)

    @contextlib.contextmanager
    def plugin_settings(self, **values: Any) -> Iterator[None]:
        """The zantic plugin's settings set to `values` for the block, then back to what they were."""
        before = self.get("/api/settings").json()["plugins"]["zantic"]
        self.post("/api/settings", json={"plugins": {"zantic": values}}).raise_for_status()
        try:
            yield
        finally:
            restored = {key: before[key] for key in values}
            self.post("/api/settings", json={"plugins": {"zantic": restored}}).raise_for_status()

    def state(self) -> dict[str, Any]:
        return dict(self.get("/api/job").json())


# Fixtures made with the project's own tools.


def png(width: int, height: int) -> bytes:
    """A PNG image of a colour gradient, made here."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return len(data).to_bytes(4, "big") + body + zlib.crc32(body).to_bytes(4, "big")

    rows = b"".join(
        b"\x00" + b"".join(bytes((x * 255 // width, y * 255 // height, 128)) for x in range(width))
        for y in range(height)
    )
    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + b"\x08\x02\x00\x00\x00"
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def thumbnail_comment(image: bytes, width: int, height: int) -> str:
    """The image as the comment section slicers write into G-code."""
    text = base64.b64encode(image).decode()
    lines = [f"; thumbnail begin {width}x{height} {len(text)}"]
    lines += [f"; {text[i : i + 78]}" for i in range(0, len(text), 78)]
    lines += ["; thumbnail end", ";", ""]
    return "\n".join(lines)


@dataclass(frozen=True)
class Fixtures:
    """The files the tests upload."""

    ascii: bytes  # the sample G-code with a larger thumbnail made here
    binary: bytes  # its binary form
    thumbnail: bytes  # the largest PNG in both


def make_fixtures() -> Fixtures:
    """The sample G-code with a PNG made here as its largest thumbnail, and its binary form."""
    image = png(48, 40)
    sample = SAMPLE.read_text()
    first, rest = sample.split("\n", 2)[:2], sample.split("\n", 2)[2]
    ascii_text = "\n".join(first) + "\n\n;\n" + thumbnail_comment(image, 48, 40) + rest
    ascii_bytes = ascii_text.encode()
    return Fixtures(ascii_bytes, zantic.to_binary_bytes(ascii_bytes), image)
