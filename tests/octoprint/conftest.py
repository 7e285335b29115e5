"""Fixtures of the OctoPrint tests: one server for the session, a logged-in client, the uploaded files,
the virtual printer connected."""

from __future__ import annotations

import signal
from collections.abc import Iterator
from types import FrameType

import pytest
from octoprint_server import Client, Fixtures, Server, make_fixtures, running_server


@pytest.fixture(scope="session", autouse=True)
def stop_on_sigterm() -> None:
    """A SIGTERM to the test run ends it as Ctrl-C does, so the fixtures stop what they started."""

    def interrupt(signum: int, frame: FrameType | None) -> None:
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, interrupt)


@pytest.fixture(scope="session")
def server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Server]:
    with running_server(tmp_path_factory.mktemp("octoprint"), tmp_path_factory.mktemp("watched")) as running:
        yield running


@pytest.fixture(scope="session")
def client(server: Server) -> Client:
    return Client(server.url)


@pytest.fixture(scope="session")
def fixtures() -> Fixtures:
    return make_fixtures()


@pytest.fixture(scope="session")
def printer(client: Client) -> Client:
    response = client.post("/api/connection", json={"command": "connect", "port": "VIRTUAL", "baudrate": 115200})
    assert response.status_code == 204, response.text
    client.wait_for(lambda: client.state()["state"] == "Operational", 30, "the printer's connection")
    # The virtual printer takes as long for a move as a printer would; these
    # multipliers make it a thousand times quicker (the commands stay the same).
    client.post("/api/printer/command", json={"commands": ["M220 S100000", "M221 S100000"]}).raise_for_status()
    return client
