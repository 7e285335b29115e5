"""Headless Chromium driven over the DevTools protocol, for looking at OctoPrint's page as a person would.

``Chromium`` starts Debian's ``chromium`` headless with a profile of its
own and no background traffic: every name but the loopback address is made
unresolvable and every other address goes to a closed loopback port, so the
page can only reach the test server. It talks to the page's DevTools
websocket: navigate, evaluate JavaScript, wait for a condition, choose files
in a file input, take a screenshot. The browser is ended (its whole process group) when the context
ends.
"""

from __future__ import annotations

import base64
import contextlib
import json
import os
import shutil
import subprocess
import time
import urllib.request
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import websocket
from octoprint_server import die_with_parent, stop

START_TIMEOUT = 30.0

LOOPBACK_ONLY = [
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    "--proxy-server=127.0.0.1:9",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-domain-reliability",
    "--disable-client-side-phishing-detection",
    "--disable-sync",
    "--no-pings",
    "--no-first-run",
    "--no-default-browser-check",
    "--metrics-recording-only",
]


def chromium_executable() -> str | None:
    return shutil.which("chromium") or shutil.which("chromium-browser")


class Page:
    """One tab, through its DevTools websocket."""

    def __init__(self, url: str) -> None:
        self._socket = websocket.create_connection(url, timeout=60, suppress_origin=True)
        self._next_id = 0

    def call(self, method: str, **params: Any) -> dict[str, Any]:
        self._next_id += 1
        self._socket.send(json.dumps({"id": self._next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self._socket.recv())
            if message.get("id") == self._next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return dict(message["result"])

    def navigate(self, url: str) -> None:
        self.call("Page.navigate", url=url)

    def evaluate(self, expression: str) -> Any:
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression: str, timeout: float, what: str) -> Any:
        """The value of `expression` once it is truthy; AssertionError naming `what` after `timeout` s."""
        deadline = time.monotonic() + timeout
        while True:
            with contextlib.suppress(RuntimeError):  # the page may be between documents
                value = self.evaluate(expression)
                if value:
                    return value
            if time.monotonic() > deadline:
                raise AssertionError(f"the page did not show {what} within {timeout} s")
            time.sleep(0.25)

    def choose_files(self, selector: str, paths: list[Path]) -> None:
        """Chooses `paths` in the file input `selector`, as a person picking them in the dialog."""
        found = self.call("Runtime.evaluate", expression=f"document.querySelector({json.dumps(selector)})")
        element = found["result"].get("objectId")
        if element is None:
            raise AssertionError(f"no {selector} on the page")
        self.call("DOM.setFileInputFiles", objectId=element, files=[str(path) for path in paths])

    def screenshot(self, path: Path) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"]))

    def close(self) -> None:
        self._socket.close()


@contextlib.contextmanager
def chromium(executable: str, profile: Path) -> Iterator[Page]:
    """A headless Chromium with its profile in `profile`, as the page of its first tab."""
    command = [
        executable,
        "--headless=new",
        "--disable-gpu",
        "--window-size=1400,1000",
        f"--user-data-dir={profile}",
        "--remote-debugging-address=127.0.0.1",
        "--remote-debugging-port=0",
        *LOOPBACK_ONLY,
        *(["--no-sandbox"] if os.geteuid() == 0 else []),
        "about:blank",
    ]
    log = open(profile.parent / f"{profile.name}.log", "wb")  # noqa: SIM115 - closed with the browser
    process = subprocess.Popen(
        command, stdout=log, stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=die_with_parent
    )
    page: Page | None = None
    try:
        page = Page(page_socket(profile, process))
        yield page
    finally:
        if page is not None:
            page.close()
        stop(process, grace=10.0)
        log.close()


def page_socket(profile: Path, process: subprocess.Popen[bytes]) -> str:
    """The DevTools websocket URL of the browser's first tab, once the browser has written its port."""
    port_file = profile / "DevToolsActivePort"
    deadline = time.monotonic() + START_TIMEOUT
    while not port_file.exists() or not port_file.read_text().strip():
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"Chromium did not start; see {profile.parent / (profile.name + '.log')}")
        time.sleep(0.1)
    port = int(port_file.read_text().split()[0])
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with direct.open(f"http://127.0.0.1:{port}/json/list", timeout=10) as answer:
        targets = json.load(answer)
    return str(next(target["webSocketDebuggerUrl"] for target in targets if target["type"] == "page"))
