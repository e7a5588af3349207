"""The Lumora SDK from Python: liblumora.so's C interface (lumora/lumora_c.h)
through ctypes, with nothing beyond the standard library.

    import lumora
    sdk = lumora.load()                 # or load("/opt/lumora/lib/liblumora.so.1")
    sdk.set_option("log_mask", "6")
    sdk.set_log_callback(lambda level, line: print(level, line))
    sdk.init()
    local = sdk.rewrite("http://live.example.com/app/stream.flv")
    ...                                  # the player opens `local`
    for play in sdk.stats().plays:
        print(play.id, play.phase.name, play.cdn_bytes)
    sdk.release()

The SDK is one per process; so is the Library that load() returns for a
path. Every call may come from any thread. Callbacks run on the SDK's
threads (mostly its worker): they must return quickly, and an exception
they raise is logged to the "lumora" logger instead of reaching the SDK.
"""

import atexit
import ctypes
import ctypes.util
import dataclasses
import enum
import logging
import os
import threading
from typing import Callable, List, Optional, Union

__all__ = [
    "HEADER_VERSION", "STATS_MAX_PLAYS", "STATS_URL_SIZE", "LOG_ALL",
    "Result", "LogLevel", "Phase", "Source", "PlayError", "EventType",
    "LumoraError", "VersionMismatch", "Flux", "PlayStats", "Stats", "Event",
    "Library", "load",
]

# The release of lumora_c.h this module follows (LUMORA_VERSION_STRING).
HEADER_VERSION = "1.2.0"
STATS_MAX_PLAYS = 16   # LUMORA_STATS_MAX_PLAYS
STATS_URL_SIZE = 1024  # LUMORA_STATS_URL_SIZE
LOG_ALL = 15           # LUMORA_LOG_ALL

_log = logging.getLogger("lumora")
_inside = threading.local()  # depth of this thread in the module's callbacks


class Result(enum.IntEnum):
    """enum lumora_result."""
    OK = 0
    ERR_NOT_RUNNING = -1
    ERR_URL_TOO_SHORT = -2
    ERR_NOT_HTTP = -3
    ERR_NO_ROOM = -4
    ERR_INVALID_ARGUMENT = -5
    ERR_UNKNOWN_OPTION = -6
    ERR_BAD_VALUE = -7
    ERR_TOO_LATE = -8
    ERR_NO_PORT = -9
    ERR_SOCKET = -10
    ERR_THREAD = -11
    ERR_NO_MEMORY = -12
    ERR_IN_CALLBACK = -13


class LogLevel(enum.IntFlag):
    """enum lumora_log_level: one line's level, or an OR of them as a mask."""
    DEBUG = 1
    STATE = 2
    ERROR = 4
    DEBUG1 = 8


class Phase(enum.IntEnum):
    """enum lumora_phase."""
    NONE = 0
    SINGLE = 1
    MULTI_TEST = 2
    MULTI = 3
    FLV = 4


class Source(enum.IntEnum):
    """enum lumora_source."""
    NONE = 0
    EDGE = 1
    ORIGIN = 2
    PEERS = 3


class PlayError(enum.IntEnum):
    """enum lumora_error: the source whose failure last moved a play on."""
    NONE = 0
    EDGE = 1
    PEERS = 2


class EventType(enum.IntEnum):
    """enum lumora_event_type."""
    PLAY_STARTED = 1
    PHASE_CHANGED = 2
    SOURCE_FAILED = 3
    PEER_CONNECTED = 4
    PEER_DROPPED = 5
    PLAY_ENDED = 6


def _enum(kind, value):
    """`value` as a member of `kind`, or the plain int when a newer library
    sends a value this module does not know."""
    try:
        return kind(value)
    except ValueError:
        return value


class LumoraError(Exception):
    """A call that returned a result code other than LUMORA_OK.

    code: the number; name: "LUMORA_ERR_..." (or the number as text when it
    has no name); message: lumora_strerror()'s text; call: the C function.
    """

    def __init__(self, call: str, code: int, message: str):
        self.call = call
        self.code = code
        try:
            self.name = "LUMORA_" + Result(code).name
        except ValueError:
            self.name = str(code)
        self.message = message
        super().__init__("%s: %s (%s)" % (call, message, self.name))


class VersionMismatch(Exception):
    """The library's major version is not this module's."""


# --- the structs of lumora_c.h, member for member ---

class _PlayStats(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_uint64),
        ("url", ctypes.c_char * STATS_URL_SIZE),
        ("phase", ctypes.c_int32),
        ("source", ctypes.c_int32),
        ("cdn_bytes", ctypes.c_uint64),
        ("p2p_bytes", ctypes.c_uint64),
        ("waste_bytes", ctypes.c_uint64),
        ("player_bytes", ctypes.c_uint64),
        ("peers_in_test", ctypes.c_uint32),
        ("peers_in_use", ctypes.c_uint32),
        ("redundancy", ctypes.c_uint32),
        ("errors", ctypes.c_uint32),
        ("fps", ctypes.c_double),
        ("last_error", ctypes.c_int32),
        ("reserved", ctypes.c_uint32),
        ("last_error_ms", ctypes.c_uint64),
        ("age_ms", ctypes.c_uint64),
    ]


class _PlayDelivery(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_uint64),
        ("longest_gap_ms", ctypes.c_uint32),
        ("gaps_over_500ms", ctypes.c_uint32),
        ("peer_useful_bytes", ctypes.c_uint64),
        ("peer_duplicate_bytes", ctypes.c_uint64),
        ("peer_late_bytes", ctypes.c_uint64),
        ("peer_test_bytes", ctypes.c_uint64),
        ("peer_overhead_bytes", ctypes.c_uint64),
        ("rescue_bytes", ctypes.c_uint64),
    ]


class _Stats(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("cdn_bytes", ctypes.c_uint64),
        ("p2p_bytes", ctypes.c_uint64),
        ("plays_alive", ctypes.c_uint32),
        ("play_count", ctypes.c_uint32),
        ("plays", _PlayStats * STATS_MAX_PLAYS),
        ("delivery", _PlayDelivery * STATS_MAX_PLAYS),
        ("ended_count", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("ended", _PlayStats * STATS_MAX_PLAYS),
        ("ended_delivery", _PlayDelivery * STATS_MAX_PLAYS),
    ]


class _Event(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("type", ctypes.c_int32),
        ("source", ctypes.c_int32),
        ("play_id", ctypes.c_uint64),
        ("url", ctypes.c_char_p),
        ("from_phase", ctypes.c_int32),
        ("to_phase", ctypes.c_int32),
        ("reason", ctypes.c_char_p),
        ("peer_id", ctypes.c_char_p),
        ("peer_type", ctypes.c_char_p),
        ("stats", ctypes.POINTER(_PlayStats)),
        ("delivery", ctypes.POINTER(_PlayDelivery)),
    ]


# The ctypes structs by their C names, for layout checks.
STRUCTS = {
    "lumora_play_stats": _PlayStats,
    "lumora_play_delivery": _PlayDelivery,
    "lumora_stats": _Stats,
    "lumora_event": _Event,
}

_LogFn = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)
_EventFn = ctypes.CFUNCTYPE(None, ctypes.POINTER(_Event), ctypes.c_void_p)


# --- what the calls give back ---

@dataclasses.dataclass(frozen=True)
class Flux:
    """lumora_get_flux(): the process-wide byte counters."""
    cdn_bytes: int
    p2p_bytes: int


@dataclasses.dataclass(frozen=True)
class PlayStats:
    """One play: struct lumora_play_stats with its struct lumora_play_delivery
    (the delivery members are 0 when the library did not fill them)."""
    id: int
    url: str
    phase: Phase
    source: Source
    cdn_bytes: int
    p2p_bytes: int
    waste_bytes: int
    player_bytes: int
    peers_in_test: int
    peers_in_use: int
    redundancy: int
    errors: int
    fps: float
    last_error: PlayError
    last_error_ms: int
    age_ms: int
    longest_gap_ms: int = 0
    gaps_over_500ms: int = 0
    peer_useful_bytes: int = 0
    peer_duplicate_bytes: int = 0
    peer_late_bytes: int = 0
    peer_test_bytes: int = 0
    peer_overhead_bytes: int = 0
    rescue_bytes: int = 0

    @classmethod
    def _of(cls, p: _PlayStats, d: Optional[_PlayDelivery]) -> "PlayStats":
        extra = {}
        if d is not None:
            extra = {name: getattr(d, name) for name, _ in _PlayDelivery._fields_ if name != "id"}
        return cls(
            id=p.id, url=p.url.decode("utf-8", "replace"), phase=_enum(Phase, p.phase),
            source=_enum(Source, p.source), cdn_bytes=p.cdn_bytes, p2p_bytes=p.p2p_bytes,
            waste_bytes=p.waste_bytes, player_bytes=p.player_bytes, peers_in_test=p.peers_in_test,
            peers_in_use=p.peers_in_use, redundancy=p.redundancy, errors=p.errors, fps=p.fps,
            last_error=_enum(PlayError, p.last_error), last_error_ms=p.last_error_ms, age_ms=p.age_ms,
            **extra)


@dataclasses.dataclass(frozen=True)
class Stats:
    """lumora_get_stats(): the plays alive (oldest first, at most
    STATS_MAX_PLAYS) and the last plays that ended, with their final figures."""
    cdn_bytes: int
    p2p_bytes: int
    plays_alive: int
    plays: List[PlayStats]
    ended: List[PlayStats]


@dataclasses.dataclass(frozen=True)
class Event:
    """struct lumora_event, copied: the members its type does not use are
    0, "" or None. stats: a PLAY_ENDED's final figures."""
    type: EventType
    play_id: int = 0
    url: str = ""
    source: Source = Source.NONE
    from_phase: Phase = Phase.NONE
    to_phase: Phase = Phase.NONE
    reason: str = ""
    peer_id: str = ""
    peer_type: str = ""
    stats: Optional[PlayStats] = None


def _text(b: Optional[bytes]) -> str:
    return b.decode("utf-8", "replace") if b else ""


def _filled(struct, member: str, size: int) -> bool:
    """Whether a struct whose library filled `size` bytes has `member`."""
    field = getattr(struct, member)
    return field.offset + field.size <= size


def _major(version: str) -> str:
    return version.split(".", 1)[0]


# --- the library ---

_SIGNATURES = {
    "lumora_strerror": (ctypes.c_char_p, [ctypes.c_int]),
    "lumora_set_log_callback": (ctypes.c_int, [_LogFn, ctypes.c_void_p]),
    "lumora_set_log_mask": (ctypes.c_int, [ctypes.c_uint]),
    "lumora_get_log_mask": (ctypes.c_uint, []),
    "lumora_set_option": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
    "lumora_get_option": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]),
    "lumora_init": (None, []),
    "lumora_init_ex": (ctypes.c_int, []),
    "lumora_release": (None, []),
    "lumora_playurl_rewrite": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]),
    "lumora_get_flux": (ctypes.c_int, [ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_uint64)]),
    "lumora_get_stats": (ctypes.c_int, [ctypes.POINTER(_Stats), ctypes.c_size_t]),
    "lumora_set_event_callback": (ctypes.c_int, [_EventFn, ctypes.c_void_p]),
    "lumora_version": (ctypes.c_char_p, []),
}


def _open(path: Optional[str]) -> ctypes.CDLL:
    """The library: `path`, else $LUMORA_LIBRARY, else the dynamic loader's
    own search (LD_LIBRARY_PATH, the cache, the system directories)."""
    if path is None:
        path = os.environ.get("LUMORA_LIBRARY") or None
    if path is not None:
        return ctypes.CDLL(path)
    tried = []
    for name in ("liblumora.so.1", "liblumora.so", ctypes.util.find_library("lumora")):
        if not name or name in tried:
            continue
        tried.append(name)
        try:
            return ctypes.CDLL(name)
        except OSError:
            pass
    raise OSError("liblumora.so not found (tried %s); pass its path or set LUMORA_LIBRARY" % ", ".join(tried))


class Library:
    """One loaded liblumora.so. Use load() to get it."""

    def __init__(self, path: Optional[str] = None):
        self._dll = _open(path)
        self.path = self._dll._name
        self._fns = {}
        for name, (restype, argtypes) in _SIGNATURES.items():
            try:
                fn = getattr(self._dll, name)
            except AttributeError:
                continue  # an older library: the call raises NotImplementedError
            fn.restype = restype
            fn.argtypes = argtypes
            self._fns[name] = fn
        self._lock = threading.Lock()
        self._log_cb = None    # the ctypes callbacks installed, kept alive here
        self._event_cb = None
        lib_version = self.version()
        if _major(lib_version) != _major(HEADER_VERSION):
            raise VersionMismatch("%s is version %s; this module is for %s.x"
                                  % (self.path, lib_version, _major(HEADER_VERSION)))
        atexit.register(self._uninstall_callbacks)

    def _fn(self, name: str):
        fn = self._fns.get(name)
        if fn is None:
            raise NotImplementedError("%s (version %s) has no %s" % (self.path, self.version(), name))
        return fn

    def _check(self, call: str, rc: int) -> None:
        if rc != Result.OK:
            raise LumoraError(call, rc, self.strerror(rc))

    # --- versions and codes ---

    def version(self) -> str:
        """lumora_version(): the library's "MAJOR.MINOR.PATCH"."""
        return _text(self._fn("lumora_version")())

    def version_matches(self) -> bool:
        """Whether the library is the release of the header this module
        follows (HEADER_VERSION). A different minor or patch release works
        (the structs only grow at their end), so this is for telling."""
        return self.version() == HEADER_VERSION

    def strerror(self, code: int) -> str:
        """lumora_strerror(): the result code's name as text."""
        fn = self._fns.get("lumora_strerror")
        if fn is None:
            return "result %d" % code
        return _text(fn(int(code)))

    # --- start and stop ---

    def init(self) -> None:
        """lumora_init_ex(): starts the SDK (nothing when it runs already);
        LumoraError when it could not start. A library older than 1.2.0
        has lumora_init() only, which does not say."""
        if "lumora_init_ex" not in self._fns:
            self._fn("lumora_init")()
            return
        self._check("lumora_init_ex", self._fn("lumora_init_ex")())

    def release(self) -> None:
        """lumora_release(): closes the player port; plays going on end when
        their players disconnect."""
        self._fn("lumora_release")()

    def rewrite(self, url: str) -> str:
        """lumora_playurl_rewrite(): the loopback URL to give the player (the
        URL itself when the build's rewrite pattern does not match it)."""
        raw = url.encode("utf-8")
        size = len(raw) + 128
        while True:
            out = ctypes.create_string_buffer(size)
            rc = self._fn("lumora_playurl_rewrite")(raw, out, size)
            if rc == Result.ERR_NO_ROOM and size < 1 << 20:
                size *= 4
                continue
            self._check("lumora_playurl_rewrite", rc)
            return out.value.decode("utf-8")

    # --- figures ---

    def flux(self) -> Flux:
        """lumora_get_flux(): the process-wide CDN and P2P byte counters."""
        cdn, p2p = ctypes.c_uint64(), ctypes.c_uint64()
        self._check("lumora_get_flux", self._fn("lumora_get_flux")(ctypes.byref(cdn), ctypes.byref(p2p)))
        return Flux(cdn.value, p2p.value)

    def stats(self) -> Stats:
        """lumora_get_stats(): a snapshot of the plays alive and the ended ones.
        Members a library older than HEADER_VERSION does not fill read as 0."""
        s = _Stats()
        s.size = ctypes.sizeof(_Stats)
        self._check("lumora_get_stats", self._fn("lumora_get_stats")(ctypes.byref(s), ctypes.sizeof(_Stats)))
        size = s.size
        with_delivery = _filled(_Stats, "delivery", size)
        plays = [PlayStats._of(s.plays[i], s.delivery[i] if with_delivery else None)
                 for i in range(min(s.play_count, STATS_MAX_PLAYS))]
        ended = []
        if _filled(_Stats, "ended_delivery", size):
            ended = [PlayStats._of(s.ended[i], s.ended_delivery[i])
                     for i in range(min(s.ended_count, STATS_MAX_PLAYS))]
        return Stats(s.cdn_bytes, s.p2p_bytes, s.plays_alive, plays, ended)

    # --- options and log ---

    def set_option(self, name: str, value: Union[str, int, bool]) -> None:
        """lumora_set_option(): before init() (only "log_mask" after it).
        LumoraError with LUMORA_ERR_UNKNOWN_OPTION, _BAD_VALUE or _TOO_LATE."""
        if isinstance(value, bool):
            value = "true" if value else "false"
        self._check("lumora_set_option",
                    self._fn("lumora_set_option")(name.encode("utf-8"), str(value).encode("utf-8")))

    def get_option(self, name: str) -> str:
        """lumora_get_option(): the option's value as text ("(set)" for a secret)."""
        size = 256
        while True:
            out = ctypes.create_string_buffer(size)
            rc = self._fn("lumora_get_option")(name.encode("utf-8"), out, size)
            if rc == Result.ERR_NO_ROOM and size < 1 << 20:
                size *= 4
                continue
            self._check("lumora_get_option", rc)
            return out.value.decode("utf-8", "replace")

    def set_log_mask(self, mask: int) -> None:
        """lumora_set_log_mask(): the levels written, an OR of LogLevel."""
        self._check("lumora_set_log_mask", self._fn("lumora_set_log_mask")(int(mask)))

    def get_log_mask(self) -> LogLevel:
        return LogLevel(self._fn("lumora_get_log_mask")())

    def set_log_callback(self, fn: Optional[Callable[[LogLevel, str], None]]) -> None:
        """lumora_set_log_callback(): every line the mask lets through goes to
        fn(level, line) on the thread that logs; None: back to standard output.
        When this returns the former callback is not running any more."""
        cb = _LogFn()  # NULL
        if fn is not None:
            def on_line(level, line, _user):
                _inside.depth = getattr(_inside, "depth", 0) + 1
                try:
                    fn(_enum(LogLevel, level), _text(line))
                except BaseException:
                    _log.exception("the log callback raised")
                finally:
                    _inside.depth -= 1
            cb = _LogFn(on_line)
        self._install("lumora_set_log_callback", "_log_cb", cb)

    def set_event_callback(self, fn: Optional[Callable[[Event], None]]) -> None:
        """lumora_set_event_callback(): fn(Event) for what happens to the
        plays, on the SDK's worker thread (the streams wait meanwhile); None
        turns events off. When this returns the former callback is not
        running any more."""
        cb = _EventFn()  # NULL
        if fn is not None:
            def on_event(event, _user):
                _inside.depth = getattr(_inside, "depth", 0) + 1
                try:
                    fn(_event_of(event.contents))
                except BaseException:
                    _log.exception("the event callback raised")
                finally:
                    _inside.depth -= 1
            cb = _EventFn(on_event)
        self._install("lumora_set_event_callback", "_event_cb", cb)

    def _install(self, call: str, attr: str, cb) -> None:
        # The ctypes object must live as long as the SDK may call it: it is
        # kept until the next call replaces it, which returns once the SDK
        # no longer runs it. Setters are serialized, except from inside a
        # callback: there the SDK either refuses (LUMORA_ERR_IN_CALLBACK) or
        # does not wait, and waiting for the lock a setter on another thread
        # holds while the SDK waits for this callback would never end.
        fn = self._fn(call)
        if getattr(_inside, "depth", 0) > 0:
            self._check(call, fn(cb, None))
            setattr(self, attr, cb if cb else None)
            return
        with self._lock:
            self._check(call, fn(cb, None))
            setattr(self, attr, cb if cb else None)

    def _uninstall_callbacks(self) -> None:
        # The SDK's worker outlives the interpreter: it must not call into
        # Python once the interpreter is gone.
        for name, attr, kind in (("lumora_set_log_callback", "_log_cb", _LogFn),
                                 ("lumora_set_event_callback", "_event_cb", _EventFn)):
            if getattr(self, attr) is not None and name in self._fns:
                if self._fns[name](kind(), None) == Result.OK:
                    setattr(self, attr, None)


def _event_of(e: _Event) -> Event:
    size = e.size

    def has(member):
        return _filled(_Event, member, size)

    stats = None
    if has("stats") and e.stats:
        delivery = e.delivery.contents if has("delivery") and e.delivery else None
        stats = PlayStats._of(e.stats.contents, delivery)
    return Event(
        type=_enum(EventType, e.type),
        play_id=e.play_id,
        url=_text(e.url) if has("url") else "",
        source=_enum(Source, e.source),
        from_phase=_enum(Phase, e.from_phase) if has("from_phase") else Phase.NONE,
        to_phase=_enum(Phase, e.to_phase) if has("to_phase") else Phase.NONE,
        reason=_text(e.reason) if has("reason") else "",
        peer_id=_text(e.peer_id) if has("peer_id") else "",
        peer_type=_text(e.peer_type) if has("peer_type") else "",
        stats=stats)


_libraries = {}
_libraries_lock = threading.Lock()


def load(path: Optional[str] = None) -> Library:
    """The SDK in liblumora.so: `path`, else $LUMORA_LIBRARY, else the
    loader's search. The same Library for the same path."""
    key = path or os.environ.get("LUMORA_LIBRARY") or ""
    with _libraries_lock:
        lib = _libraries.get(key)
        if lib is None:
            lib = _libraries[key] = Library(path)
        return lib
