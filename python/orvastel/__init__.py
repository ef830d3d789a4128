"""Render Standard MIDI Files with GF1 patches into NumPy arrays or audio files.

The renders are exactly those of ``orvastel-render``: the same song, patches and
settings give the same bytes, in one call, over threads, or on a cluster.

    >>> import orvastel
    >>> synth = orvastel.Synth()                  # the bundled patch set
    >>> audio, info = synth.render("song.mid")    # int16, shape (frames, 2)
    >>> info["song_seconds"], info["peak_dbfs"]
    >>> synth.render_file("song.mid", "song.wav")
    >>> synth.render_file("song.mid", "song.flac")   # also .ogg, .opus, .mp3
    >>> for audio, info in orvastel.render_many(paths, jobs=8):
    ...     ...

``orvastel.dask.render_collection`` renders a collection over a Dask cluster.
"""

from __future__ import annotations

import concurrent.futures
import os
import threading
import time
import warnings
from collections import deque
from typing import Any, BinaryIO, Iterable, Iterator, Optional, Sequence, Tuple, Union

import numpy as np

from . import _orvastel

__version__: str = _orvastel.version

__all__ = [
    "Synth", "render_many", "bundled_patch_dir",
    "Error", "ConfigError", "MidiError", "OutputError",
]

_FORMATS = ("wav", "flac", "ogg", "opus", "mp3")
_MODES = {"basic": 0, "extended": 1, "general": 2}
# What the bundled Orvastel.ini gives orvastel-render when no option changes it.
_INI_ENVELOPE_RATE = 1225


class Error(Exception):
    """Base class of the module's errors."""


class ConfigError(Error):
    """The patch set or its configuration cannot be used (raised by Synth())."""


class MidiError(Error):
    """A song that cannot be rendered; the message is the renderer's reason.

    ``result`` is the manifest's result ("not found", "not a MIDI file", "damaged MIDI
    file", "MIDI file too long", "cannot be read", "is a directory", "not a regular
    file"); ``filename`` the input ("-" for bytes or a file object).
    """

    def __init__(self, reason: str, filename: str = "-", result: str = ""):
        super().__init__(reason)
        self.reason = reason
        self.filename = filename
        self.result = result


class OutputError(Error):
    """The output file could not be written or put in place (``result`` as the manifest's)."""

    def __init__(self, reason: str, filename: str = "", result: str = ""):
        super().__init__(reason)
        self.reason = reason
        self.filename = filename
        self.result = result


_INPUT_RESULTS = {"not found", "not a MIDI file", "damaged MIDI file", "MIDI file too long",
                  "cannot be read", "is a directory", "not a regular file"}


def bundled_patch_dir() -> Optional[str]:
    """The bundled patch set's directory, or None when there is none.

    Looked for as the package's own ``patches`` (a pip install, or the build tree's
    module), then in ``share/orvastel/patches`` of the prefix the package lies under and
    of the interpreter's prefix (``cmake --install``).
    """
    here = os.path.dirname(os.path.abspath(__file__))
    places = [os.path.join(here, "patches")]
    # PREFIX/lib/python3/dist-packages/orvastel, PREFIX/lib/python3.11/site-packages/orvastel
    parts = here.split(os.sep)
    for depth in (4, 5):
        if len(parts) > depth:
            places.append(os.path.join(os.sep.join(parts[:-depth]) or os.sep, "share", "orvastel", "patches"))
    import sys
    places.append(os.path.join(sys.prefix, "share", "orvastel", "patches"))
    for place in places:
        if os.path.isfile(os.path.join(place, "orvastel.cfg")):
            return os.path.realpath(place)
    return None


def _integer(name: str, value: Any, low: int, high: int) -> int:
    # The renderer's messages for its options, under the keyword's name.
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name}: {value!r} is not an integer in {low}..{high}")
    if value < low or value > high:
        raise ValueError(f"{name}: {value} is outside {low}..{high}")
    return int(value)


def _stem(name: str) -> str:
    """The input's name without its folders and its last extension, as the renderer's tag."""
    base = name.rsplit("/", 1)[-1]
    dot = base.rfind(".")
    return base[:dot] if dot > 0 else base


def _source(source: Any) -> Tuple[Any, bool, str]:
    """(what the engine reads, whether it is a path, the name shown)."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return bytes(source), False, "-"
    if hasattr(source, "read"):
        data = source.read()
        if isinstance(data, str):
            raise TypeError("source: a file object opened in text mode; open the MIDI file with 'rb'")
        return bytes(data), False, getattr(source, "name", "-") if isinstance(getattr(source, "name", None), str) else "-"
    if isinstance(source, (str, os.PathLike)):
        path = os.fsdecode(os.fspath(source))
        return path, True, path
    raise TypeError(f"source: {type(source).__name__} is not a path, bytes or a binary file object")


class Synth:
    """A renderer with its settings and patch set, kept from song to song.

    The keywords are ``orvastel-render``'s options, with their defaults (those the
    bundled ``Orvastel.ini`` gives the renderer), ranges and messages:

    config: the patch configuration file (``-c``), looked up as given, then in each
        patch directory; None: the bundled patch set's ``orvastel.cfg``.
    patch_path: patch directories (``-P``), after the bundled set's; the last is
        searched first.
    rate: sample rate in Hz, 4000..192000.
    channels: 1 or 2.
    bits: 8 (unsigned) or 16 (signed).
    envelope_rate: envelope updates per second; None: 1225 (at most the rate); a value
        is brought into 1000..8820, then to the rate divided by the nearest whole
        number, as ``--envelope-rate`` does.
    voices: 1..128.
    volume: output level in percent, 0..800.
    reverb: the reverb on; reverb_time 0..250 and reverb_volume 0..100.
    fast_attack, sustain, normalize: the patch-loading options.
    mode: "basic" (channels 11..16, drums on 16), "extended" (1..10) or "general" (all).
    default_instrument: a patch that every melodic channel plays.
    seed: the random state before each song, 0..4294967295.
    midi_time: start each output at the MIDI file's time 0 rather than its first note.
    exact_timing: place each event at its tick's exact time through the tempo map (never
        more than a sample off), as ``--exact-timing`` does; the default keeps the
        interval-by-interval arithmetic and its bytes.

    A value out of range raises ValueError (TypeError when not an integer), naming the
    keyword and its range; a patch set or configuration that cannot be used raises
    ConfigError. One Synth renders one song at a time (a call from another thread waits
    its turn); ``stop()`` may come from any thread. Synths on different threads render at once (the interpreter's lock is
    released while rendering); ``render_many`` does so for a list of songs.
    """

    def __init__(self, config: Optional[Union[str, os.PathLike]] = None,
                 patch_path: Union[str, os.PathLike, Sequence[Union[str, os.PathLike]]] = (),
                 rate: int = 44100, channels: int = 2, bits: int = 16, envelope_rate: Optional[int] = None,
                 voices: int = 64, volume: int = 70, reverb: bool = False, reverb_time: int = 50,
                 reverb_volume: int = 40, fast_attack: bool = False, sustain: bool = False,
                 normalize: bool = False, mode: str = "general", default_instrument: Optional[str] = None,
                 seed: int = 0, midi_time: bool = False, exact_timing: bool = False, *,
                 shared_patches: Optional[SharedPatches] = None):
        s = _orvastel.Settings()
        s.play_rate = _integer("rate", rate, 4000, 192000)
        if channels not in (1, 2) or isinstance(channels, bool):
            raise ValueError(f"channels: {channels!r} is not 1 or 2")
        if bits not in (8, 16) or isinstance(bits, bool):
            raise ValueError(f"bits: {bits!r} is not 8 or 16")
        s.stereo = channels == 2
        s.sixteen_bit = bits == 16
        if envelope_rate is None:
            s.envelope_rate = min(_INI_ENVELOPE_RATE, s.play_rate)
        else:
            if isinstance(envelope_rate, bool) or not isinstance(envelope_rate, (int, np.integer)):
                raise TypeError(f"envelope_rate: {envelope_rate!r} is not an integer; "
                                "one outside 1000..8820 is brought into it")
            entered = max(-2**31, min(int(envelope_rate), 2**31 - 1))
            s.envelope_rate = _orvastel.envelope_rate_for_entry(s.play_rate, entered)
        s.polyphony = _integer("voices", voices, 1, 128)
        s.volume = _integer("volume", volume, 0, 800)
        s.effects = bool(reverb)
        s.reverb_time = _integer("reverb_time", reverb_time, 0, 250)
        s.reverb_vol = _integer("reverb_volume", reverb_volume, 0, 100)
        s.fast_attack = bool(fast_attack)
        s.sustain = bool(sustain)
        s.normalize = bool(normalize)
        if mode not in _MODES:
            raise ValueError(f"mode: {mode!r} is not one of basic, extended, general")
        s.midi_mode = _MODES[mode]
        if default_instrument is not None:
            if not isinstance(default_instrument, str):
                raise TypeError(f"default_instrument: {default_instrument!r} is not a patch name")
            if len(default_instrument.encode()) > 255:
                raise ValueError("default_instrument: longer than 255 characters")
            s.default_instrument = default_instrument
        s.seed = _integer("seed", seed, 0, 2**32 - 1)
        s.midi_time = bool(midi_time)
        s.exact_timing = bool(exact_timing)

        if isinstance(patch_path, (str, os.PathLike)):
            patch_path = [patch_path]
        directories = [os.fsdecode(os.fspath(d)) for d in patch_path]
        bundled = bundled_patch_dir()
        if config is None:
            if bundled is None:
                raise ConfigError("no bundled patch set found beside the module or in share/orvastel/patches; "
                                  "give config= (and patch_path=)")
            config = os.path.join(bundled, "orvastel.cfg")
        config = os.fsdecode(os.fspath(config))
        if len(config.encode()) > 1023:
            raise ValueError("config: longer than 1023 characters")
        # As orvastel-render: the bundled set's directory (its settings file's PatchPath)
        # first, then each patch_path, the last searched first.
        self._patch_dirs = ([bundled] if bundled is not None else []) + directories
        self._missing_dirs = [d for d in directories if not os.path.isdir(d)]
        for d in self._missing_dirs:
            warnings.warn(f"patch_path {d}: no such directory", stacklevel=2)
        self._settings = s
        self._engine = _orvastel.Engine(s, self._patch_dirs, config, shared_patches._native if shared_patches else None)
        if self._engine.config_error:
            raise ConfigError(self._engine.config_error)
        self.rate, self.channels, self.bits = s.play_rate, channels, bits
        self.midi_time = s.midi_time
        self.exact_timing = s.exact_timing
        self.envelope_rate = s.envelope_rate
        self.config = config
        self._kwargs = dict(config=config, patch_path=tuple(directories), rate=rate, channels=channels, bits=bits,
                            envelope_rate=envelope_rate, voices=voices, volume=volume, reverb=reverb,
                            reverb_time=reverb_time, reverb_volume=reverb_volume, fast_attack=fast_attack,
                            sustain=sustain, normalize=normalize, mode=mode,
                            default_instrument=default_instrument, seed=seed, midi_time=midi_time,
                            exact_timing=exact_timing)

    @property
    def settings(self) -> dict:
        """The keywords this Synth was made with (config resolved), for making its like."""
        return dict(self._kwargs)

    @property
    def missing_patch_dirs(self) -> list:
        """The patch_path entries that are not directories (orvastel-render warns of them)."""
        return list(self._missing_dirs)

    def render(self, source: Union[str, os.PathLike, bytes, BinaryIO], dtype: Any = None) -> Tuple[np.ndarray, dict]:
        """Renders one song; returns (audio, info).

        source: a path, the bytes of a MIDI file, or a binary file object.
        audio: shape (frames, channels); int16 for 16-bit, uint8 for 8-bit, exactly the
            samples of orvastel-render's WAV file; with dtype="float32" (or "float64")
            scaled to -1..1.
        info: the fields of the renderer's manifest line: input, result, song_seconds,
            lead_in_seconds, midi_time, frames, peak_dbfs, rms_dbfs, clipped,
            missing_instruments; with rate, channels, bits and messages (the engine's
            diagnostic lines). ``result`` is "stopped" after ``stop()``.

        Raises MidiError when the song cannot be read, MemoryError when its samples do
        not fit in memory; KeyboardInterrupt (Ctrl-C) stops the render between blocks.
        """
        what, is_path, shown = _source(source)
        start = time.monotonic()
        audio, info = self._engine.render(what, is_path)
        info["input"] = shown
        info["wall_seconds"] = round(time.monotonic() - start, 3)
        if audio is None:
            raise _failure(info, shown)
        return _scaled(audio, self.bits, dtype), _public(info)

    def render_file(self, source: Union[str, os.PathLike, bytes, BinaryIO], output: Union[str, os.PathLike],
                    format: Optional[str] = None, quality: Optional[float] = None) -> dict:
        """Renders one song into a file exactly as orvastel-render writes it; returns info.

        format: "wav", "flac", "ogg" (Vorbis), "opus" or "mp3"; None: from the output's
        extension (".flac", ...), else WAV. quality: libsndfile's compression level, 0
        (best sound, largest file) to 1 (smallest), as orvastel-render's --quality; None:
        the format's default (flac 0.5, ogg 0.6, opus 0.8, mp3 0.4); a WAV file has none.
        The bytes are orvastel-render's for the same song and settings (Ogg and Opus draw
        a serial number, so theirs differ from run to run); the compressed formats are
        tagged with the input's stem as title ("stdin" for bytes) and the renderer's name.
        Opus takes only 8000, 12000, 16000, 24000 and 48000 Hz: make the Synth at one.

        The file is written as OUTPUT.part and renamed once the song has played to its
        end, locked against other runs as the renderer locks it: a song that cannot be
        read leaves no file (and an earlier one stays). info is render's, with output
        and format; after stop() (result "stopped") output is the .part file, which
        holds what was rendered and is never put in place.

        Raises MidiError when the song cannot be read, OutputError when the file cannot
        be written (or the format not at this Synth's rate), ValueError for a format or
        quality out of range; KeyboardInterrupt (Ctrl-C) stops the render between blocks.
        """
        output = os.fsdecode(os.fspath(output))
        if format is None:
            extension = os.path.splitext(output)[1].lower().lstrip(".")
            format = extension if extension in _FORMATS else "wav"
        if not isinstance(format, str) or format.lower() not in _FORMATS:
            raise ValueError(f"format: {format!r} is not one of {', '.join(_FORMATS)}")
        format = format.lower()
        code = _FORMATS.index(format)
        if quality is not None:
            if format == "wav":
                raise ValueError("quality: a WAV file has no compression; give format too")
            if isinstance(quality, bool) or not isinstance(quality, (int, float, np.integer, np.floating)) \
                    or not 0.0 <= float(quality) <= 1.0:
                raise ValueError(f"quality: {quality!r} is not a number in 0..1")
        level = -1.0 if quality is None else float(quality)
        if format != "wav":
            self._check_writable(format, code, level, output)
        what, is_path, shown = _source(source)
        title = "stdin" if shown == "-" else _stem(shown)
        start = time.monotonic()
        info = self._engine.write_file(what, is_path, output, code, level, title)
        info["input"] = shown
        info["wall_seconds"] = round(time.monotonic() - start, 3)
        info["format"] = format
        info["output"] = info.pop("written_file")
        if info["result"] in _INPUT_RESULTS:
            raise _failure(info, shown)
        if info["result"] not in ("rendered", "stopped"):
            raise OutputError(info["reason"], output, info["result"])
        return _public(info, keep_output=True)

    def _check_writable(self, format: str, code: int, level: float, output: str) -> None:
        # orvastel-render's words for a format it cannot write at the rate.
        missing = _orvastel.encoder_library_missing()
        if missing is not None:
            raise OutputError(missing, output, "output failed")
        quality = _orvastel.default_quality(code) if level < 0 else level
        if _orvastel.format_writable(code, self.rate, self.channels, quality):
            return
        text = f"{format} cannot be written at {self.rate} Hz {'mono' if self.channels == 1 else 'stereo'}"
        rates = _orvastel.writable_rates(code, self.channels, quality)
        if level >= 0 and _orvastel.format_writable(code, self.rate, self.channels, _orvastel.default_quality(code)):
            text += f" with quality {level:g}; it can with its default {_orvastel.default_quality(code):g}"
        elif rates:
            text += "; it can at " + ", ".join(str(r) for r in rates) + " Hz (rate=)"
        else:
            text += "; it cannot be written at all here"
        raise OutputError(text, output, "output failed")

    def stop(self) -> None:
        """From any thread: the render in progress (or, when none is, the next) ends at its next block."""
        self._engine.stop()

    def __repr__(self) -> str:
        return (f"Synth(rate={self.rate}, channels={self.channels}, bits={self.bits}, "
                f"voices={self._settings.polyphony}, config={self._kwargs['config']!r})")


def _failure(info: dict, shown: str) -> Error:
    if info["result"] in _INPUT_RESULTS:
        return MidiError(info["reason"], shown, info["result"])
    return OutputError(info["reason"], shown, info["result"])


def _public(info: dict, keep_output: bool = False) -> dict:
    info.pop("reason", None)
    if not keep_output:
        info.pop("written_file", None)
    return info


def _scaled(audio: np.ndarray, bits: int, dtype: Any) -> np.ndarray:
    if dtype is None:
        return audio
    dtype = np.dtype(dtype)
    if dtype == audio.dtype:
        return audio
    if dtype.kind != "f":
        raise ValueError(f"dtype: {dtype} is neither the samples' own ({audio.dtype}) nor a float type")
    if bits == 16:
        return audio.astype(dtype) / dtype.type(32768)
    return (audio.astype(dtype) - dtype.type(128)) / dtype.type(128)


class SharedPatches:
    """Prepared patch data shared read-only by Synths on any threads of one process.

    Synths made with the same SharedPatches read and prepare each patch file once; each
    still gives exactly the bytes it gives alone. byte_limit bounds what is kept.
    """

    def __init__(self, byte_limit: int = 1 << 30, settle_ms: int = 2000):
        self._native = _orvastel.SharedPatches(byte_limit, settle_ms)


__all__.append("SharedPatches")


def render_many(sources: Iterable[Union[str, os.PathLike, bytes, BinaryIO]], jobs: Optional[int] = None,
                ordered: bool = True, errors: str = "raise", dtype: Any = None,
                **settings: Any) -> Iterator[Tuple[Optional[np.ndarray], dict]]:
    """Renders many songs on `jobs` threads that share the loaded instruments.

    Yields (audio, info) as Synth.render returns them: in the order of `sources`, or as
    they finish with ordered=False (info["index"] is the source's position either way).
    settings: Synth's keywords. jobs: the number of threads (default: the processors).
    errors="raise" raises a song's MidiError when its turn comes; errors="return" yields
    (None, info) for it instead, with info["result"] and info["error"] (the exception).
    Ctrl-C stops every render in progress and raises KeyboardInterrupt. At most a few
    songs per thread are held at a time, so the list may be as long as a collection.
    """
    if errors not in ("raise", "return"):
        raise ValueError(f"errors: {errors!r} is not 'raise' or 'return'")
    jobs = (os.cpu_count() or 1) if jobs is None else _integer("jobs", jobs, 1, 1024)
    shared = SharedPatches()
    # One Synth per thread, made on first use; the first is made here, so that bad
    # settings raise before any song is taken.
    first = Synth(**settings, shared_patches=shared)
    synths = [first]
    spare = [first]
    lock = threading.Lock()
    local = threading.local()

    def synth() -> Synth:
        s = getattr(local, "synth", None)
        if s is None:
            with lock:
                s = spare.pop() if spare else None
            if s is None:
                s = Synth(**settings, shared_patches=shared)
                with lock:
                    synths.append(s)
            local.synth = s
        return s

    def one(index: int, source: Any) -> Tuple[Optional[np.ndarray], dict]:
        try:
            audio, info = synth().render(source, dtype=dtype)
        except MidiError as error:
            if errors == "raise":
                raise
            shown = error.filename
            audio, info = None, {"input": shown, "result": error.result, "error": error}
        info["index"] = index
        return audio, info

    executor = concurrent.futures.ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="orvastel")
    pending: deque = deque()
    window = 2 * jobs
    try:
        items = enumerate(sources)
        exhausted = False
        while True:
            while not exhausted and len(pending) < window:
                try:
                    index, source = next(items)
                except StopIteration:
                    exhausted = True
                    break
                pending.append(executor.submit(one, index, source))
            if not pending:
                break
            if ordered:
                future = pending.popleft()
            else:
                done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
                future = next(f for f in pending if f in done)
                pending.remove(future)
            yield future.result()
    except BaseException:
        for f in pending:
            f.cancel()
        with lock:
            for s in synths:
                s.stop()
        raise
    finally:
        executor.shutdown(wait=True, cancel_futures=True)
