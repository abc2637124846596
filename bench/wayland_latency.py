#!/usr/bin/python3
"""The program on a Wayland compositor (a headless sway): A hidden under sway
with its clipboard through data-control, B on an Xvfb display of its own,
both paired to one account of the reference service (the set-up of
tests/desktop/wayland_program_test.py and two_devices_support.py).

    bench/wayland_latency.py [--copies 100] [--gap 0.2] [--idle 20] [--readings 3] PROGRAM SERVICE

Two directions, --copies each, interleaved: wl-copy on sway → B's clipboard,
and xclip on B → sway's selection (what wl-paste gives). Sway's end is
marked by `wl-paste --watch`, which runs a one-line command at each
selection change it is told of (over data-control, as the program is); B's
end by bench/selection_changes (XFixes). Each mark's content is checked
outside the timed span. Then A's CPU time with a standing clipboard (the
last copy) in --readings windows of --idle seconds, as a share of one core,
from the exact thread times of /proc/PID/task/*/schedstat, and how often the
data-control thread ("wl-clipboard") ran in them.
Between copies: --gap plus U(0, 800 ms), so copies land at a uniform phase
of the watcher's turns. Prints a Markdown table.
"""
import argparse
import math
import os
import queue
import random
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
sys.path.insert(0, HERE)
from desktop_vs_peer import loadavg, machine  # noqa: E402
from two_devices_latency import SelectionChanges, WATCH_PERIOD, percentile  # noqa: E402
import desktop_support  # noqa: E402
import two_devices_support as devices  # noqa: E402
from wayland_support import HeadlessSway  # noqa: E402


class WaylandChanges(SelectionChanges):
    """wl-paste --watch on the compositor: the monotonic time of each selection change, as a queue."""

    def __init__(self, env):
        self.process = subprocess.Popen(["wl-paste", "--watch", "sh", "-c", "cat >/dev/null; echo change"],
                                        env=env, stdout=subprocess.PIPE, text=True)
        self.changes = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        time.sleep(0.5)
        self.forget()

    def _read(self):
        for _ in self.process.stdout:
            self.changes.put(time.monotonic())


def threads(pid):
    """{thread name: (seconds on a CPU, times switched to)} summed over the process's threads, exact (schedstat)."""
    totals = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat", encoding="utf-8") as f:
                ns, _, slices = (int(v) for v in f.read().split())
            with open(f"/proc/{pid}/task/{tid}/comm", encoding="utf-8") as f:
                name = f.read().strip()
        except OSError:
            continue
        seconds, count = totals.get(name, (0.0, 0))
        totals[name] = (seconds + ns / 1e9, count + slices)
    return totals


def program_pid(program):
    """The quillane process under program's dbus-run-session."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if name.startswith("quillane") and os.getpgid(int(pid)) == program.process.pid:
            return int(pid)
    raise AssertionError("no quillane process for " + program.name)


def wl_copy(env, data):
    # wl-copy's own child stays as the owner: it must not hold our pipes.
    subprocess.run(["wl-copy"], input=data, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=10, check=True)


def wl_paste(env):
    return subprocess.run(["wl-paste", "--no-newline"], env=env, capture_output=True, timeout=10).stdout


def one_way(start, end, copy, arrived_text, lost_after):
    start.forget()
    end.forget()
    copy()
    began = start.next(time.monotonic() + 5)
    if began is None:
        raise AssertionError("no mark at the copy")
    while True:
        mark = end.next(began + lost_after)
        if mark is None:
            return math.inf
        if arrived_text():
            return (mark - began) * 1000


def measure(args):
    results = {"machine": machine(), "load_before": loadavg(), "to_b": [], "to_wayland": []}
    rng = random.Random(args.seed)
    with HeadlessSway() as sway:
        wayland = dict(os.environ, **sway.wayland_env())
        focused = subprocess.Popen(["foot", "--", "sleep", "3600"], env=wayland, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        marks = []
        try:
            with devices.second_display_and_service(args.service) as (display_b, service):
                pair = service.account("wayland-latency@example.test", ("A", "B"))
                a = devices.Program(args.program, service, "A", sway.display, pair["A"],
                                    extra_env=dict(sway.wayland_env(), QT_QPA_PLATFORM=""))
                b = devices.Program(args.program, service, "B", display_b, pair["B"])
                a.wait_connected()
                b.wait_connected()
                on_wayland = WaylandChanges(wayland)
                on_b = SelectionChanges(args.selection_changes, display_b)
                marks[:] = [on_wayland, on_b]
                # Primers until A's watcher watches.
                devices.again_until("A's watcher", lambda: wl_copy(wayland, b"primer"),
                                    lambda: devices.clipboard(b.display) == b"primer", 10,
                                    lambda: a.output())
                time.sleep(3 * WATCH_PERIOD)
                for n in range(1, args.copies + 1):
                    text = f"to B {n} · {rng.getrandbits(48):012x}".encode()
                    results["to_b"].append(one_way(
                        on_wayland, on_b, lambda: wl_copy(wayland, text),
                        lambda: devices.clipboard(b.display) == text, args.lost_after))
                    time.sleep(args.gap + rng.uniform(0, WATCH_PERIOD))
                    text_back = f"to Wayland {n} · {rng.getrandbits(48):012x}".encode()
                    results["to_wayland"].append(one_way(
                        on_b, on_wayland, lambda: devices.set_clipboard(b.display, text_back),
                        lambda: wl_paste(wayland) == text_back, args.lost_after))
                    time.sleep(args.gap + rng.uniform(0, WATCH_PERIOD))
                    if n % 25 == 0:
                        print(f"{n} copies each way", file=sys.stderr)
                for mark in marks:
                    mark.stop()
                marks.clear()
                pid = program_pid(a)
                time.sleep(2 * WATCH_PERIOD)
                results["idle"] = []
                for _ in range(args.readings):
                    before, started = threads(pid), time.monotonic()
                    time.sleep(args.idle)
                    after, span = threads(pid), time.monotonic() - started
                    share = sum(t for t, _ in after.values()) - sum(t for t, _ in before.values())
                    wakes = after.get("wl-clipboard", (0, 0))[1] - before.get("wl-clipboard", (0, 0))[1]
                    results["idle"].append((share / span * 100, wakes))
        finally:
            for mark in marks:
                mark.stop()
            focused.terminate()
            focused.wait()
    results["load_after"] = loadavg()
    return results


def table(results, args):
    def ms(value):
        return "lost" if value == math.inf else f"{value:.0f}"

    lines = [f"Machine: {results['machine']}; load average before {results['load_before']}, "
             f"after {results['load_after']}.", "",
             f"| sway 1.7 headless, {args.copies} copies each way | min ms | median ms | mean ms | p99 ms | max ms "
             f"| lost |", "|---|---|---|---|---|---|---|"]
    for key, name in (("to_b", "wl-copy on A → B's clipboard"), ("to_wayland", "copy on B → wl-paste on A")):
        values = results[key]
        arrived = [v for v in values if v != math.inf]
        if not arrived:
            lines.append(f"| {name} | — | — | — | — | — | {len(values)} |")
            continue
        lines.append(f"| {name} | {ms(min(arrived))} | {ms(percentile(values, 0.5))} | "
                     f"{statistics.mean(arrived):.0f} | {ms(percentile(values, 0.99))} | {ms(max(values))} | "
                     f"{len(values) - len(arrived)} |")
    if results.get("idle"):
        shares = sorted(share for share, _ in results["idle"])
        wakes = [w for _, w in results["idle"]]
        lines += ["", f"A hidden with a standing clipboard (a text), {len(shares)} readings of {args.idle:g} s, exact "
                  f"thread times (schedstat) of all its threads: min {shares[0]:.4f} / median "
                  f"{statistics.median(shares):.4f} % of a core (goal ≤ 0.03 %: "
                  f"{'met' if statistics.median(shares) <= 0.03 else 'NOT met'}); the data-control thread was "
                  f"switched to {max(wakes)} times at most in a reading."]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("service")
    parser.add_argument("--copies", type=int, default=100)
    parser.add_argument("--gap", type=float, default=0.2)
    parser.add_argument("--idle", type=float, default=20.0, help="seconds of one idle reading")
    parser.add_argument("--readings", type=int, default=3, help="idle readings")
    parser.add_argument("--lost-after", type=float, default=10)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--selection-changes")
    args = parser.parse_args()
    if not args.selection_changes:
        build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(args.program))))
        args.selection_changes = os.path.join(build, "bench", "selection_changes")
    args.selection_changes = os.path.abspath(args.selection_changes)
    desktop_support.on_private_desktop(
        __file__, ("xclip", "sway", "wl-copy", "foot", "trayer", "Xvfb", "dbus-run-session", "gnome-keyring-daemon"))
    print(table(measure(args), args))


if __name__ == "__main__":
    main()
