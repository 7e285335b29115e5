"""Measuring on a shared, noisy machine: rounds, best times, spreads, child processes.

Every figure of the benchmark is a ratio of two jobs timed in the same run on
the same input. The jobs of one comparison are run in rounds: each round runs
every job once, in the same order, so a burst of load from elsewhere slows all
of them alike instead of one. A job's figure is its fastest round (the run
least disturbed by other work); the spread, (slowest - fastest) / fastest,
shows how noisy the machine was while it ran.

Memory is measured in child processes, one per job, as the peak resident size
of that process alone (VmHWM), against a child that only imports the modules.
Bytes read are /proc/self/io's rchar, taken in the process that does the
reading, before and after.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))


@dataclass
class Timing:
    """The seconds of every round of one job."""

    name: str
    rounds: list[float] = field(default_factory=list)
    cpu_rounds: list[float] = field(default_factory=list)  # this process's CPU seconds, all threads

    @property
    def best(self) -> float:
        return min(self.rounds)

    @property
    def median(self) -> float:
        return statistics.median(self.rounds)

    @property
    def cpu_best(self) -> float:
        """The fewest CPU seconds of any round (not the CPU seconds of the fastest round)."""
        return min(self.cpu_rounds) if self.cpu_rounds else float("nan")

    @property
    def spread(self) -> float:
        """(slowest - fastest) / fastest over the rounds."""
        return (max(self.rounds) - self.best) / self.best if self.best > 0 else 0.0

    def summary(self) -> dict:
        return {
            "best_s": self.best,
            "median_s": self.median,
            "spread": self.spread,
            "rounds_s": self.rounds,
            "cpu_rounds_s": self.cpu_rounds,
        }


def empty_folders(folders):
    """Removes everything in each folder (making it if needed). Outputs are written as new
    files every round: rewriting a file that exists makes ext4 start writing it back at
    close (its replace-by-truncate and replace-by-rename heuristics), which would time
    the disk instead of the job."""
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)


def run_rounds(jobs, repeat, label="", fresh=()):
    """Runs every job of `jobs` (name -> callable) once per round, `repeat` rounds.

    A callable returns None (the harness times it) or its own seconds (for jobs
    that must leave setup out of the clock, or that time a child process).
    Beside the wall-clock seconds each round records this process's CPU seconds
    (all its threads), which waiting for a busy machine's cores does not inflate.
    Before each round, untimed, the folders in `fresh` are emptied.
    Returns name -> Timing."""
    timings = {name: Timing(name) for name in jobs}
    for round_index in range(repeat):
        empty_folders(fresh)
        for name, job in jobs.items():
            cpu_start = time.process_time()
            start = time.perf_counter()
            measured = job()
            elapsed = time.perf_counter() - start
            timings[name].cpu_rounds.append(time.process_time() - cpu_start)
            timings[name].rounds.append(measured if isinstance(measured, float) else elapsed)
        if label:
            done = ", ".join(f"{n} {t.rounds[-1]:.3f}s" for n, t in timings.items())
            print(f"    {label} round {round_index + 1}/{repeat}: {done}", flush=True)
    return timings


def machine():
    """The core count, the cores this process may use, the load and the CPU model."""
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    info = {"cpu_count": os.cpu_count(), "affinity": usable, "python": sys.version.split()[0]}
    if hasattr(os, "getloadavg"):
        info["loadavg"] = [round(x, 2) for x in os.getloadavg()]
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    info["cpu_model"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return info


# The child's side of a memory or read-count job: runs `ours.<function>(**kwargs)`
# and prints one JSON line with its result, seconds, peak resident memory and
# bytes read. The function runs in this fresh interpreter, so the peak belongs
# to it alone (on Linux, ru_maxrss would also keep the size of the parent from
# before exec). With "warmup", a first call brings in every module the job
# imports, so the bytes counted around the second call are the job's own.
CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import harness, ours
job = json.loads(sys.argv[2])
function = getattr(ours, job["function"])
if job["warmup"]:
    function(**job["kwargs"])
before = harness.bytes_read()
start = time.perf_counter()
result = function(**job["kwargs"])
seconds = time.perf_counter() - start
read = harness.bytes_read() - before
print(json.dumps({"result": result, "seconds": seconds, "peak_mb": harness.peak_mb(), "read": read}))
"""


def peak_mb():
    """This process's peak resident size in MB (VmHWM; ru_maxrss where /proc is missing)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    import resource

    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return rss / (1024.0 * 1024.0) if sys.platform == "darwin" else rss / 1024.0


def bytes_read():
    """Bytes this process has read through system calls so far (rchar), or -1 without /proc."""
    try:
        with open("/proc/self/io") as io:
            for line in io:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def run_child(function, warmup=False, pythonpath=None, **kwargs):
    """Runs ours.<function>(**kwargs) in a fresh interpreter (with `pythonpath` first on
    its module path, when given); returns its JSON record."""
    job = json.dumps({"function": function, "kwargs": kwargs, "warmup": warmup})
    env = None
    if pythonpath:
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [pythonpath, os.environ.get("PYTHONPATH")]))}
    command = [sys.executable, "-c", CHILD, BENCH_DIR, job]
    done = subprocess.run(command, capture_output=True, text=True, check=False, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"child {function}({kwargs}) failed:\n{done.stderr.strip()}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def verdict(ok):
    if ok is None:
        return "n/a"
    return "met" if ok else "MISSED"


def fmt_spread(timing):
    return f"{timing.spread * 100:.0f}%"
