#!/usr/bin/python3
"""Copy on A → clipboard on B: two real programs paired to one account of the
reference service, each on an Xvfb display of its own with its own HOME, XDG
folders, D-Bus session and keyring (tests/desktop/two_devices_support.py, the
set-up of the two-devices desktop suite).

    bench/two_devices_latency.py [--copies 200] [--gap 0.2] \
        [--selection-changes HELPER] PROGRAM SERVICE

PROGRAM is the quillane executable, SERVICE the reference service
(quillane-dev-service), HELPER bench/selection_changes of the same build
(by default found from PROGRAM's build folder). Outside a private desktop the
script starts itself again under tests/desktop/with_desktop.sh --tray.

Both ends of a copy are marked by the X servers themselves: a selection_changes
helper on each display prints the moment (CLOCK_MONOTONIC, as
time.monotonic()) at which it reads the XFixes notification of a new owner
of the CLIPBOARD selection. The clock starts at A's notification for the
xclip that sets a fresh text there, and stops at B's notification for B's
program taking the selection with what it received. B's clipboard is then
read once with xclip -o, outside the timed span, to check that the owner
holds that text (a change holding anything else does not end the copy). A
copy not on B within --lost-after seconds counts as lost. Nothing polls B, so
B's program serves no selection requests while a copy travels.

Between copies the bench waits --gap seconds plus a uniform draw from one
watcher period (800 ms, fixed seed), so each copy lands at a uniformly random
phase of A's clipboard poll instead of locking onto it; with that phase the
wait for A's poll alone averages 400 ms and its p99 is 792 ms. What the
marks add is the delivery of one X event to the helper and its read, well
under a millisecond on an idle machine.
Prints a Markdown table.
"""
import argparse
import itertools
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
from desktop_vs_peer import loadavg, machine  # noqa: E402
import desktop_support  # noqa: E402
import two_devices_support as devices  # noqa: E402  (the two-devices suite's set-up)

WATCH_PERIOD = 0.8  # the program's clipboard poll (WATCH_INTERVAL in src/sync/watcher.hpp)
GOAL_MEAN_MS, GOAL_P99_MS = 405, 810


def percentile(values, share):
    """Nearest-rank percentile of values (math.inf for a lost copy)."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


def start_pair(args, display_b, service):
    """A and B connected, and A's watcher watching (a text crossed to B)."""
    pair = service.account("latency@example.test", ("A", "B"))
    a = devices.Program(args.program, service, "A", os.environ["DISPLAY"], pair["A"])
    b = devices.Program(args.program, service, "B", display_b, pair["B"])
    a.wait_connected()
    b.wait_connected()
    # A copy made before A's watcher took its baseline never leaves; copy
    # again until one crosses.
    primers = itertools.count(1)
    last = []

    def prime():
        last[:] = [f"ready {next(primers)}".encode()]
        devices.set_clipboard(a.display, last[0])
    devices.again_until("A's watcher", prime, lambda: devices.clipboard(b.display) == last[0], 10,
                        lambda: f"A's output:\n{a.output()}\nB's output:\n{b.output()}")
    # Let B's watcher take the primer as its own write before the first copy.
    time.sleep(3 * WATCH_PERIOD)
    return a, b


class SelectionChanges:
    """bench/selection_changes on one display: the monotonic times at which
    the CLIPBOARD selection got a new owner, as a queue."""

    def __init__(self, helper, display):
        self.process = subprocess.Popen([helper], env=dict(os.environ, DISPLAY=display), stdout=subprocess.PIPE,
                                        text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise AssertionError(f"selection_changes did not start on {display}")
        self.changes = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.changes.put(float(line.split()[0]))

    def forget(self):
        """Drops the changes reported so far."""
        while not self.changes.empty():
            self.changes.get_nowait()

    def next(self, until):
        """The next change's time, or None when none comes before the monotonic time until."""
        try:
            return self.changes.get(timeout=max(0.0, until - time.monotonic()))
        except queue.Empty:
            return None

    def stop(self):
        self.process.terminate()
        self.process.wait()


def measure(args):
    results = {"machine": machine(), "load_before": loadavg(), "latencies": [], "marks": [], "lost": 0,
               "other_changes": 0}
    rng = random.Random(args.seed)
    marks = []
    try:
        with devices.second_display_and_service(args.service) as (display_b, service):
            a, b = start_pair(args, display_b, service)
            marks[:] = [SelectionChanges(args.selection_changes, a.display),
                        SelectionChanges(args.selection_changes, b.display)]
            on_a, on_b = marks
            for n in range(1, args.copies + 1):
                text = f"latency copy {n} of {args.copies} · {rng.getrandbits(48):012x}".encode()
                on_a.forget()
                on_b.forget()
                asked = time.monotonic()
                devices.set_clipboard(a.display, text)
                copied = on_a.next(time.monotonic() + 5)
                if copied is None:
                    raise AssertionError("no selection change on A after xclip")
                results["marks"].append(copied - asked)
                while True:
                    arrived = on_b.next(copied + args.lost_after)
                    if arrived is None:
                        results["lost"] += 1
                        results["latencies"].append(math.inf)
                        break
                    if devices.clipboard(b.display) == text:
                        results["latencies"].append((arrived - copied) * 1000)
                        break
                    results["other_changes"] += 1
                if n % 50 == 0:
                    print(f"{n} copies", file=sys.stderr)
                time.sleep(args.gap + rng.uniform(0, WATCH_PERIOD))
    except Exception as error:  # the copies measured so far are still worth a table
        results["error"] = repr(error)
    finally:
        for mark in marks:
            mark.stop()
        results["load_after"] = loadavg()
    return results


def table(results, args):
    latencies = results["latencies"]
    arrived = [v for v in latencies if v != math.inf]

    def ms(value):
        return f"> {args.lost_after * 1000:.0f} (lost)" if value == math.inf else f"{value:.0f}"

    def goal(value, limit):
        return f"≤ {limit} ms — {'met' if value <= limit else 'NOT met'}"

    lines = [f"Machine: {results['machine']}; load average before {results['load_before']}, "
             f"after {results['load_after']}.", ""]
    if not arrived:
        lines.append("No copy arrived." + (" The run stopped: " + results["error"] if "error" in results else ""))
        return "\n".join(lines)
    mean = statistics.mean(arrived)
    p99 = percentile(latencies, 0.99)
    lines += [f"| Copy on A → clipboard on B ({len(latencies)} copies, gap {args.gap:g} s + U(0, "
              f"{WATCH_PERIOD:g} s), from A's to B's selection change) | ms | Goal |", "|---|---|---|",
              f"| Min | {ms(min(arrived))} | — |",
              f"| Median | {ms(percentile(latencies, 0.5))} | — |",
              f"| Mean (of the arrived) | {mean:.0f} | {goal(mean, GOAL_MEAN_MS)} |",
              f"| p99 (a lost copy counts as the slowest) | {ms(p99)} | {goal(p99, GOAL_P99_MS)} |",
              f"| Max | {ms(max(latencies))} | — |",
              f"| Lost (not on B within {args.lost_after:g} s) | {results['lost']} | 0 |"]
    lines += ["", f"Both ends marked by XFixes selection notifications (bench/selection_changes). From the start "
              f"of the xclip on A to A's mark: median {statistics.median(results['marks']) * 1000:.1f} ms (not "
              f"counted). Changes on B holding another text: {results['other_changes']}."]
    if "error" in results:
        lines += ["", "The run stopped early: " + results["error"]]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("service")
    parser.add_argument("--copies", type=int, default=200, help="copies on A measured")
    parser.add_argument("--gap", type=float, default=0.2,
                        help="seconds between an arrival and the next copy, before the random part")
    parser.add_argument("--selection-changes", help="the selection_changes helper (default: bench/ of "
                        "PROGRAM's build folder)")
    parser.add_argument("--lost-after", type=float, default=10, help="seconds after which a copy counts as lost")
    parser.add_argument("--seed", type=int, default=1, help="seed of the gaps and texts")
    args = parser.parse_args()
    if not args.selection_changes:
        build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(args.program))))
        args.selection_changes = os.path.join(build, "bench", "selection_changes")
    args.selection_changes = os.path.abspath(args.selection_changes)
    if not os.access(args.selection_changes, os.X_OK):
        parser.error(f"no selection_changes helper at {args.selection_changes}")
    desktop_support.on_private_desktop(
        __file__, ("xclip", "xdotool", "trayer", "Xvfb", "dbus-run-session", "gnome-keyring-daemon"))
    print(table(measure(args), args))


if __name__ == "__main__":
    main()
