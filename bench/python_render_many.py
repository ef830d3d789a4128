#!/usr/bin/env python3
"""Files per second of the Python module's render_many beside orvastel-render -j, and the
memory of one process with N threads against N worker processes.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_render_many.py [--copies 100] [--jobs 1,2,4,N]

Renders COPIES copies of the demo song (build/data/demo.mid): render_many into arrays
(each dropped once it arrives; up to two songs per thread are held), threads of one
process writing the WAV files with Synth.render_file over shared patches, then
orvastel-render -j (worker processes) writing the same files into a temporary directory. Memory is the peak of the summed resident sets of the process and its
children, sampled every 20 ms from /proc (a worker's own peak, VmHWM, is counted while
it lives). Run by hand; never part of the tests.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(os.path.dirname(HERE), "build")


def rss_kib(pid):
    """Resident set of `pid` and all its descendants, in KiB."""
    total = 0
    try:
        with open(f"/proc/{pid}/status") as file:
            for line in file:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        with open(f"/proc/{pid}/task/{pid}/children") as file:
            children = [int(c) for c in file.read().split()]
    except OSError:
        return total
    return total + sum(rss_kib(c) for c in children)


class PeakMemory:
    """Samples the summed resident set of a process tree until stopped."""

    def __init__(self, pid):
        self.pid, self.peak, self._done = pid, 0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._done.wait(0.02):
            self.peak = max(self.peak, rss_kib(self.pid))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._done.set()
        self._thread.join()


def timed_child(code, arguments):
    """Runs `code` in a child interpreter, which prints its own seconds first; returns
    them with the peak memory of its process tree."""
    child = subprocess.Popen([sys.executable, "-c", code] + arguments, stdout=subprocess.PIPE, text=True)
    with PeakMemory(child.pid) as memory:
        output, _ = child.communicate()
    return float(output.split()[0]), memory.peak


def bench_module(files, jobs):
    code = (
        "import sys, time, orvastel\n"
        "files = sys.argv[2:]\n"
        "start = time.monotonic()\n"
        "frames = sum(info['frames'] for _, info in orvastel.render_many(files, jobs=int(sys.argv[1])))\n"
        "print(time.monotonic() - start, frames)\n")
    return timed_child(code, [str(jobs)] + files)


def bench_module_files(files, jobs, out):
    """Threads of one process writing the WAV files, as the renderer's workers do."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    code = (
        "import concurrent.futures, os, sys, threading, time, orvastel\n"
        "jobs, out, files = int(sys.argv[1]), sys.argv[2], sys.argv[3:]\n"
        "shared, local = orvastel.SharedPatches(), threading.local()\n"
        "def one(path):\n"
        "    if not hasattr(local, 'synth'):\n"
        "        local.synth = orvastel.Synth(shared_patches=shared)\n"
        "    name = os.path.splitext(os.path.basename(path))[0] + '.wav'\n"
        "    return local.synth.render_file(path, os.path.join(out, name))['frames']\n"
        "start = time.monotonic()\n"
        "with concurrent.futures.ThreadPoolExecutor(jobs) as pool:\n"
        "    frames = sum(pool.map(one, files))\n"
        "print(time.monotonic() - start, frames)\n")
    return timed_child(code, [str(jobs), out] + files)


def bench_cli(files, jobs, out):
    shutil.rmtree(out, ignore_errors=True)
    command = [os.path.join(BUILD, "bin", "orvastel-render"), "-q", "-j", str(jobs), "-o", out] + files
    start = time.monotonic()
    child = subprocess.Popen(command)
    with PeakMemory(child.pid) as memory:
        child.wait()
    seconds = time.monotonic() - start
    assert child.returncode == 0
    return seconds, memory.peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--copies", type=int, default=100)
    parser.add_argument("--jobs", default="1,2,4,N")
    parser.add_argument("--song", default=os.path.join(BUILD, "data", "demo.mid"))
    args = parser.parse_args()
    n = os.cpu_count() or 1
    counts = [n if j == "N" else int(j) for j in args.jobs.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for i in range(args.copies):
            path = os.path.join(tmp, f"demo{i:03d}.mid")
            shutil.copy(args.song, path)
            files.append(path)
        print(f"{args.copies} copies of {args.song}; {n} processors")
        print("files/s (peak MiB of the process tree)")
        print(f"{'jobs':>5} {'render_many (arrays)':>22} {'threads: render_file':>22} {'orvastel-render -j':>22}")
        for jobs in counts:
            out = os.path.join(tmp, "out")
            results = [bench_module(files, jobs), bench_module_files(files, jobs, out), bench_cli(files, jobs, out)]
            cells = [f"{args.copies / seconds:.1f} ({peak / 1024:.0f})" for seconds, peak in results]
            print(f"{jobs:>5} " + " ".join(f"{c:>22}" for c in cells))


if __name__ == "__main__":
    main()
