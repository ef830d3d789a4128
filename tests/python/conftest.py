"""Fixtures of the module's tests: orvastel-render beside it, and MIDI files built here."""

import os
import json
import struct
import subprocess

import pytest

RENDER = os.environ.get("ORVASTEL_RENDER", "build/bin/orvastel-render")
INI = os.environ.get("ORVASTEL_INI", "build/bin/Orvastel.ini")
DEMO = os.environ.get("ORVASTEL_DEMO_SONG", "build/data/demo.mid")


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def track(*events, end=0):
    """A track of (delta, bytes) events, then its end."""
    data = b"".join(vlq(delta) + bytes(body) for delta, body in events) + vlq(end) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + data


def midi(*tracks, division=480, format=None):
    if format is None:
        format = 0 if len(tracks) == 1 else 1
    return b"MThd" + struct.pack(">IHHH", 6, format, len(tracks), division) + b"".join(tracks)


def late_song():
    """Two beats of nothing, then a piano, bank 3's program 40, program 41 and drum
    set 5 (which MISSING_CONFIG lacks or names wrongly)."""
    return midi(track(
        (0, [0xC0, 0]), (0, [0xB1, 0, 3]), (0, [0xC1, 40]), (0, [0xC2, 41]), (0, [0xC9, 5]),
        (960, [0x90, 60, 100]), (0, [0x91, 67, 90]), (0, [0x92, 72, 80]), (0, [0x99, 38, 110]),
        (240, [0x99, 36, 120]), (240, [0x80, 60, 0]), (0, [0x81, 67, 0]),
        (480, [0x90, 64, 100]), (480, [0x80, 64, 0]), end=240))


# The bundled patches under another configuration: bank 3 without program 40, program
# 41 naming a patch that does not exist, drum set 5 without key 38.
MISSING_CONFIG = """bank 0
0 gm000_acoustic_grand_piano
40 gm040_violin
41 no_such_patch
bank 3
0 gm000_acoustic_grand_piano
drumset 0
36 drum_kick
38 drum_snare_acoustic
drumset 5
36 drum_kick
"""


def run_render(args, env_extra=None):
    """orvastel-render with the bundled settings file, whatever the user's own."""
    env = dict(os.environ)
    env["XDG_CONFIG_HOME"] = "/nonexistent-orvastel-config"
    env.update(env_extra or {})
    return subprocess.run([RENDER, "--ini", INI, "-q", "-j", "1"] + args, env=env,
                          capture_output=True, text=True)


def cli_render(song, out_dir, options=(), manifest=None):
    """(WAV file bytes, manifest line) of orvastel-render for `song`."""
    args = list(options) + ["-o", str(out_dir)]
    if manifest:
        args += ["--manifest", str(manifest)]
    done = run_render(args + [str(song)])
    assert done.returncode == 0, done.stderr
    name = os.path.splitext(os.path.basename(str(song)))[0] + ".wav"
    with open(os.path.join(str(out_dir), name), "rb") as file:
        data = file.read()
    line = None
    if manifest:
        with open(manifest) as file:
            line = json.loads(file.read().splitlines()[-1])
    return data, line


@pytest.fixture
def late(tmp_path):
    path = tmp_path / "late.mid"
    path.write_bytes(late_song())
    return path


def interrupt_once(script, argument, under_way):
    """Runs `script` in a child interpreter with `argument`, sends it SIGINT once
    `under_way()` holds (however slow the machine), and returns what it printed."""
    import signal
    import sys
    import orvastel
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(orvastel.__file__)))
    child = subprocess.Popen([sys.executable, "-c", script, str(argument)], stdout=subprocess.PIPE, text=True,
                             cwd=os.path.dirname(os.path.abspath(__file__)), env=env)
    try:
        while not under_way():
            assert child.poll() is None, "the child ended before its work was under way"
            try:
                child.wait(timeout=0.05)
            except subprocess.TimeoutExpired:
                pass
        child.send_signal(signal.SIGINT)
        # The bound is only against a hang.
        output, _ = child.communicate(timeout=600)
    finally:
        if child.poll() is None:
            child.kill()
    return output
