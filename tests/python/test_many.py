"""render_many: threads over shared patches give the arrays one thread gives, in input
order or as they finish, with failures raised or returned."""

import concurrent.futures
import threading

import numpy as np
import pytest

import orvastel
from conftest import DEMO, interrupt_once, late_song, midi, track


def songs(tmp_path):
    """The demo, the late song, and small songs that each use other programs."""
    paths = [DEMO]
    late = tmp_path / "late.mid"
    late.write_bytes(late_song())
    paths.append(str(late))
    for n in range(6):
        events = [(0, [0xC0, 8 * n + 3]), (0, [0xC1, 8 * n + 40 & 0x7F])]
        for i in range(8):
            events += [(120, [0x90, 48 + n + i, 90]), (0, [0x91, 60 + i, 70]), (120, [0x80, 48 + n + i, 0])]
        events += [(0, [0x99, 36 + n, 100]), (240, [0x81, 67, 0])]
        path = tmp_path / f"small{n}.mid"
        path.write_bytes(midi(track(*events)))
        paths.append(str(path))
    return paths


@pytest.mark.parametrize("keywords", [{}, {"rate": 22050, "channels": 1, "bits": 8, "reverb": True}],
                         ids=["plain", "8bit-reverb"])
def test_four_threads_give_the_arrays_of_one(tmp_path, keywords):
    sources = songs(tmp_path) * 2   # each song twice: the second finds its patches prepared
    alone = [a for a, _ in orvastel.render_many(sources, jobs=1, **keywords)]
    together = list(orvastel.render_many(sources, jobs=4, **keywords))
    assert len(together) == len(sources)
    for index, ((audio, info), expected) in enumerate(zip(together, alone)):
        assert info["index"] == index and info["input"] == sources[index]
        assert np.array_equal(audio, expected), sources[index]
    # A Synth of its own gives the same again.
    synth = orvastel.Synth(**keywords)
    assert np.array_equal(synth.render(sources[1])[0], alone[1])
    # As they finish: every song once, each with its own array.
    finished = list(orvastel.render_many(sources, jobs=4, ordered=False, **keywords))
    assert sorted(info["index"] for _, info in finished) == list(range(len(sources)))
    for audio, info in finished:
        assert np.array_equal(audio, alone[info["index"]])


def test_one_synth_on_several_threads_renders_one_song_at_a_time(tmp_path):
    sources = songs(tmp_path)[1:]
    synth = orvastel.Synth()
    alone = [synth.render(s)[0] for s in sources]
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        shared = list(pool.map(lambda s: synth.render(s)[0], sources * 3))
    for index, audio in enumerate(shared):
        assert np.array_equal(audio, alone[index % len(sources)])


def test_failures_raise_or_are_returned(tmp_path):
    sources = songs(tmp_path)[1:4]
    bad = tmp_path / "bad.mid"
    bad.write_bytes(b"not a song")
    sources.insert(1, str(bad))
    results = list(orvastel.render_many(sources, jobs=2, errors="return"))
    assert [info["result"] for _, info in results] == ["rendered", "not a MIDI file", "rendered", "rendered"]
    assert results[1][0] is None and isinstance(results[1][1]["error"], orvastel.MidiError)
    assert str(results[1][1]["error"]) == "not a MIDI file"
    taken = []
    with pytest.raises(orvastel.MidiError, match="^not a MIDI file$"):
        for audio, info in orvastel.render_many(sources, jobs=2):
            taken.append(info["index"])
    assert taken == [0]
    with pytest.raises(ValueError, match="^voices: 500 is outside 1..128$"):
        next(orvastel.render_many(sources, voices=500))


def test_leaving_early_stops_the_renders_in_progress(tmp_path):
    # Long songs behind the first; the loop leaves after it, and the renders in progress
    # are stopped (whole, they would take minutes) and their threads ended.
    long_song = midi(track((0, [0xC0, 48]), (0, [0x90, 60, 100]), (480 * 2 * 3600 * 2, [0x80, 60, 0])))
    sources = [songs(tmp_path)[1]] + [long_song] * 4
    before = threading.active_count()
    many = orvastel.render_many(sources, jobs=3, rate=4000, channels=1, bits=8)
    audio, info = next(many)
    assert info["index"] == 0 and threading.active_count() > before
    many.close()
    assert threading.active_count() == before


# Ctrl-C during render_many: every render in progress stops and KeyboardInterrupt rises in
# the loop. Each song's file object writes a marker as its render takes it, so the signal
# comes once renders are under way; each render's own result is kept, so the child tells
# whether they were stopped or ran to their end (140 hours each: many seconds, and more
# memory than the child may take, so a render that is not stopped fails the test).
MANY_INTERRUPTED = r"""
import os, resource, sys, orvastel
from conftest import midi, track
song = midi(track((0, [0xC0, 48]), (0, [0x90, 60, 100]), (480 * 2 * 3600 * 140, [0x80, 60, 0])))
marker = sys.argv[1]
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))

class Song:
    name = "long.mid"
    def read(self):
        with open(marker, "a") as file:
            file.write("taken\n")
        return song

results = []
render = orvastel.Synth.render
def recorded(self, source, dtype=None):
    try:
        audio, info = render(self, source, dtype)
    except BaseException as error:
        results.append(type(error).__name__)
        raise
    results.append(info["result"])
    return audio, info
orvastel.Synth.render = recorded

try:
    for audio, info in orvastel.render_many([Song() for _ in range(4)], jobs=2, rate=4000, channels=1, bits=8):
        results.append("yielded")
    print("finished", *results)
except KeyboardInterrupt:
    print("interrupted", *sorted(results))
"""


def test_ctrl_c_stops_render_many(tmp_path):
    marker = tmp_path / "taken"
    # Both threads have taken their songs.
    output = interrupt_once(MANY_INTERRUPTED, marker,
                            lambda: marker.exists() and marker.read_text().count("taken") >= 2)
    assert output.split() == ["interrupted", "stopped", "stopped"]
    assert marker.read_text().count("taken") == 2, "no song after the interrupt"
