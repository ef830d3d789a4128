"""Synth.render and Synth.render_file against orvastel-render: the same samples, the same
files, the same manifest figures and the same reasons, and Ctrl-C."""

import fcntl
import io
import os
import pydoc
import subprocess
import sys

import numpy as np
import pytest

import orvastel
from conftest import DEMO, INI, MISSING_CONFIG, cli_render, interrupt_once, late_song, midi, run_render, track

# (Synth keywords, the same as orvastel-render options)
SETTINGS = [
    ({}, []),
    ({"rate": 22050, "channels": 1, "bits": 8}, ["-r", "22050", "--mono", "--8bit"]),
    ({"reverb": True, "reverb_time": 120, "reverb_volume": 70, "volume": 240},
     ["--reverb", "--reverb-time", "120", "--reverb-volume", "70", "--volume", "240"]),
    ({"voices": 8, "envelope_rate": 3000, "seed": 7, "fast_attack": True, "sustain": True, "normalize": True},
     ["--voices", "8", "--envelope-rate", "3000", "--seed", "7", "--fast-attack", "--sustain", "--normalize"]),
    ({"rate": 32000, "mode": "extended", "default_instrument": "gm081_lead_sawtooth", "midi_time": True},
     ["-r", "32000", "--mode", "extended", "--default-instrument", "gm081_lead_sawtooth", "--midi-time"]),
]
MANIFEST_FIELDS = ["result", "frames", "song_seconds", "lead_in_seconds", "midi_time", "peak_dbfs", "rms_dbfs",
                   "clipped", "missing_instruments"]


@pytest.mark.parametrize("keywords,options", SETTINGS, ids=lambda v: str(v)[:40])
def test_render_gives_the_renderers_samples_and_manifest_figures(tmp_path, late, keywords, options):
    synth = orvastel.Synth(**keywords)
    for song in (DEMO, late):
        manifest = tmp_path / "manifest.jsonl"
        wav, line = cli_render(song, tmp_path / "cli", options, manifest)
        audio, info = synth.render(song)
        assert audio.dtype == (np.int16 if synth.bits == 16 else np.uint8)
        assert audio.shape == (info["frames"], synth.channels)
        assert audio.tobytes() == wav[44:44 + audio.nbytes]
        assert wav[44 + audio.nbytes:].strip(b"\0") == b""   # only the padding after it
        for field in MANIFEST_FIELDS:
            assert info[field] == line[field], field
    assert info["lead_in_seconds"] == 1.0   # the late song: two beats at 120 bpm


def test_missing_instruments_as_the_manifest_names_them(tmp_path, late):
    config = tmp_path / "missing.cfg"
    config.write_text(MISSING_CONFIG)
    _, line = cli_render(late, tmp_path / "cli", ["-c", str(config)], tmp_path / "manifest.jsonl")
    audio, info = orvastel.Synth(config=config).render(late)
    assert info["missing_instruments"] == line["missing_instruments"]
    assert sorted(info["missing_instruments"], key=str) == sorted([
        {"bank": 3, "program": 40, "reason": "not in the patch set", "played_instead": "bank 0"},
        {"drum_set": 5, "key": 38, "reason": "not in the patch set", "played_instead": "drum set 0"},
        {"bank": 0, "program": 41, "reason": "patch did not load", "played_instead": "silence"},
    ], key=str)


def test_bytes_and_file_objects_render_as_the_path_does(late):
    synth = orvastel.Synth(rate=22050)
    audio, info = synth.render(late)
    for source in (late.read_bytes(), bytearray(late.read_bytes()), io.BytesIO(late.read_bytes()), open(late, "rb")):
        other, other_info = synth.render(source)
        assert np.array_equal(other, audio)
        assert {k: v for k, v in other_info.items() if k not in ("input", "wall_seconds")} == \
            {k: v for k, v in info.items() if k not in ("input", "wall_seconds")}
    with pytest.raises(TypeError, match="text mode"):
        synth.render(io.StringIO("MThd"))


def test_float_samples_scaled_to_one(late):
    for bits, scale, offset in ((16, 32768, 0), (8, 128, 128)):
        synth = orvastel.Synth(bits=bits)
        audio, _ = synth.render(late)
        scaled, _ = synth.render(late, dtype="float32")
        assert scaled.dtype == np.float32
        assert np.array_equal(scaled, (audio.astype(np.float32) - offset) / scale)
        assert scaled.min() >= -1 and scaled.max() < 1


@pytest.mark.parametrize("keywords,options", [SETTINGS[0], SETTINGS[1], SETTINGS[4]], ids=["plain", "8bit", "midi_time"])
def test_render_file_writes_the_renderers_file(tmp_path, late, keywords, options):
    synth = orvastel.Synth(**keywords)
    for song in (DEMO, late):
        wav, _ = cli_render(song, tmp_path / "cli", options)
        out = tmp_path / "py" / "song.wav"
        out.parent.mkdir(exist_ok=True)
        info = synth.render_file(song, out)
        assert out.read_bytes() == wav
        assert info["output"] == str(out) and info["format"] == "wav"
        assert not os.path.exists(str(out) + ".part")


def cli_file(song, out_dir, options):
    """The bytes of the file orvastel-render writes for `song` with `options` (a --format among them)."""
    done = run_render(list(options) + ["-o", str(out_dir), str(song)])
    assert done.returncode == 0, done.stderr
    stem = os.path.splitext(os.path.basename(str(song)))[0]
    (name,) = [n for n in os.listdir(str(out_dir)) if n.startswith(stem + ".")]
    return (out_dir / name).read_bytes()


# (Synth keywords, render_file's format and quality, the same as orvastel-render options);
# the repeatable formats only: Ogg draws a serial number.
FORMAT_CASES = [
    ({}, "flac", None, ["--format", "flac"]),
    ({"rate": 22050, "channels": 1, "bits": 8}, "flac", 0.9, ["-r", "22050", "--mono", "--8bit", "--format", "flac",
                                                             "--quality", "0.9"]),
    ({}, "mp3", None, ["--format", "mp3"]),
    ({"rate": 22050, "channels": 1, "midi_time": True}, "mp3", 1.0, ["-r", "22050", "--mono", "--midi-time",
                                                                     "--format", "mp3", "--quality", "1"]),
]


@pytest.mark.parametrize("keywords,format,quality,options", FORMAT_CASES, ids=lambda v: str(v)[:30])
def test_render_file_writes_the_renderers_compressed_files(tmp_path, late, keywords, format, quality, options):
    synth = orvastel.Synth(**keywords)
    for song in (DEMO, late):
        expected = cli_file(song, tmp_path / ("cli-" + os.path.basename(str(song))), options)
        out = tmp_path / "py" / ("song." + format)   # chosen by its extension
        out.parent.mkdir(exist_ok=True)
        info = synth.render_file(song, out, quality=quality)
        assert info["format"] == format and info["output"] == str(out)
        assert out.read_bytes() == expected
        assert not os.path.exists(str(out) + ".part")
    # A format named outright wins over the extension; the song's name is the tag either way.
    info = synth.render_file(late, tmp_path / "named.wav", format=format, quality=quality)
    assert (tmp_path / "named.wav").read_bytes() == out.read_bytes()


def test_ogg_and_opus_files_and_what_cannot_be_written(tmp_path, late):
    for format, synth in (("ogg", orvastel.Synth()), ("opus", orvastel.Synth(rate=48000))):
        out = tmp_path / ("song." + format)
        info = synth.render_file(late, out)
        assert info["format"] == format
        data = out.read_bytes()
        assert data[:4] == b"OggS" and info["frames"] == synth.render(late)[1]["frames"]
    # Opus at 44100 Hz: refused before anything is written, with the rates it takes.
    with pytest.raises(orvastel.OutputError, match=r"^opus cannot be written at 44100 Hz stereo; it can at "
                                                   r"8000, 12000, 16000, 24000, 48000 Hz \(rate=\)$"):
        orvastel.Synth().render_file(late, tmp_path / "x.opus")
    assert not (tmp_path / "x.opus").exists() and not (tmp_path / "x.opus.part").exists()
    with pytest.raises(ValueError, match="quality: 1.5 is not a number in 0..1"):
        orvastel.Synth().render_file(late, tmp_path / "x.flac", quality=1.5)
    with pytest.raises(ValueError, match="a WAV file has no compression"):
        orvastel.Synth().render_file(late, tmp_path / "x.wav", quality=0.5)
    with pytest.raises(ValueError, match="format: 'aiff' is not one of"):
        orvastel.Synth().render_file(late, tmp_path / "x.wav", format="aiff")


def damaged_song():
    """Format 1 with three tracks, cut inside the second."""
    good = track((0, [0x90, 60, 100]), (480, [0x80, 60, 0]))
    return midi(good, good, good)[:14 + len(good) + 12]


def test_refused_songs_raise_midi_error_with_the_renderers_reason(tmp_path):
    songs = {
        "damaged.mid": damaged_song(),
        "text.mid": b"hello, not a song",
        "empty.mid": b"",
        "format7.mid": b"MThd" + bytes([0, 0, 0, 6, 0, 7, 0, 1, 1, 0xE0]),
        "long.mid": midi(track((0, [0x90, 60, 100]), (0x0FFFFFFF, [0x80, 60, 0])), division=1),
    }
    for name, data in songs.items():
        (tmp_path / name).write_bytes(data)
    os.mkdir(tmp_path / "folder.mid")
    os.mkfifo(tmp_path / "pipe.mid")
    os.mkdir(tmp_path / "out")
    synth = orvastel.Synth()
    results = {}
    for name in list(songs) + ["pipe.mid", "missing.mid"]:
        path = str(tmp_path / name)
        done = run_render(["-o", str(tmp_path / "out"), path])
        assert done.returncode == 1
        lines = [l for l in done.stderr.splitlines() if l.startswith(path + ": ")]
        assert len(lines) == 1, (name, done.stderr)
        line = lines[0]
        reason = line[len(path) + 2:]
        with pytest.raises(orvastel.MidiError) as raised:
            synth.render(path)
        assert str(raised.value) == reason
        assert raised.value.filename == path
        results[name] = raised.value.result
        with pytest.raises(orvastel.MidiError):
            synth.render_file(path, tmp_path / "out" / "x.wav")
        assert os.listdir(tmp_path / "out") == []
    assert str(raised.value) == "not found"
    # The renderer searches a directory it is given; the module renders files only.
    with pytest.raises(orvastel.MidiError, match="^is a directory$") as raised:
        synth.render(tmp_path / "folder.mid")
    results["folder.mid"] = raised.value.result
    assert results == {"damaged.mid": "damaged MIDI file", "text.mid": "not a MIDI file", "empty.mid": "not a MIDI file",
                       "format7.mid": "not a MIDI file", "long.mid": "MIDI file too long",
                       "folder.mid": "is a directory", "pipe.mid": "not a regular file", "missing.mid": "not found"}
    with pytest.raises(orvastel.MidiError, match="^damaged MIDI file: track 2 of 3 ends early$") as raised:
        synth.render(songs["damaged.mid"])
    assert raised.value.filename == "-"


# (keyword, bad value, the renderer's option and value, the error class)
BAD_SETTINGS = [
    ("rate", 3999, ["-r", "3999"], ValueError),
    ("rate", 192001, ["-r", "192001"], ValueError),
    ("voices", 0, ["--voices", "0"], ValueError),
    ("voices", 129, ["--voices", "129"], ValueError),
    ("volume", 801, ["--volume", "801"], ValueError),
    ("reverb_time", -1, ["--reverb-time", "-1"], ValueError),
    ("reverb_volume", 101, ["--reverb-volume", "101"], ValueError),
    ("seed", 2**32, ["--seed", str(2**32)], ValueError),
    ("mode", "loud", ["--mode", "loud"], ValueError),
    ("rate", "fast", ["-r", "fast"], TypeError),
]


@pytest.mark.parametrize("keyword,value,option,error", BAD_SETTINGS, ids=lambda v: str(v))
def test_settings_out_of_range_are_refused_as_the_renderer_refuses_them(tmp_path, keyword, value, option, error):
    done = run_render(option + [DEMO])
    assert done.returncode == 2
    message = done.stderr.strip().removeprefix("orvastel-render: ")
    flag = message.split(":")[0]
    with pytest.raises(error) as raised:
        orvastel.Synth(**{keyword: value})
    assert str(raised.value) == keyword + message[len(flag):]


def test_configuration_errors_at_construction(tmp_path):
    patches = orvastel.bundled_patch_dir()
    assert patches is not None
    (tmp_path / "bad.cfg").write_text("bank 0\n0 gm000_acoustic_grand_piano\ndrumset 0\n36\n")
    for config in ("no-such.cfg", str(tmp_path / "bad.cfg")):
        done = run_render(["-c", config, DEMO])
        assert done.returncode == 2
        with pytest.raises(orvastel.ConfigError) as raised:
            orvastel.Synth(config=config)
        # An installed module has its own copy of the set the renderer's settings name.
        cli_patches = [l.split("=", 1)[1] for l in open(INI).read().splitlines() if l.startswith("PatchPath=")][0]
        assert "orvastel-render: " + str(raised.value) == done.stderr.strip().replace(cli_patches, patches)
    with pytest.raises(orvastel.ConfigError, match="^default instrument no-such-patch: the patch did not load$"):
        orvastel.Synth(default_instrument="no-such-patch")
    # A patch directory of its own, searched before the bundled one.
    (tmp_path / "mine.cfg").write_text("bank 0\n0 gm040_violin\n")
    with pytest.warns(UserWarning, match="nothing: no such directory$"):
        synth = orvastel.Synth(config="mine.cfg", patch_path=[tmp_path, tmp_path / "nothing"])
    assert synth.missing_patch_dirs == [str(tmp_path / "nothing")]
    song = tmp_path / "late.mid"
    song.write_bytes(late_song())
    wav, _ = cli_render(song, tmp_path / "cli", ["-c", "mine.cfg", "-P", str(tmp_path), "-P", str(tmp_path / "nothing")])
    audio, _ = synth.render(song)
    assert audio.tobytes() == wav[44:44 + audio.nbytes]


def test_output_errors(tmp_path, late):
    synth = orvastel.Synth()
    with pytest.raises(orvastel.OutputError, match="x.wav.part: No such file or directory$") as raised:
        synth.render_file(late, tmp_path / "no-dir" / "x.wav")
    assert raised.value.result == "output failed"
    # Another run holds the partial file: nothing is written, the file is not taken.
    part = tmp_path / "held.wav.part"
    with open(part, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(orvastel.OutputError, match="^being written by another run$") as raised:
            synth.render_file(late, tmp_path / "held.wav")
        assert raised.value.result == "being written by another run"
    assert not (tmp_path / "held.wav").exists()
    # Once it is let go, the next render takes it over.
    synth.render_file(late, tmp_path / "held.wav")
    assert not part.exists() and (tmp_path / "held.wav").exists()


def test_help_shows_the_docstrings():
    text = pydoc.render_doc(orvastel.Synth, renderer=pydoc.plaintext)
    assert "rate: sample rate in Hz, 4000..192000." in text
    assert "render_file(self, source" in text and "exactly as orvastel-render writes it" in text
    assert "threads that share the loaded instruments" in pydoc.render_doc(orvastel.render_many, renderer=pydoc.plaintext)


# Ctrl-C in a render: the render ends at its next block, and KeyboardInterrupt rises.
# The song lasts 80 hours at 4000 Hz (about 1.15 GB as a WAV file): the interrupt comes
# once the file is under way and ends it far short of that.
INTERRUPTED = r"""
import os, sys, orvastel
from conftest import midi, track
song = midi(track((0, [0xC0, 48]), (0, [0x90, 60, 100]), (480 * 2 * 3600 * 80, [0x80, 60, 0])))
synth = orvastel.Synth(rate=4000, channels=1, bits=8, envelope_rate=1000)
try:
    synth.render_file(song, sys.argv[1])
    print("finished")
except KeyboardInterrupt:
    print("interrupted", os.path.getsize(sys.argv[1] + ".part"))
"""


def test_ctrl_c_stops_a_render(tmp_path):
    out = tmp_path / "long.wav"
    part = str(out) + ".part"
    # The render is under way: its file is growing.
    output = interrupt_once(INTERRUPTED, out, lambda: os.path.exists(part) and os.path.getsize(part) > 1 << 20)
    word, size = output.split()
    assert word == "interrupted"
    assert 1 << 20 < int(size) < 4000 * 3600 * 80
    assert not out.exists()


# A song whose samples do not fit the memory the process may have (20 hours at 8000 Hz
# are 1.15 GB; the limit is 1 GiB of address space): MemoryError, and the Synth renders on.
OUT_OF_MEMORY = r"""
import resource, orvastel
from conftest import midi, track
synth = orvastel.Synth(rate=8000, channels=1)
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
try:
    synth.render(midi(track((0, [0xC0, 48]), (0, [0x90, 60, 100]), (480 * 2 * 3600 * 20, [0x80, 60, 0]))))
    print("rendered")
except MemoryError:
    print("MemoryError")
print(synth.render(midi(track((0, [0x90, 60, 100]), (480, [0x80, 60, 0]))))[1]["result"])
"""


def test_a_song_too_large_for_memory_raises_memory_error():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(orvastel.__file__)))
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, text=True, env=env,
                          cwd=os.path.dirname(os.path.abspath(__file__)), timeout=600)
    assert done.stdout.split() == ["MemoryError", "rendered"], done.stderr
