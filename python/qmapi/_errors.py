"""The exceptions of qmapi, and how the compiled module builds them."""
from __future__ import annotations

import builtins
import errno as _errno
import os
from typing import Dict, Optional, Type

__all__ = [
    "Error", "AuthenticationError", "NotRespondingError", "ConnectionFailedError",
    "ConnectionLostError", "LockHeldError", "FileNotFoundError", "FileExistsError",
    "PermissionError", "IsADirectoryError", "NotADirectoryError", "make",
]


class Error(OSError):
    """Every failure of a firewall operation.

    An ``OSError``: ``errno`` and ``strerror`` say why, ``filename`` names the
    remote path when there is one, and ``firewall`` names the firewall.

    Example::

        try:
            fw.remove("/tmp/x")
        except qmapi.Error as e:
            print(e.firewall, e.errno, e.strerror)
    """

    firewall: Optional[str] = None
    what: str = ""
    leftover: Optional[str] = None
    """After a failed atomic push on a broken connection: the temporary
    remote file that could not be removed, for removal on a new connection."""

    def __str__(self) -> str:
        where = f"{self.firewall}: " if self.firewall else ""
        # "cannot pull: connection lost" names the path after the action.
        action, _, why = (self.what or "failed").partition(": ")
        path = f" {self.filename}" if self.filename is not None else ""
        why = f": {why}" if why else ""
        return f"{where}{action}{path}{why}: {self.strerror}"


class AuthenticationError(Error, builtins.PermissionError):
    """The firewall refused the password (``errno`` is ``EACCES``).

    Example: ``except qmapi.AuthenticationError: ask_again()``
    """


class NotRespondingError(Error, builtins.TimeoutError):
    """The firewall did not answer in time (``errno`` is ``ETIMEDOUT``).

    Example: ``except TimeoutError: retry_later()``
    """


class ConnectionFailedError(Error, builtins.ConnectionError):
    """No connection could be made: refused, unreachable, unknown host, or
    closed during the handshake.

    Example: ``except qmapi.ConnectionFailedError as e: print(e.strerror)``
    """


class ConnectionLostError(Error, builtins.ConnectionError):
    """The connection broke during an operation; the ``Firewall`` is unusable
    and a new ``qmapi.connect`` is needed.

    Example: ``except ConnectionError: fw = qmapi.connect(...)``
    """


class LockHeldError(Error):
    """The configuration lock is held by someone else; ``holder`` says who
    (a ``qmapi.LockHolder``).

    Example::

        try:
            with fw.lock(): ...
        except qmapi.LockHeldError as e:
            print("held by", e.holder.host, e.holder.pid)
    """

    holder: object = None


class FileNotFoundError(Error, builtins.FileNotFoundError):
    """A remote path does not exist (``ENOENT``).

    Example: ``except FileNotFoundError: ...`` catches it too.
    """


class FileExistsError(Error, builtins.FileExistsError):
    """A remote path is already there (``EEXIST``).

    Example: ``except FileExistsError: pass``
    """


class PermissionError(Error, builtins.PermissionError):
    """The firewall refused a file operation (``EACCES``/``EPERM``).

    Example: ``except PermissionError: ...`` catches it too.
    """


class IsADirectoryError(Error, builtins.IsADirectoryError):
    """A file operation met a remote directory (``EISDIR``).

    Example: ``except IsADirectoryError: fw.rmdir(path)``
    """


class NotADirectoryError(Error, builtins.NotADirectoryError):
    """A directory operation met a remote file (``ENOTDIR``).

    Example: ``except NotADirectoryError: fw.remove(path)``
    """


_BY_ERRNO: Dict[int, Type[Error]] = {
    _errno.ENOENT: FileNotFoundError,
    _errno.EEXIST: FileExistsError,
    _errno.EISDIR: IsADirectoryError,
    _errno.ENOTDIR: NotADirectoryError,
    _errno.EACCES: PermissionError,
    _errno.EPERM: PermissionError,
}

_BY_KIND: Dict[str, Type[Error]] = {
    "authentication": AuthenticationError,
    "not_responding": NotRespondingError,
    "connect_failed": ConnectionFailedError,
    "lost": ConnectionLostError,
}


def make(kind: str, err: int, what: str, firewall: str, path: Optional[str]) -> OSError:
    """Builds the exception for a failure the compiled module reports."""
    if kind == "local":
        # The local side of a transfer: the built-in kind, as open() raises.
        return OSError(err, os.strerror(err), path)
    cls = _BY_KIND.get(kind) or _BY_ERRNO.get(err) or Error
    text = os.strerror(err) if err else what
    e = cls(err, text, path) if path is not None else cls(err, text)
    e.firewall = firewall
    e.what = what
    return e
