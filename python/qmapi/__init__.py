"""Administer firewalls from Python.

``qmapi.connect`` opens a management connection and returns a ``Firewall``:
its description, remote commands, the file system, file transfers, the
gateway, the configuration lock and the log.  Failures raise ``qmapi.Error``
subclasses that are also the built-in exceptions they mean.

Example::

    import qmapi
    with qmapi.connect("fw1.example.net", password=pw) as fw:
        print(fw.info.host_name, fw.info.version)
        fw.pull("/etc/hosts", "hosts.copy")
"""
from __future__ import annotations

import builtins
import codecs
import contextlib
import dataclasses
import errno
import datetime as _dt
import enum
import io
import math
import os
import socket
import stat as _stat
import threading
import weakref
from typing import (Any, Callable, Iterator, List, Literal, NoReturn, Optional, Sequence, Tuple,
                    Union, overload)

from . import _core
from ._errors import (AuthenticationError, ConnectionFailedError, ConnectionLostError, Error,
                      FileExistsError, FileNotFoundError, IsADirectoryError, LockHeldError,
                      NotADirectoryError, NotRespondingError, PermissionError)
from ._errors import make as _make

__all__ = [
    "connect", "split_host", "Firewall", "State", "SystemInfo", "CommandResult", "StatResult",
    "GatewayConnection", "Gateway", "LockHolder", "RemoteFile", "Log", "Record", "EventType",
    "LogDate", "cancel_all", "TransferStats",
    "Error", "AuthenticationError", "NotRespondingError", "ConnectionFailedError",
    "ConnectionLostError", "LockHeldError", "FileNotFoundError", "FileExistsError",
    "PermissionError", "IsADirectoryError", "NotADirectoryError", "DEFAULT_PORT",
]

__version__: str = _core.__version__
"""The version of qmapi, the library's and this package's: "MAJOR.MINOR.PATCH"."""

DEFAULT_PORT = 418
"""The firewall's management port."""

Progress = Callable[[int, int], Any]


class State(enum.IntEnum):
    """The states of a firewall connection, as ``Firewall.state`` gives them.

    Example: ``if fw.state is qmapi.State.CONNECTED: ...``
    """

    def __str__(self) -> str:
        return self.name

    DISCONNECTED = 0
    DISCONNECTING = 1
    CONNECTING = 2
    CONNECTED = 3
    READING_DESCRIPTION = 4
    CONNECTION_LOST = 5
    NOT_RESPONDING = 6


class EventType(enum.IntEnum):
    """The kinds of log record, by severity.

    Example: ``fw.log().records(types=[qmapi.EventType.ERROR])``
    """

    def __str__(self) -> str:
        return self.name

    INFORMATION = 0
    NOTICE = 1
    WARNING = 2
    ERROR = 3
    ALERT = 4
    CRITICAL = 5
    EMERGENCY = 6
    UNKNOWN = 7


_SYSTEMS = {0: "unix", 1: "nt", 4: "appliance", 6: "unknown"}


@dataclasses.dataclass(frozen=True)
class SystemInfo:
    """The description a firewall gives of itself when connected.

    ``system`` is "unix" or "nt"; ``version`` is "major.minor.patch";
    ``clock_offset`` is the firewall's clock minus this machine's, in seconds.
    ``install_dir``, ``config_dir``, ``log_dir`` and ``path4`` are the four
    directories of the firewall's description, in its order.

    Example: ``print(fw.info.host_name, fw.info.system, fw.info.version)``
    """

    host_name: str
    address: str
    system: str
    model: int
    version: str
    install_dir: str
    config_dir: str
    etc_dir: str
    is_local: bool
    clock_offset: int
    service_restart_allowed: bool
    halt_allowed: bool
    reboot_allowed: bool
    log_dir: str
    path4: str


@dataclasses.dataclass(frozen=True)
class CommandResult:
    """What ``Firewall.run(..., output=True)`` gives: the exit status and the
    command's standard output and error together.

    Example: ``print(fw.run("uname -a", output=True).output)``
    """

    status: int
    output: str


@dataclasses.dataclass(frozen=True)
class StatResult:
    """A remote file's status, named like ``os.stat_result``.

    Example: ``if stat.S_ISDIR(fw.stat("/etc").st_mode): ...``
    """

    st_mode: int
    st_size: int
    st_mtime: int
    st_atime: int
    st_ctime: int


@dataclasses.dataclass(frozen=True)
class TransferStats:
    """What ``Firewall.fast_pull`` and ``fast_push`` used: the management
    connections, the bytes per request, and the bytes a resume did not
    have to move again.

    Example: ``print(fw.fast_pull("/var/log/big", "big").connections)``
    """

    connections: int
    block_size: int
    resumed: int


@dataclasses.dataclass(frozen=True)
class GatewayConnection:
    """One connection through the firewall's gateway.

    Example: ``for c in fw.gateway.connections(): print(c.id, c.service)``
    """

    id: int
    service: str
    source: str
    destination: str
    start_time: int
    duration: int


@dataclasses.dataclass(frozen=True)
class LockHolder:
    """Who holds the configuration lock: the host and the process id.

    Example: ``h = fw.lock_holder(); print(h.host if h else "free")``
    """

    host: str
    pid: str
    is_self: bool = False
    is_alive: Optional[bool] = None
    """Whether the holder's process still runs, when the holder is on this
    machine (None: on another machine, it cannot be checked from here)."""


@dataclasses.dataclass(frozen=True)
class Record:
    """One record of a firewall log.

    Example: ``for r in fw.log().records(): print(r.time, r.type.name, r.text)``
    """

    time: _dt.datetime
    system: str
    component: str
    pid: int
    number: int
    type: EventType
    text: str
    offset: int


_open_firewalls: "weakref.WeakSet[Firewall]" = weakref.WeakSet()


def cancel_all() -> None:
    """Cancels every open ``Firewall`` of this process, as ``cancel()``
    does: what they do on any thread fails at once.  Ctrl-C reaches only
    the main thread; this ends the work of the others too.

    Example::

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            try:
                results = list(pool.map(backup, hosts))
            except KeyboardInterrupt:
                qmapi.cancel_all()
                raise
    """
    for fw in list(_open_firewalls):
        admin = fw._admin
        if admin is not None:
            admin.cancel()


def _whole_seconds(seconds: Optional[float], name: str) -> int:
    """The library counts time-outs in whole seconds, 0 meaning its default:
    a fraction is rounded up, so that 0.5 is one second, never none."""
    if seconds is None:
        return 0
    if not seconds > 0 or math.isinf(seconds):
        raise ValueError(f"{name} must be a positive number of seconds or None: {seconds!r}")
    return max(1, math.ceil(seconds))


@dataclasses.dataclass(frozen=True)
class LogDate:
    """The date a log file states in its first record, and its time zone
    in minutes as the library reports it: from a first record that names
    the zone, its +hhmm offset in minutes (-300 for -0500); otherwise, with
    the date taken from the file's time, this machine's zone in minutes
    west of UTC (300 for -0500).

    Example: ``d = fw.log().date(); print(d.date, d.zone_minutes)``
    """

    date: _dt.date
    zone_minutes: int


def connect(host: str, password: str, port: int = DEFAULT_PORT,
            timeout: Optional[float] = 30,
            connect_timeout: Optional[float] = None, *,
            jump: Union[str, Sequence[str], None] = None,
            proxy_command: Optional[str] = None,
            ssh: Optional[str] = None) -> "Firewall":
    """Connects to the firewall at ``host`` and returns a ``Firewall``.

    ``jump`` (``"user@bastion:22"``, a comma-separated chain or a list of
    hops, as ``ssh -J``) reaches the firewall through the system's ssh
    (``ssh`` names another program), and ``proxy_command`` through an
    OpenSSH-style proxy command (``%h`` host, ``%p`` port, ``%%``, run by
    ``/bin/sh``): every connection to the firewall, the gateway-control and
    transfer connections included, then goes through the tunnel, whose
    process ends with the connection.  The two exclude each other
    (``ValueError``).  ``Firewall.protection`` and ``Firewall.tunnelled``
    say what protects the connection.

    ``timeout`` bounds the connection and each request, in seconds;
    ``connect_timeout``, when given, bounds the connection instead.  The
    library counts whole seconds: a fraction is rounded up (0.5 waits one
    second); None takes the configured defaults; zero or less raises
    ``ValueError``.  Raises ``AuthenticationError`` for a wrong password,
    ``NotRespondingError`` when the firewall stays silent,
    ``ConnectionFailedError`` when no connection can be made.  Ctrl-C
    while connecting raises ``KeyboardInterrupt`` at once.

    Example::

        with qmapi.connect("fw1", password=pw, timeout=10) as fw:
            print(fw.info.host_name)
    """
    seconds = _whole_seconds(timeout, "timeout")
    first = seconds if connect_timeout is None else _whole_seconds(connect_timeout, "connect_timeout")
    hops: List[str] = []
    if jump is not None:
        for item in ([jump] if isinstance(jump, str) else list(jump)):
            hops.extend(h for h in str(item).split(","))
        if not hops or any(not h for h in hops):
            raise ValueError("jump: an empty jump host")
    if hops and proxy_command:
        raise ValueError("jump and proxy_command exclude each other")
    if proxy_command is not None and not proxy_command:
        raise ValueError("proxy_command: an empty command")
    admin = _core.Admin()
    admin.connect(host, password, int(port), first, seconds, hops, proxy_command or "", ssh or "")
    return Firewall(admin, host)


def split_host(spec: str, default_port: int = DEFAULT_PORT) -> Tuple[str, int]:
    """Splits a host text as people write it into ``(host, port)``.

    ``"fw1"``, ``"fw1:4180"``, ``"10.0.0.1:4180"``, ``"[2001:db8::1]:4180"``,
    ``"[::1]"`` and a bare IPv6 address such as ``"::1"`` (which takes
    ``default_port``) are understood.  Raises ``ValueError`` for a port that
    is not a number from 1 to 65535 or an unclosed bracket.

    Example::

        host, port = qmapi.split_host("[::1]:4180")   # ("::1", 4180)
    """
    text = spec.strip()
    port_text = ""
    if text.startswith("["):
        end = text.find("]")
        if end < 0:
            raise ValueError(f"unclosed bracket in host {spec!r}")
        host, rest = text[1:end], text[end + 1:]
        if rest:
            if not rest.startswith(":"):
                raise ValueError(f"unexpected text after the address in {spec!r}")
            port_text = rest[1:]
    elif text.count(":") == 1:
        host, _, port_text = text.partition(":")
    else:
        host = text
    if not host:
        raise ValueError(f"no host in {spec!r}")
    if not port_text:
        return host, int(default_port)
    if not port_text.isdigit() or not 0 < int(port_text) < 65536:
        raise ValueError(f"bad port in host {spec!r}")
    return host, int(port_text)


def _types(types: Optional[Sequence[Union[str, int, EventType]]]) -> List[int]:
    out = []
    for t in types or ():
        out.append(int(EventType[t.upper()]) if isinstance(t, str) else int(t))
    return out


def _strings(value: Union[None, str, Sequence[str]]) -> List[str]:
    return [value] if isinstance(value, str) else list(value or [])


def _seconds(when: Union[None, float, _dt.datetime]) -> Optional[float]:
    if when is None:
        return None
    if isinstance(when, _dt.datetime):
        return when.timestamp()
    return float(when)


def _record(t: Tuple[Any, ...]) -> Record:
    when, system, component, pid, number, kind, text, offset = t
    return Record(_dt.datetime.fromtimestamp(when, _dt.timezone.utc), system, component, pid,
                  number, EventType(kind if 0 <= kind <= 7 else 7), text, offset)


class Firewall:
    """A connected firewall; ``qmapi.connect`` makes one.

    Use it in a ``with`` block or call ``close()``; afterwards every call
    raises ``ValueError``.  One object may be shared by threads; every
    blocking call releases the GIL.

    Ctrl-C during a call of the main thread raises ``KeyboardInterrupt``
    at once, not after the time-out: the call's connection is cancelled
    (later calls raise ``ConnectionLostError``; connect again).  A transfer
    is first stopped at its next block, which leaves the connection usable;
    either way no partial file is left.

    Example::

        with qmapi.connect("fw1", password=pw) as fw:
            fw.run("sync")
    """

    def __init__(self, admin: Any, name: str) -> None:
        self._admin: Any = admin
        self._name = name
        self._info: Optional[SystemInfo] = None
        self.gateway = Gateway(self)
        """The gateway service: ``fw.gateway.is_up()`` and the like."""
        _open_firewalls.add(self)

    # -- life cycle ----------------------------------------------------
    def __enter__(self) -> "Firewall":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<qmapi.Firewall {self._name!r}{'' if self._admin else ' closed'}>"

    @property
    def name(self) -> str:
        """The host name this object was connected with."""
        return self._name

    @property
    def closed(self) -> bool:
        """True once ``close()`` ran."""
        return self._admin is None

    def _core(self) -> Any:
        admin = self._admin
        if admin is None:
            raise ValueError(f"I/O operation on a closed firewall ({self._name})")
        return admin

    def close(self) -> None:
        """Disconnects; safe to call twice.  Example: ``fw.close()``"""
        admin, self._admin = self._admin, None
        if admin is not None:
            admin.disconnect()

    def cancel(self) -> None:
        """Makes the request in progress (on any thread) and every later one
        fail at once with ``ConnectionLostError`` (errno ``ECANCELED``).

        Example: ``threading.Timer(5, fw.cancel).start()``
        """
        self._core().cancel()

    @property
    def state(self) -> State:
        """The connection's state, a ``qmapi.State``.

        Example: ``fw.state is qmapi.State.CONNECTED``
        """
        return State(self._core().state())

    @property
    def protection(self) -> str:
        """What protects the connection's traffic: ``"password"`` (DES
        records under a key made from the password, MD5 checksum),
        ``"negotiated-des"`` or ``"negotiated-rc2-40"`` (negotiated keys,
        DES or RC2 with 40 bits); ``""`` once closed.  None of them is fit
        for the internet: reach distant firewalls with ``jump``.

        Example: ``fw.protection == "negotiated-des"``
        """
        return str(self._core().protection())

    @property
    def tunnelled(self) -> bool:
        """Whether the connection runs through ``jump`` or ``proxy_command``."""
        return bool(self._core().tunnelled())

    @property
    def info(self) -> SystemInfo:
        """The firewall's description, a ``SystemInfo`` (read once, at connect).

        Example: ``fw.info.version``
        """
        core = self._core()
        if self._info is None:
            d = core.info()
            self._info = SystemInfo(
                host_name=d["host_name"], address=d["address"],
                system=_SYSTEMS.get(d["system_type"], "unknown"), model=d["model_class"],
                version="%d.%d.%d" % d["version"], install_dir=d["install_dir"],
                config_dir=d["config_dir"], etc_dir=d["etc_dir"], is_local=d["is_local"],
                clock_offset=d["clock_offset"], service_restart_allowed=d["service_restart"],
                halt_allowed=d["halt_allowed"], reboot_allowed=d["reboot_allowed"],
                log_dir=d["path3"], path4=d["path4"])
        return self._info

    def set_keepalive(self, seconds: float) -> None:
        """Probes the connection every ``seconds`` while idle, so that a
        silent firewall is noticed between requests.  Whole seconds: a
        fraction is rounded up.  Raises ``qmapi.Error`` (``EINVAL``) for a
        period the library does not accept.

        Example: ``fw.set_keepalive(30)``
        """
        self._core().set_keepalive(math.ceil(seconds))

    def is_process_alive(self, pid: int) -> bool:
        """True when the process ``pid`` runs on this machine (not the
        firewall): what tells a stale configuration lock of a local holder.

        Example: ``h = fw.lock_holder(); h and fw.is_process_alive(int(h.pid))``
        """
        return bool(self._core().is_process_alive(int(pid)))

    def log_event(self, text: str) -> None:
        """Writes a line to this program's diagnostic log through the library.

        Example: ``fw.log_event("nightly backup started")``
        """
        self._core().log_event(text)

    # -- commands -------------------------------------------------------
    @overload
    def run(self, command: str, output: Literal[False] = ...) -> int: ...

    @overload
    def run(self, command: str, output: Literal[True]) -> CommandResult: ...

    @overload
    def run(self, command: str, output: bool) -> Union[int, CommandResult]: ...

    def run(self, command: str, output: bool = False) -> Union[int, CommandResult]:
        """Runs a shell command on the firewall.

        Returns its exit status, or with ``output=True`` a ``CommandResult``
        with the status and the text it printed (standard output and error).
        Raises ``qmapi.Error`` when the command cannot be run.

        Example: ``fw.run("df -k /", output=True).output``
        """
        if output:
            status, data = self._core().shell_output(command)
            return CommandResult(status, data.decode("utf-8", "replace"))
        return int(self._core().shell(command))

    # -- files ------------------------------------------------------------
    def exists(self, path: str) -> bool:
        """True when the remote path exists; never raises for a missing one.

        Example: ``if fw.exists("/etc/passwd"): ...``
        """
        return bool(self._core().exists(path))

    def stat(self, path: str) -> StatResult:
        """The remote path's status (``st_mode``, ``st_size``, ``st_mtime``...).

        Raises ``FileNotFoundError`` for a missing path.
        Example: ``fw.stat("/etc/hosts").st_size``
        """
        return StatResult(*self._core().stat(path))

    def listdir(self, pattern: str) -> List[str]:
        """The names matching a remote pattern (a directory or a wildcard).

        Example: ``fw.listdir("/var/log/*.log")``
        """
        return list(self._core().listdir(pattern))

    # The library fails a file command whose command exits non-zero on the
    # firewall, with the errno that a status request of the path explains
    # (ENOENT, EEXIST, EISDIR, ...), or EIO when it explains nothing.  The
    # checks made here beforehand guard against what the command alone would
    # get wrong ("rm -rf" of a file in ``rmdir``, say).
    def _fail(self, err: int, what: str, path: str) -> NoReturn:
        raise _make("remote", err, what, self._name, path)

    def _command(self, call: Callable[[], object], what: str, path: str) -> None:
        """Runs a file command of the compiled module; a failure the library
        could not explain (EIO) raises EACCES instead, the errno the package
        has always given a command that did not do its work."""
        try:
            call()
            return
        except Error as e:
            if type(e) is not Error or e.errno != errno.EIO:
                raise
        self._fail(errno.EACCES, what, path)

    def _is_dir(self, path: str) -> Optional[bool]:
        """True for a directory, False for another file, None when missing
        (or out of reach)."""
        try:
            return _stat.S_ISDIR(self.stat(path).st_mode)
        except (builtins.FileNotFoundError, builtins.PermissionError):
            return None

    def mkdir(self, path: str, parents: bool = False) -> None:
        """Creates a remote directory; ``parents=True`` creates the missing
        ones above it and accepts one that exists.

        Raises ``FileExistsError`` when the path exists, ``FileNotFoundError``
        when the directory above it is missing.
        Example: ``fw.mkdir("/tmp/a/b", parents=True)``
        """
        core = self._core()
        if parents:
            parts = [p for p in path.replace("\\", "/").split("/") if p]
            prefix = "/" if path.startswith("/") else ""
            for i in range(len(parts) - 1):
                sub = prefix + "/".join(parts[: i + 1])
                if i == 0 and sub.endswith(":"):
                    continue  # a drive
                if self._is_dir(sub) is None:
                    # Missing, or out of reach (a directory above the part
                    # of the file system this client may see): whether the
                    # path can be made is told by the last step.
                    with contextlib.suppress(builtins.FileExistsError, builtins.PermissionError):
                        core.mkdir(sub)
            if self._is_dir(path):
                return
        self._command(lambda: core.mkdir(path), "cannot create the directory", path)

    def rmdir(self, path: str, recursive: bool = False) -> None:
        """Removes a remote directory, with its contents when ``recursive``.

        Raises ``FileNotFoundError``, ``NotADirectoryError``-like ``Error``
        (``ENOTDIR``) for a file, ``Error`` (``ENOTEMPTY``) for a directory
        that is not empty.
        Example: ``fw.rmdir("/tmp/a", recursive=True)``
        """
        kind = self._is_dir(path)
        if kind is None:
            self._fail(errno.ENOENT, "cannot remove the directory", path)
        if not kind:
            self._fail(errno.ENOTDIR, "cannot remove the directory", path)
        core = self._core()
        self._command(lambda: core.rmdir(path, recursive),
                      "cannot remove the directory", path)

    def remove(self, path: str) -> None:
        """Removes a remote file.  Raises ``FileNotFoundError``, ``Error``
        (``EISDIR``) for a directory, ``PermissionError`` when it stays.

        Example: ``fw.remove("/tmp/x")``
        """
        core = self._core()
        self._command(lambda: core.remove(path), "cannot remove", path)

    def rename(self, path: str, new_name: str) -> None:
        """Gives a remote file a new name in its directory (``new_name`` may
        also be a whole path in that directory).

        Raises ``FileNotFoundError`` for a missing ``path``.
        Example: ``fw.rename("/tmp/a", "b")``
        """
        core = self._core()
        name = new_name.replace("\\", "/").rsplit("/", 1)[-1]
        if self.info.system == "nt":
            target = name
        else:
            head = path.replace("\\", "/").rsplit("/", 1)
            target = head[0] + "/" + name if len(head) == 2 else name
        self._command(lambda: core.rename(path, target), "cannot rename", path)

    def copy(self, src: str, dst: str) -> None:
        """Copies a remote file on the firewall.  Raises ``FileNotFoundError``
        for a missing ``src``.  Example: ``fw.copy("/a", "/b")``"""
        core = self._core()
        self._command(lambda: core.copy(src, dst), "cannot copy to", dst)

    def move(self, src: str, dst: str) -> None:
        """Moves a remote file on the firewall.  Raises ``FileNotFoundError``
        for a missing ``src``.  Example: ``fw.move("/a", "/b")``"""
        core = self._core()
        self._command(lambda: core.move(src, dst), "cannot move", src)

    def touch(self, path: str) -> None:
        """Creates a remote file or updates its time.  Raises
        ``FileNotFoundError`` when its directory is missing.
        Example: ``fw.touch("/tmp/x")``"""
        core = self._core()
        self._command(lambda: core.touch(path), "cannot touch", path)

    def pull(self, remote: str, local: Union[str, "os.PathLike[str]"], text: bool = False,
             progress: Optional[Progress] = None, atomic: bool = True) -> None:
        """Copies a remote file to a local one, in one step: the local file
        appears only complete, and a failure or Ctrl-C leaves none (and an
        older file at ``local`` as it was).

        ``text=True`` converts line ends; ``progress(done, total)`` is called
        after each block and may raise to stop the copy.  ``atomic=False``
        writes ``local`` in place (``progress`` is then called once, at the
        end).  Raises ``FileNotFoundError`` (remote), ``OSError`` for the
        local side.

        Example: ``fw.pull("/etc/hosts", "hosts", progress=lambda d, t: print(d, t))``
        """
        self._core().transfer(True, remote, os.fspath(local), text, atomic, progress)

    def push(self, local: Union[str, "os.PathLike[str]"], remote: str, text: bool = False,
             atomic: bool = True, progress: Optional[Progress] = None) -> None:
        """Copies a local file to the firewall.  With ``atomic`` (the default)
        the remote file is replaced in one step and left as it was on a
        failure, Ctrl-C or an exception from ``progress(done, total)``.
        When the connection broke before the temporary remote file could be
        removed, the exception's ``leftover`` names it, for removal on a new
        connection.

        Example: ``fw.push("rules.conf", "/etc/fw/rules.conf")``
        """
        self._core().transfer(False, os.fspath(local), remote, text, atomic, progress)

    def fast_pull(self, remote: str, local: Union[str, "os.PathLike[str]"], segments: int = 4,
                  block_size: Optional[int] = None, resume: bool = False,
                  progress: Optional[Progress] = None) -> TransferStats:
        """Copies a remote file to a local one over ``segments`` management
        connections at once (1 to 16), with the largest blocks a frame
        carries (or ``block_size`` bytes): for links with a long round trip.
        Binary; files below 2 GiB.

        Like ``pull``, ``local`` appears only complete.  Unlike it, a
        failure or Ctrl-C leaves the partial copy (".NAME.qmpart" beside
        ``local``, with its state) so that a later call with
        ``resume=True`` goes on from it once it has checked that the
        remote file did not change (else ``Error`` with ``ESTALE``: start
        again without ``resume``).  ``progress(done, total)`` is called
        about ten times a second and may raise to stop the copy.

        Example: ``fw.fast_pull("/var/log/big", "big", segments=8, resume=True)``
        """
        return TransferStats(*self._core().segmented(
            True, remote, os.fspath(local), int(segments), int(block_size or 0), resume, progress))

    def fast_push(self, local: Union[str, "os.PathLike[str]"], remote: str, segments: int = 4,
                  block_size: Optional[int] = None, resume: bool = False,
                  progress: Optional[Progress] = None) -> TransferStats:
        """Copies a local file to the firewall over several management
        connections at once, as ``fast_pull`` does the other way: the remote
        file is replaced in one step when the copy is complete; after a
        failure the temporary remote file stays for ``resume=True`` (the
        exception's ``leftover`` names it).

        Example: ``fw.fast_push("image.bin", "/fw/image.bin", segments=8)``
        """
        return TransferStats(*self._core().segmented(
            False, os.fspath(local), remote, int(segments), int(block_size or 0), resume, progress))

    def open(self, path: str, mode: str = "r", encoding: str = "utf-8") -> "RemoteFile":
        """Opens a remote file: "r", "w" or "a", each with "+" for reading
        and writing and "b" for binary ("rb", "r+b", "a+"...).  Text modes
        give ``str`` and convert the firewall's line ends; binary modes
        give ``bytes``.  One file at a time is open on a ``Firewall``.

        Example::

            with fw.open("/etc/hosts") as f:
                for line in f: print(line, end="")
        """
        kind = mode.replace("b", "").replace("+", "")
        if kind not in ("r", "w", "a") or len(mode) != len(set(mode)) or set(mode) - set("rwab+"):
            raise ValueError(f"invalid mode: {mode!r}")
        native = kind + ("+" if "+" in mode else "") + ("b" if "b" in mode else "")
        return RemoteFile(_core.File(self._core(), path, native), path, mode, encoding)

    # -- host control -----------------------------------------------------
    def restart_service(self) -> None:
        """Restarts the firewall's services.  Example: ``fw.restart_service()``"""
        self._core().restart_service()

    def halt(self) -> None:
        """Shuts the firewall down.  Example: ``fw.halt()``"""
        self._core().halt()

    def reboot(self) -> None:
        """Reboots the firewall.  Example: ``fw.reboot()``"""
        self._core().reboot()

    # -- the configuration lock ------------------------------------------------
    def lock_holder(self, cached: bool = False) -> Optional[LockHolder]:
        """Who holds the configuration lock, or None when it is free (a
        holder on this machine whose process has ended counts as free).
        ``cached=True`` may answer from the last reading of the lock file
        within the poll interval, without asking the firewall.

        Example: ``print(fw.lock_holder())``
        """
        status, host, pid = self._core().check_access(not cached)
        if status == 0:
            return None
        alive: Optional[bool] = None
        if host == socket.gethostname() and pid.strip().isdigit():
            alive = self.is_process_alive(int(pid))
        return LockHolder(host, pid, status == 1, alive)

    @contextlib.contextmanager
    def lock(self) -> Iterator["Firewall"]:
        """Takes the configuration lock for a ``with`` block and gives it
        back on leaving it, also on an exception.

        Raises ``LockHeldError`` (with ``holder``) when another holds it, and
        ``qmapi.Error`` when the lock cannot be given back after a block that
        ended without an exception (after one, that exception goes on).

        Example::

            with fw.lock():
                fw.push("rules.conf", "/etc/fw/rules.conf")
        """
        core = self._core()
        holder = self.lock_holder()
        if holder is not None and not holder.is_self:
            raise _held(self._name, holder)
        try:
            core.set_access(True)
        except Error as e:
            holder = self.lock_holder()
            if holder is not None and not holder.is_self:
                raise _held(self._name, holder) from e
            raise
        # Taking the lock is no test-and-set: of two takers that both saw
        # it free, the later write wins, and the other learns it here.
        holder = self.lock_holder()
        if holder is None or not holder.is_self:
            raise _held(self._name, holder) if holder is not None else _make(
                "remote", errno.EIO, "the configuration lock was not taken", self._name, None)
        try:
            yield self
        except BaseException:
            # The block's own exception says more than a failed release.
            with contextlib.suppress(Error):
                self._unlock(core)
            raise
        self._unlock(core)

    def _unlock(self, core: Any) -> None:
        if self._admin is None or self.state != State.CONNECTED:
            return
        try:
            core.set_access(False)
        except builtins.FileNotFoundError:
            pass  # the lock file was removed meanwhile: released all the same

    # -- the log ------------------------------------------------------------
    def log(self, path: Optional[str] = None) -> "Log":
        """The firewall's log, or the log file at ``path``.

        Example: ``for r in fw.log().records(types=["error"]): print(r.text)``
        """
        if path is None:
            paths = [self.info.config_dir + "/logfile"]
            if self.info.log_dir:
                paths.append(self.info.log_dir + "/logfile")
            path = next((p for p in paths if self.exists(p)), paths[0])
        return Log(self, path)


def _held(name: str, holder: LockHolder) -> LockHeldError:
    e = LockHeldError(errno.EBUSY, os.strerror(errno.EBUSY))
    e.what = f"configuration lock held by {holder.host} (pid {holder.pid})"
    e.firewall = name
    e.holder = holder
    return e


class Gateway:
    """The firewall's gateway service (``fw.gateway``).

    Example: ``if not fw.gateway.is_up(): fw.gateway.start()``
    """

    def __init__(self, fw: Firewall) -> None:
        self._fw = fw

    def is_up(self, cached: bool = False) -> bool:
        """True when the gateway runs.  Example: ``fw.gateway.is_up()``"""
        return bool(self._fw._core().gateway_is_up(cached))

    def start(self) -> None:
        """Starts the gateway.  Example: ``fw.gateway.start()``"""
        self._fw._core().gateway_start()

    def stop(self) -> None:
        """Stops the gateway.  Example: ``fw.gateway.stop()``"""
        self._fw._core().gateway_stop()

    def reconfigure(self) -> None:
        """Makes the gateway read its configuration again.
        Example: ``fw.gateway.reconfigure()``"""
        self._fw._core().gateway_reconfigure()

    def connections(self) -> List[GatewayConnection]:
        """The connections through the gateway.
        Example: ``[c.service for c in fw.gateway.connections()]``"""
        return [GatewayConnection(*t) for t in self._fw._core().connections()]

    def kill(self, conn: Union[GatewayConnection, int]) -> None:
        """Ends a connection (a ``GatewayConnection`` or its id).
        Example: ``fw.gateway.kill(fw.gateway.connections()[0])``"""
        self._fw._core().gateway_kill(conn.id if isinstance(conn, GatewayConnection) else int(conn))


class RemoteFile(io.IOBase):
    """A remote file opened by ``Firewall.open``: ``read``, ``readline``,
    iteration, ``write``, ``seek``, ``tell`` and ``backward_lines``.

    Example::

        with fw.open("/var/log/messages") as f:
            f.seek(0, os.SEEK_END)
            last = next(f.backward_lines())
    """

    def __init__(self, core: Any, path: str, mode: str, encoding: str) -> None:
        super().__init__()
        self._f: Any = core
        self.name = path
        self.mode = mode
        self._binary = "b" in mode
        self._encoding = encoding
        self._decoder = codecs.getincrementaldecoder(encoding)("replace")

    def _core(self) -> Any:
        if self._f is None:
            raise ValueError("I/O operation on closed file")
        return self._f

    def _out(self, data: bytes) -> Any:
        return data if self._binary else data.decode(self._encoding, "replace")

    def readable(self) -> bool:
        return self.mode.startswith("r") or "+" in self.mode

    def writable(self) -> bool:
        return not self.mode.startswith("r") or "+" in self.mode

    def size(self) -> int:
        """The file's size on the firewall, in bytes.  Example: ``f.size()``"""
        return int(self._core().size())

    @property
    def mtime(self) -> int:
        """The modification time (seconds since 1970, the firewall's clock)
        the firewall gave when the file was opened.  Example: ``f.mtime``"""
        return int(self._core().mtime())

    def at_end(self) -> bool:
        """True when everything up to the end has been read.
        Example: ``while not f.at_end(): f.readline()``"""
        return bool(self._core().eof())

    def at_start(self) -> bool:
        """True at the beginning of the file (nothing before the position).
        Example: ``f.at_start()``"""
        return bool(self._core().bof())

    def seekable(self) -> bool:
        return True

    def read(self, size: int = -1) -> Any:
        """Reads ``size`` bytes of the file, fewer only at its end (all that
        is left when negative).  In text modes a character cut by ``size``
        is completed by the next read."""
        core = self._core()
        if size is not None and size >= 0:
            data = core.read(size)
        else:
            chunks = []
            while True:
                chunk = core.read(1 << 20)
                if not chunk:
                    break
                chunks.append(chunk)
            data = b"".join(chunks)
        if self._binary:
            return data
        return self._decoder.decode(data, final=not data or size is None or size < 0)

    def readline(self, size: Optional[int] = -1) -> Any:
        """Reads one line with its end; empty at the end of the file."""
        line = self._core().line(False)
        return self._out(line if line is not None else b"")

    def __iter__(self) -> "RemoteFile":
        return self

    def __next__(self) -> Any:
        line = self._core().line(False)
        if line is None:
            raise StopIteration
        return self._out(line)

    def backward_lines(self) -> Iterator[Any]:
        """The lines before the current position, the nearest first."""
        while True:
            line = self._core().line(True)
            if line is None:
                return
            yield self._out(line)

    def write(self, data: Any) -> int:
        """Writes ``str`` (text modes) or ``bytes`` (binary modes)."""
        raw = data if self._binary else data.encode(self._encoding)
        self._core().write(bytes(raw))
        return len(data)

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        """Moves to ``offset`` from ``whence``; returns the new position."""
        self._decoder.reset()
        return int(self._core().seek(offset, whence))

    def tell(self) -> int:
        """The current position."""
        return int(self._core().tell())

    def close(self) -> None:
        """Closes the file (writing what is buffered)."""
        f, self._f = self._f, None
        if f is not None:
            f.close()
        super().close()


class Log:
    """A firewall log (``Firewall.log()``): its records, newest or oldest
    first, and new ones as they arrive.

    Example::

        for r in fw.log().records(types=["error"], match="denied"):
            print(r.time, r.text)
    """

    def __init__(self, fw: Firewall, path: str) -> None:
        self._fw = fw
        self.path = path

    def _open(self, types: Any, since: Any, until: Any, match: Any, systems: Any = None,
              components: Any = None, pids: Any = None, numbers: Any = None) -> Any:
        log = _core.Log(self._fw._core(), self.path)
        patterns = _strings(match)
        if (types or since is not None or until is not None or patterns or systems or components
                or pids or numbers):
            log.filter(_types(types), _seconds(since), _seconds(until), patterns,
                       _strings(systems), _strings(components), [int(p) for p in pids or ()],
                       [int(n) for n in numbers or ()])
        return log

    def date(self) -> LogDate:
        """The log's date and time zone, from its first record (or the
        file's time when it has none).

        Example: ``print(fw.log().date().date)``
        """
        log = _core.Log(self._fw._core(), self.path)
        year, month, day, zone = log.date()
        return LogDate(_dt.date(year + 1900, month + 1, max(day, 1)), zone)

    def created(self) -> _dt.datetime:
        """When the firewall started this log file (this machine's time zone).

        Example: ``fw.log().created()``
        """
        log = _core.Log(self._fw._core(), self.path)
        return _dt.datetime.fromtimestamp(log.created())

    def records(self, newest_first: bool = True,
                types: Optional[Sequence[Union[str, int, EventType]]] = None,
                since: Union[None, float, _dt.datetime] = None,
                until: Union[None, float, _dt.datetime] = None,
                match: Union[None, str, Sequence[str]] = None,
                start: Optional[int] = None, line: Optional[int] = None,
                systems: Union[None, str, Sequence[str]] = None,
                components: Union[None, str, Sequence[str]] = None,
                pids: Optional[Sequence[int]] = None,
                numbers: Optional[Sequence[int]] = None) -> Iterator[Record]:
        """The log's records that pass the filter: ``types`` (names such as
        "error" or ``EventType``), a time window, text patterns, host
        names (``systems``), program names (``components``), process ids
        and message numbers.

        By default from the end (``newest_first``) or the beginning; with
        ``start``, from the record line at or after that byte offset (a
        ``Record.offset``), and with ``line``, from before that line of the
        file (0 the first); both read on in the chosen direction.

        Example: ``list(itertools.islice(fw.log().records(), 10))``
        """
        log = self._open(types, since, until, match, systems, components, pids, numbers)
        if start is not None:
            log.set_offset(int(start))
        elif line is not None:
            log.set_line(int(line))
        elif not newest_first:
            log.rewind(False)
        while True:
            t = log.next(newest_first)
            if t is None:
                return
            yield _record(t)

    def follow(self, timeout: Optional[float] = None,
               types: Optional[Sequence[Union[str, int, EventType]]] = None,
               match: Union[None, str, Sequence[str]] = None,
               systems: Union[None, str, Sequence[str]] = None,
               components: Union[None, str, Sequence[str]] = None,
               pids: Optional[Sequence[int]] = None,
               numbers: Optional[Sequence[int]] = None) -> Iterator[Record]:
        """The records the firewall appends from now on, as they arrive,
        that pass the filter (as for ``records``).
        Ends after ``timeout`` seconds without a record (None: never);
        closing the iterator (or leaving the ``for``) stops the monitor.
        Raises ``ConnectionLostError`` or ``NotRespondingError`` when the
        connection goes.

        Example::

            for r in fw.log().follow():
                if "denied" in r.text: print(r.text)
        """
        import time
        log = self._open(types, None, None, match, systems, components, pids, numbers)
        log.follow()
        try:
            quiet_since = time.monotonic()
            while True:
                got = log.wait(0.2)
                for t in got:
                    yield _record(t)
                if got:
                    quiet_since = time.monotonic()
                elif timeout is not None and time.monotonic() - quiet_since >= timeout:
                    return
        finally:
            log.unfollow()
