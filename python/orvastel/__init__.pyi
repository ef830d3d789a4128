# Type hints of the orvastel module.
import os
from typing import Any, BinaryIO, Iterable, Iterator, Literal, Optional, Sequence, Tuple, TypedDict, Union

import numpy as np
import numpy.typing as npt

_Path = Union[str, os.PathLike[str]]
_Source = Union[_Path, bytes, bytearray, memoryview, BinaryIO]

__version__: str

class MissingInstrument(TypedDict, total=False):
    bank: int
    program: int
    drum_set: int
    key: int
    reason: Literal["patch did not load", "not in the patch set"]
    played_instead: Literal["bank 0", "drum set 0", "silence"]

class RenderInfo(TypedDict, total=False):
    input: str
    result: str
    rate: int
    channels: int
    bits: int
    frames: int
    song_seconds: float
    lead_in_seconds: Optional[float]
    midi_time: bool
    peak_dbfs: Optional[float]
    rms_dbfs: Optional[float]
    clipped: int
    missing_instruments: list[MissingInstrument]
    fallback_instruments: list[MissingInstrument]
    messages: list[str]
    wall_seconds: float
    output: Optional[str]
    format: str
    index: int
    error: "MidiError"

class Error(Exception): ...
class ConfigError(Error): ...

class MidiError(Error):
    reason: str
    filename: str
    result: str
    def __init__(self, reason: str, filename: str = ..., result: str = ...) -> None: ...

class OutputError(Error):
    reason: str
    filename: str
    result: str
    def __init__(self, reason: str, filename: str = ..., result: str = ...) -> None: ...

class SharedPatches:
    def __init__(self, byte_limit: int = ..., settle_ms: int = ...) -> None: ...

def bundled_patch_dir() -> Optional[str]: ...

class Synth:
    rate: int
    channels: int
    bits: int
    midi_time: bool
    exact_timing: bool
    config: str
    def __init__(
        self,
        config: Optional[_Path] = None,
        patch_path: Union[_Path, Sequence[_Path]] = (),
        rate: int = 44100,
        channels: Literal[1, 2] = 2,
        bits: Literal[8, 16] = 16,
        envelope_rate: Optional[int] = None,
        voices: int = 64,
        volume: int = 70,
        reverb: bool = False,
        reverb_time: int = 50,
        reverb_volume: int = 40,
        fast_attack: bool = False,
        sustain: bool = False,
        normalize: bool = False,
        mode: Literal["basic", "extended", "general"] = "general",
        default_instrument: Optional[str] = None,
        seed: int = 0,
        midi_time: bool = False,
        exact_timing: bool = False,
        *,
        shared_patches: Optional[SharedPatches] = None,
    ) -> None: ...
    @property
    def settings(self) -> dict[str, Any]: ...
    @property
    def missing_patch_dirs(self) -> list[str]: ...
    def render(self, source: _Source, dtype: npt.DTypeLike = None) -> Tuple[np.ndarray, RenderInfo]: ...
    def render_file(
        self,
        source: _Source,
        output: _Path,
        format: Optional[Literal["wav", "flac", "ogg", "opus", "mp3"]] = None,
        quality: Optional[float] = None,
    ) -> RenderInfo: ...
    def stop(self) -> None: ...

def render_many(
    sources: Iterable[_Source],
    jobs: Optional[int] = None,
    ordered: bool = True,
    errors: Literal["raise", "return"] = "raise",
    dtype: npt.DTypeLike = None,
    **settings: Any,
) -> Iterator[Tuple[Optional[np.ndarray], RenderInfo]]: ...
