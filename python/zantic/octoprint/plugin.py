"""The plugin OctoPrint loads: file type, upload checks, figures, thumbnails, settings and downloads.

* ``bgcode`` joins the ``machinecode -> gcode`` file type, so binary files
  upload (web page, ``POST /api/files/local``, watched folder), list under
  their own name, get figures and can be selected for printing.
* Each ``.bgcode`` upload is verified completely before it is stored; one
  that fails is refused with the fault (block, offset) and nothing is stored
  under its name (``preprocess``).
* Figures come from ``analysis_queue``; printing from ``printing``.
* On ``FileAdded`` the entry gets ``thumbnail``: the URL, relative to the
  server root, of this plugin's route serving the file's largest PNG
  thumbnail (binary or plain G-code); the web page shows it in the file list
  and the print panel (``static/js/zantic.js``).
* Settings: convert plain G-code uploads to binary on arrival (off by
  default, with the options of ``zantic to-binary``), answer plain G-code
  with the zantic analyser, and download ``.bgcode`` files as ASCII through
  the route ``ascii/<origin>/<path>``.
* The G-code viewer reads a binary file's G-code, as the print job reads it
  (so its progress positions agree), from the route ``gcode/<origin>/<path>``.
"""

from __future__ import annotations

import contextlib
import io
import os
import shutil
import tempfile
import threading
import urllib.parse
from collections.abc import Iterator
from typing import Any

import flask  # type: ignore[import-not-found, import-untyped, unused-ignore]
import octoprint.plugin  # type: ignore[import-not-found, import-untyped, unused-ignore]
from octoprint.access.permissions import Permissions  # type: ignore[import-not-found, import-untyped, unused-ignore]
from octoprint.events import Events  # type: ignore[import-not-found, import-untyped, unused-ignore]
from octoprint.filemanager.destinations import (  # type: ignore[import-not-found, import-untyped, unused-ignore]
    FileDestinations,
)
from octoprint.filemanager.storage import StorageError  # type: ignore[import-not-found, import-untyped, unused-ignore]
from octoprint.filemanager.util import (  # type: ignore[import-not-found, import-untyped, unused-ignore]
    AbstractFileWrapper,
    DiskFileWrapper,
)
from werkzeug.exceptions import UnsupportedMediaType  # type: ignore[import-not-found, import-untyped, unused-ignore]

from ..config import ENUM_OF_FIELD, FIELDS, Config, names
from ..convert import to_ascii, to_binary
from ..errors import FormatError
from ..verify import verify
from .analysis_queue import queue_factory
from .gcode_text import GcodeBytes
from .printing import is_binary_name
from .thumbnails import png_of_ascii, png_of_binary

__all__ = ["ZanticPlugin"]

ASCII_EXTENSIONS = (".gcode", ".gco", ".g")
DOWNLOAD_CHUNK = 1024 * 1024


def config_defaults() -> dict[str, str]:
    """The conversion options as settings, with the conversion defaults, named as ``zantic to-binary`` names them."""
    default = Config()
    return {name: getattr(default, name).name.replace("_", "-").lower() for name in FIELDS}


def config_choices() -> dict[str, list[str]]:
    """The values each conversion option takes, for the settings page."""
    return {name: names(enum) for name, enum in ENUM_OF_FIELD.items()}


class RefusedUpload(AbstractFileWrapper):  # type: ignore[misc]
    """What a refused upload turns into: saving it stores nothing and raises.

    Within a request the refusal is an HTTP 415 whose message names the
    fault (OctoPrint's answer to a ``StorageError`` would be a fixed text);
    elsewhere (the watched folder) it is ``StorageError(INVALID_FILE)``.
    """

    def __init__(self, filename: str, reason: str) -> None:
        super().__init__(filename)
        self.reason = reason

    def save(self, path: str, permissions: Any = None) -> None:
        if flask.has_request_context():
            raise UnsupportedMediaType(description=self.reason)
        raise StorageError(self.reason, code=StorageError.INVALID_FILE)

    def stream(self) -> io.BytesIO:
        return io.BytesIO(b"")


def upload_fault(file_object: Any) -> str | None:
    """Why the uploaded binary file cannot be taken (the verification's message), None when it verifies."""
    name = file_object.filename
    try:
        with file_object.stream() as stream, _seekable(stream) as seekable:
            verify(seekable, filename=name)
    except FormatError as error:
        return f"Could not upload: {error}"
    except OSError as error:
        return f"Could not upload {name}: {error.strerror or error}"
    return None


def _seekable(stream: Any) -> Any:
    """`stream` itself when it can seek (verification needs to), else a temporary copy of it."""
    if stream.seekable():
        return contextlib.nullcontext(stream)
    spooled = tempfile.TemporaryFile()
    shutil.copyfileobj(stream, spooled)
    spooled.seek(0)
    return spooled


class ZanticPlugin(
    octoprint.plugin.SettingsPlugin,  # type: ignore[misc]
    octoprint.plugin.AssetPlugin,  # type: ignore[misc]
    octoprint.plugin.TemplatePlugin,  # type: ignore[misc]
    octoprint.plugin.BlueprintPlugin,  # type: ignore[misc]
    octoprint.plugin.EventHandlerPlugin,  # type: ignore[misc]
):
    """The plugin's implementation; its hooks are ``hooks()``."""

    def hooks(self) -> dict[str, Any]:
        return {
            "octoprint.filemanager.extension_tree": self.extension_tree,
            "octoprint.filemanager.preprocessor": self.preprocess,
            "octoprint.filemanager.analysis.factory": self.analysis_queues,
        }

    # Settings, page assets and templates.

    def get_settings_defaults(self) -> dict[str, Any]:
        return {
            "convert_uploads": False,
            "any_producer": False,
            "analyse_ascii": False,
            "download_ascii": False,
            **config_defaults(),
        }

    def get_assets(self) -> dict[str, list[str]]:
        return {"js": ["js/zantic.js"], "css": ["css/zantic.css"]}

    def get_template_configs(self) -> list[dict[str, Any]]:
        return [{"type": "settings", "custom_bindings": False}]

    def is_template_autoescaped(self) -> bool:
        return True

    def get_template_vars(self) -> dict[str, Any]:
        return {"choices": config_choices()}

    # Hooks.

    def extension_tree(self, *args: Any, **kwargs: Any) -> dict[str, Any]:
        return {"machinecode": {"gcode": ["bgcode"]}}

    def analysis_queues(self, *args: Any, **kwargs: Any) -> dict[str, Any]:
        return {"gcode": queue_factory(lambda: bool(self._settings.get_boolean(["analyse_ascii"])))}

    def preprocess(self, path: str, file_object: Any, *args: Any, **kwargs: Any) -> Any:
        if not is_binary_name(path):
            return file_object
        try:
            fault = upload_fault(file_object)
        except Exception as error:
            # OctoPrint would log an exception from this hook and store the
            # file unchecked; a file that could not be checked is refused.
            self._logger.exception("could not verify %s", file_object.filename)
            fault = f"Could not verify {file_object.filename}: {error}"
        if fault is None:
            return file_object
        self._logger.warning("%s", fault)
        return RefusedUpload(file_object.filename, fault)

    # Events: thumbnails of new files, conversion on arrival.

    def on_event(self, event: str, payload: dict[str, Any]) -> None:
        if event == Events.FILE_ADDED and payload.get("storage") == FileDestinations.LOCAL:
            path = payload["path"]
            self._set_thumbnail(path)
            if payload.get("operation") == "add" and self._should_convert(path):
                threading.Thread(target=self._convert_upload, args=(path,), daemon=True).start()
        elif event == Events.FOLDER_MOVED and payload.get("storage") == FileDestinations.LOCAL:
            for path in self._files_under(payload["destination_path"]):
                self._set_thumbnail(path)

    def _set_thumbnail(self, path: str) -> None:
        """Gives the entry of `path` its ``thumbnail`` URL when the file has a PNG thumbnail."""
        if self._thumbnail_of(path) is None:
            return
        digest = self._file_manager.get_metadata(FileDestinations.LOCAL, path).get("hash", "")
        url = f"plugin/zantic/thumbnail/local/{urllib.parse.quote(path)}?{digest}"
        self._file_manager.set_additional_metadata(FileDestinations.LOCAL, path, "thumbnail", url, overwrite=True)

    def _thumbnail_of(self, path: str) -> bytes | None:
        disk_path = self._file_manager.path_on_disk(FileDestinations.LOCAL, path)
        try:
            if is_binary_name(path):
                return png_of_binary(disk_path)
            return png_of_ascii(disk_path)
        except (OSError, FormatError) as error:
            self._logger.warning("no thumbnail for %s: %s", path, error)
            return None

    def _files_under(self, folder: str) -> Iterator[str]:
        listing = self._file_manager.list_files(FileDestinations.LOCAL, path=folder, recursive=True)
        pending = list(listing.get(FileDestinations.LOCAL, {}).values())
        while pending:
            node = pending.pop()
            if node.get("type") == "folder":
                pending.extend(node.get("children", {}).values())
            else:
                yield node["path"]

    def _should_convert(self, path: str) -> bool:
        return bool(self._settings.get_boolean(["convert_uploads"])) and path.lower().endswith(ASCII_EXTENSIONS)

    def _conversion_config(self) -> Config:
        values = {name: self._settings.get([name]) for name in FIELDS}
        return Config(**values)

    def _convert_upload(self, path: str) -> None:
        """Replaces the plain G-code upload `path` by its binary form ``<stem>.bgcode`` beside it.

        An existing ``.bgcode`` of that name is left alone (and so is the
        upload), as is an upload the printer is using.
        """
        target = os.path.splitext(path)[0] + ".bgcode"
        if self._file_manager.file_exists(FileDestinations.LOCAL, target):
            self._logger.warning("not converting %s: %s exists", path, target)
            return
        if not self._printer.can_modify_file(path, False):
            return
        source = self._file_manager.path_on_disk(FileDestinations.LOCAL, path)
        with tempfile.TemporaryDirectory(dir=self.get_plugin_data_folder()) as scratch:
            converted = os.path.join(scratch, os.path.basename(target))
            try:
                any_producer = bool(self._settings.get_boolean(["any_producer"]))
                to_binary(source, converted, self._conversion_config(), overwrite=False, any_producer=any_producer)
                wrapper = DiskFileWrapper(os.path.basename(target), converted, move=True)
                self._file_manager.add_file(FileDestinations.LOCAL, target, wrapper, allow_overwrite=False)
                self._file_manager.remove_file(FileDestinations.LOCAL, path)
            except Exception:
                self._logger.exception("could not convert %s to binary", path)

    # Routes.

    def is_blueprint_protected(self) -> bool:
        return True

    def is_blueprint_csrf_protected(self) -> bool:
        return True

    @octoprint.plugin.BlueprintPlugin.route("/thumbnail/<origin>/<path:path>", methods=["GET"])  # type: ignore[untyped-decorator, misc, unused-ignore]
    def serve_thumbnail(self, origin: str, path: str) -> Any:
        self._require(Permissions.FILES_LIST, origin, path)
        image = self._thumbnail_of(path)
        if image is None:
            flask.abort(404, description=f"{path} has no PNG thumbnail")
        response = flask.make_response(image)
        response.headers["Content-Type"] = "image/png"
        response.headers["Cache-Control"] = "private, max-age=86400"
        return response

    @octoprint.plugin.BlueprintPlugin.route("/ascii/<origin>/<path:path>", methods=["GET"])  # type: ignore[untyped-decorator, misc, unused-ignore]
    def serve_ascii(self, origin: str, path: str) -> Any:
        self._require_binary_download(origin, path)
        spooled = tempfile.TemporaryFile(dir=self.get_plugin_data_folder())
        try:
            to_ascii(self._file_manager.path_on_disk(FileDestinations.LOCAL, path), spooled)
        except (OSError, FormatError) as error:
            spooled.close()
            flask.abort(500, description=f"could not convert {path} to ASCII: {error}")
        spooled.seek(0)
        name = os.path.splitext(os.path.basename(path))[0] + ".gcode"
        response = flask.Response(chunks(spooled), mimetype="text/plain")
        response.headers["Content-Disposition"] = f"attachment; filename*=UTF-8''{urllib.parse.quote(name)}"
        return response

    @octoprint.plugin.BlueprintPlugin.route("/gcode/<origin>/<path:path>", methods=["GET"])  # type: ignore[untyped-decorator, misc, unused-ignore]
    def serve_gcode(self, origin: str, path: str) -> Any:
        """The G-code a print of the binary file sends, as the print job reads it, for the G-code viewer."""
        self._require_binary_download(origin, path)
        try:
            gcode = GcodeBytes(self._file_manager.path_on_disk(FileDestinations.LOCAL, path))
        except (OSError, FormatError) as error:
            flask.abort(500, description=f"could not read the G-code of {path}: {error}")
        return flask.Response(chunks(gcode), mimetype="text/plain")

    def _require(self, permission: Any, origin: str, path: str) -> None:
        if not permission.can():
            flask.abort(403)
        if origin != FileDestinations.LOCAL or not self._file_manager.file_exists(origin, path):
            flask.abort(404, description=f"no file {path} in {origin}")

    def _require_binary_download(self, origin: str, path: str) -> None:
        """Aborts the request unless the user may download `path`, a binary G-code file in local storage."""
        self._require(Permissions.FILES_DOWNLOAD, origin, path)
        if not is_binary_name(path):
            flask.abort(400, description=f"{path} is not a binary G-code file")


def chunks(source: Any) -> Iterator[bytes]:
    """The bytes of the stream `source` piece by piece, closing it at the end (removing a temporary file)."""
    try:
        while piece := source.read(DOWNLOAD_CHUNK):
            yield piece
    finally:
        source.close()
