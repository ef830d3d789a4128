"""A collection of MIDI files rendered over a Dask cluster (``distributed``).

    >>> from distributed import Client
    >>> import orvastel.dask
    >>> client = Client("scheduler:8786")           # or LocalCluster(...)
    >>> orvastel.dask.render_collection(["midi/"], "wav", manifest="manifest.jsonl",
    ...                                 client=client, voices=128)

Inputs and outputs are named as ``orvastel-render`` names them (a directory searched for
``.mid``, ``.midi``, ``.kar`` and ``.rmi`` in any case, its tree kept under the output
directory; ``x.mid`` becomes ``x.wav``), and each file is written as ``x.wav.part``, locked
as the renderer locks it, and renamed when whole. Outputs that exist are skipped, so a
run that was stopped resumes where it left off when started again. Each worker thread
makes its Synth once (all of a worker's Synths share one set of prepared patches) and
keeps it for every file it is given. Manifest lines are the renderer's: the same keys,
appended in the order files finish, one write each.
"""

from __future__ import annotations

import hashlib
import json
import os
import stat
import threading
import time
from typing import Any, Dict, Iterable, List, Optional, Tuple

__all__ = ["collect_jobs", "render_collection", "render_job"]

_MIDI_EXTENSIONS = (".mid", ".midi", ".kar", ".rmi")


def _is_midi_name(name: str) -> bool:
    stem, extension = os.path.splitext(name)
    return bool(stem) and extension.lower() in _MIDI_EXTENSIONS


def _output_name(name: str) -> str:
    base = os.path.basename(name)
    stem, extension = os.path.splitext(base)
    if base.startswith(".") and stem == base:
        return base + ".wav"
    return (stem if extension else base) + ".wav"


def _search(root: str, relative: str, found: List[str], failures: List[str]) -> None:
    here = os.path.join(root, relative) if relative else root
    try:
        names = sorted(os.listdir(here))
    except OSError as error:
        failures.append(f"{here}: {error.strerror}")
        return
    for name in names:
        inner = os.path.join(relative, name) if relative else name
        path = os.path.join(root, inner)
        try:
            status = os.lstat(path)
        except OSError as error:
            failures.append(f"{path}: {error.strerror}")
            continue
        if stat.S_ISDIR(status.st_mode):
            _search(root, inner, found, failures)
            continue
        if not _is_midi_name(name):
            continue
        if stat.S_ISLNK(status.st_mode):
            # A link to a file counts, a link to a directory is not followed.
            try:
                status = os.stat(path)
            except FileNotFoundError:
                found.append(inner)   # told as not found when it renders
                continue
            except OSError as error:
                failures.append(f"{path}: {error.strerror}")
                continue
            if stat.S_ISDIR(status.st_mode):
                continue
        if stat.S_ISREG(status.st_mode):
            found.append(inner)
        else:
            failures.append(f"{path}: not a regular file")


def collect_jobs(inputs: Iterable[str], output_dir: str) -> Tuple[List[Dict[str, str]], List[str]]:
    """The jobs for `inputs` (files and directories), as orvastel-render lists them.

    Returns (jobs, failures): each job a dict with "input" (as given or found), "source"
    (absolute) and "output"; failures one line each for a directory that could not be
    read or holds no MIDI file.
    """
    jobs: List[Dict[str, str]] = []
    failures: List[str] = []
    for argument in inputs:
        argument = os.fsdecode(os.fspath(argument))
        if not os.path.isdir(argument):
            jobs.append({"input": argument, "source": os.path.abspath(argument),
                         "output": os.path.join(output_dir, _output_name(argument))})
            continue
        found: List[str] = []
        _search(argument, "", found, failures)
        if not found:
            failures.append(f"{argument}: no MIDI files (.mid, .midi, .kar, .rmi) in it")
        for inner in found:
            shown = os.path.join(argument, inner)
            jobs.append({"input": shown, "source": os.path.abspath(shown),
                         "output": os.path.join(output_dir, os.path.dirname(inner), _output_name(inner))})
    return jobs, failures


# Per worker process: one set of prepared patches, and one Synth per thread and settings.
_worker_lock = threading.Lock()
_worker_patches = None
_worker_synths = threading.local()
synths_made = 0   # in this process, for a look with Client.run


def _worker_synth(settings: Dict[str, Any]):
    global _worker_patches, synths_made
    import orvastel
    key = json.dumps(settings, sort_keys=True, default=str)
    synths = getattr(_worker_synths, "by_settings", None)
    if synths is None:
        synths = _worker_synths.by_settings = {}
    synth = synths.get(key)
    if synth is None:
        with _worker_lock:
            if _worker_patches is None:
                _worker_patches = orvastel.SharedPatches()
        synth = synths[key] = orvastel.Synth(**settings, shared_patches=_worker_patches)
        with _worker_lock:
            synths_made += 1
    return synth


def _digests(path: str, pcm_begin: int, pcm_end: int) -> Tuple[str, str]:
    whole, pcm = hashlib.sha256(), hashlib.sha256()
    at = 0
    with open(path, "rb") as file:
        while True:
            block = file.read(1 << 20)
            if not block:
                break
            whole.update(block)
            begin, end = max(pcm_begin, at), min(pcm_end, at + len(block))
            if begin < end:
                pcm.update(block[begin - at:end - at])
            at += len(block)
    return whole.hexdigest(), pcm.hexdigest()


def _line(job: Dict[str, str], result: str, synth: Any, info: Optional[dict] = None,
          wall_seconds: float = 0.0, reason: Optional[str] = None) -> Dict[str, Any]:
    """A manifest line with the renderer's keys; what a file not rendered cannot tell is None."""
    written = info is not None
    info = info or {}
    settings = synth.settings
    known = (lambda key: info.get(key)) if written else (lambda key: None)
    return {
        "input": job["input"],
        "output": info.get("output") or job["output"],
        "result": result,
        "reason": reason,
        "song_seconds": known("song_seconds"),
        "lead_in_seconds": info.get("lead_in_seconds"),
        "midi_time": synth.midi_time,
        "exact_timing": synth.exact_timing,
        "frames": known("frames"),
        "rate": synth.rate,
        "channels": synth.channels,
        "bits": synth.bits,
        "peak_dbfs": info.get("peak_dbfs"),
        "rms_dbfs": info.get("rms_dbfs"),
        "clipped": known("clipped"),
        "missing_instruments": known("missing_instruments"),
        "fallback_instruments": known("fallback_instruments"),
        "cut": False if written else None,   # the module renders whole songs
        "format": "wav",
        "sha256": info.get("sha256"),
        "pcm_sha256": info.get("pcm_sha256"),
        "repeatable": True,
        "wall_seconds": round(wall_seconds, 3),
        "advice_seconds": None,
        "renderer": "orvastel " + _orvastel_version() + " (Python)",
        "seed": settings["seed"],
        "patch_config": synth.config,
        "patch_config_sha256": _digests(synth.config, 0, 0)[0] if os.path.exists(synth.config) else None,
        "settings": {
            "voices": settings["voices"], "envelope_rate": synth.envelope_rate, "volume": settings["volume"],
            "reverb": bool(settings["reverb"]), "reverb_time": settings["reverb_time"],
            "reverb_volume": settings["reverb_volume"], "fast_attack": bool(settings["fast_attack"]),
            "sustain": bool(settings["sustain"]), "normalize": bool(settings["normalize"]),
            "mode": settings["mode"], "default_instrument": settings["default_instrument"],
        },
    }


def _orvastel_version() -> str:
    import orvastel
    return getattr(orvastel, "__version__", "unknown")


def render_job(job: Dict[str, str], settings: Dict[str, Any]) -> Dict[str, Any]:
    """Renders one job on the calling worker (its kept Synth); returns its manifest line."""
    import orvastel
    synth = _worker_synth(settings)
    start = time.monotonic()
    try:
        os.makedirs(os.path.dirname(job["output"]) or ".", exist_ok=True)
        info = synth.render_file(job["source"], job["output"])
    except orvastel.MidiError as error:
        return _line(job, error.result, synth, wall_seconds=time.monotonic() - start, reason=error.reason)
    except orvastel.OutputError as error:
        return _line(job, error.result, synth, wall_seconds=time.monotonic() - start, reason=error.reason)
    except OSError as error:
        return _line(job, "output failed", synth, wall_seconds=time.monotonic() - start,
                     reason=f"{error.filename}: {error.strerror}")
    wall = time.monotonic() - start
    frame_bytes = info["channels"] * info["bits"] // 8
    info["sha256"], info["pcm_sha256"] = _digests(info["output"], 44, 44 + info["frames"] * frame_bytes)
    return _line(job, info["result"], synth, info, wall)


def _write_line(fd: int, line: Dict[str, Any]) -> None:
    # File names need not be UTF-8; the manifest must be.
    text = json.dumps(line, ensure_ascii=False, sort_keys=True, separators=(",", ":")) + "\n"
    data = text.encode("utf-8", "replace")
    # One write per line, so runs and shards appending to one manifest do not interleave.
    done = os.write(fd, data)
    if done != len(data):
        raise OSError(f"manifest: the line for {line['input']} was cut short")


def render_collection(inputs: Iterable[str], output_dir: str, client: Any = None, manifest: Optional[str] = None,
                      skip_existing: bool = True, **settings: Any) -> Dict[str, int]:
    """Renders every MIDI file of `inputs` into `output_dir` on the Dask cluster of `client`.

    inputs: files and directories, as orvastel-render takes them. client: a
    distributed.Client (None: the current one). manifest: a JSON Lines file that gets one
    line per file, appended as each finishes. skip_existing: leave files whose output
    exists (their line says "skipped"), which resumes an interrupted run. settings:
    Synth's keywords, the same for every worker. Returns the count of each result
    ("rendered", "skipped", "not a MIDI file", ..., and "worker failed" for a task whose
    worker was lost), with "failed lines" for inputs that could not be listed.
    """
    import distributed
    import orvastel
    if client is None:
        client = distributed.get_client()
    # Bad settings fail here, once, and not on every worker.
    probe = orvastel.Synth(**settings)   # also what the lines of files not rendered describe
    jobs, failures = collect_jobs(inputs, output_dir)
    counts: Dict[str, int] = {}
    if failures:
        counts["failed lines"] = len(failures)
    fd = os.open(manifest, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644) if manifest else -1

    def finished(line: Dict[str, Any]) -> None:
        counts[line["result"]] = counts.get(line["result"], 0) + 1
        if fd >= 0:
            _write_line(fd, line)

    try:
        # Two files of one output: the first in sorted order renders, as with the renderer.
        writers: Dict[str, str] = {}
        to_render = []
        for job in sorted(jobs, key=lambda j: j["input"]):
            key = os.path.realpath(job["output"])
            if key in writers:
                finished(_line(job, "duplicate output", probe,
                               reason=f"{writers[key]} already renders into {job['output']}"))
            elif skip_existing and os.path.exists(job["output"]):
                writers[key] = job["input"]
                finished(_line(job, "skipped", probe))
            else:
                writers[key] = job["input"]
                to_render.append(job)
        order = {id(job): i for i, job in enumerate(jobs)}
        to_render.sort(key=lambda job: order[id(job)])   # rendered in the order given
        futures = client.map(render_job, to_render, settings=settings, pure=False)
        by_future = dict(zip(futures, to_render))
        for future in distributed.as_completed(futures):
            try:
                line = future.result()
            except Exception:
                line = _line(by_future[future], "worker failed", probe,
                             reason="the process rendering it ended unexpectedly")
            finished(line)
    finally:
        if fd >= 0:
            os.close(fd)
    return counts
