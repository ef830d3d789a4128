"""A small tree rendered over a LocalCluster of two worker processes: every output and
manifest line as orvastel-render's, each worker's Synth made once, and a rerun that
resumes (skips what is finished)."""

import json
import logging
import os

import pytest

distributed = pytest.importorskip("distributed")

import orvastel
import orvastel.dask
from conftest import late_song, midi, run_render, track


def small(n):
    events = [(0, [0xC0, 11 * n])]
    for i in range(6):
        events += [(120, [0x90, 50 + n + i, 90]), (0, [0x99, 38 + n, 100]), (120, [0x80, 50 + n + i, 0])]
    return midi(track(*events))


def lines_by_input(path):
    with open(path) as file:
        return {line["input"]: line for line in map(json.loads, file)}


@pytest.fixture(scope="module")
def client():
    # Generous timeouts: the workers start as processes on a possibly loaded machine.
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=logging.ERROR,
                                       death_timeout=300)
    with distributed.Client(cluster, timeout=300) as c:
        c.wait_for_workers(2, timeout=300)
        yield c
    cluster.close(timeout=300)


def test_a_tree_over_two_workers_as_the_renderer_renders_it(tmp_path, client):
    tree = tmp_path / "midi"
    (tree / "a" / "b").mkdir(parents=True)
    (tree / "d").mkdir()
    (tree / "a" / "late.mid").write_bytes(late_song())
    (tree / "a" / "b" / "one.MIDI").write_bytes(small(1))
    (tree / "two.kar").write_bytes(small(2))
    (tree / "d" / "x.mid").write_bytes(small(3))
    (tree / "d" / "x.rmi").write_bytes(small(4))     # the same output as x.mid: refused
    (tree / "d" / "bad.mid").write_bytes(b"MThd\0\0\0\6\0\0\0\1")
    (tree / "notes.txt").write_text("not a song")
    settings = {"rate": 32000, "voices": 16, "midi_time": True}
    options = ["-r", "32000", "--voices", "16", "--midi-time"]

    done = run_render(options + ["-o", str(tmp_path / "cli"), "--manifest", str(tmp_path / "cli.jsonl"), str(tree)])
    assert done.returncode == 1, done.stderr   # the bad file and the duplicate fail
    counts = orvastel.dask.render_collection([str(tree)], str(tmp_path / "dask"), client=client,
                                             manifest=str(tmp_path / "dask.jsonl"), **settings)
    assert counts == {"rendered": 4, "not a MIDI file": 1, "duplicate output": 1}

    cli_lines, dask_lines = lines_by_input(tmp_path / "cli.jsonl"), lines_by_input(tmp_path / "dask.jsonl")
    assert sorted(dask_lines) == sorted(cli_lines) and len(dask_lines) == 6
    for name, line in cli_lines.items():
        ours = dask_lines[name]
        assert sorted(ours) == sorted(line)   # the same keys
        for key in line:
            if key in ("wall_seconds", "advice_seconds"):
                continue
            if key == "reason" and isinstance(line[key], str):   # it may name the output
                assert ours[key].replace(str(tmp_path / "dask"), str(tmp_path / "cli")) == line[key], (name, key)
                continue
            if key == "renderer":   # the module names itself
                assert ours[key].startswith("orvastel ") and ours[key].endswith(" (Python)")
                continue
            if key == "output":
                assert os.path.relpath(ours[key], tmp_path / "dask") == os.path.relpath(line[key], tmp_path / "cli")
            else:
                assert ours[key] == line[key], (name, key)
    cli_files = sorted(os.path.relpath(os.path.join(d, f), tmp_path / "cli")
                       for d, _, fs in os.walk(tmp_path / "cli") for f in fs)
    dask_files = sorted(os.path.relpath(os.path.join(d, f), tmp_path / "dask")
                        for d, _, fs in os.walk(tmp_path / "dask") for f in fs)
    assert dask_files == cli_files == ["a/b/one.wav", "a/late.wav", "d/x.wav", "two.wav"]
    for name in cli_files:
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "cli" / name).read_bytes(), name

    # One Synth per worker, kept for all of its files.
    made = client.run(lambda: orvastel.dask.synths_made)
    assert sorted(made.values()) in ([0, 1], [1, 1])

    # A rerun after a stop: a finished output stays, a missing one and a stale partial
    # file are rendered again, to the same bytes.
    os.remove(tmp_path / "dask" / "two.wav")
    os.remove(tmp_path / "dask" / "a" / "late.wav")
    (tmp_path / "dask" / "a" / "late.wav.part").write_bytes(b"RIFF, cut short")
    kept = os.stat(tmp_path / "dask" / "d" / "x.wav")
    counts = orvastel.dask.render_collection([str(tree)], str(tmp_path / "dask"), client=client,
                                             manifest=str(tmp_path / "rerun.jsonl"), **settings)
    assert counts == {"rendered": 2, "skipped": 2, "not a MIDI file": 1, "duplicate output": 1}
    assert os.stat(tmp_path / "dask" / "d" / "x.wav").st_mtime_ns == kept.st_mtime_ns
    assert not (tmp_path / "dask" / "a" / "late.wav.part").exists()
    for name in cli_files:
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "cli" / name).read_bytes(), name
    rerun = lines_by_input(tmp_path / "rerun.jsonl")
    assert rerun[str(tree / "d" / "x.mid")]["result"] == "skipped"
    assert rerun[str(tree / "two.kar")]["sha256"] == cli_lines[str(tree / "two.kar")]["sha256"]
