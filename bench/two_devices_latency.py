#!/usr/bin/python3
"""Copy on A → clipboard on B: two real programs paired to one account of the
reference service, each on an Xvfb display of its own with its own HOME, XDG
folders, D-Bus session and keyring (tests/desktop/two_devices_support.py, the
set-up of the two-devices desktop suite).

    bench/two_devices_latency.py [--copies 200] [--gap 0.2] [--poll 0.005] \
        PROGRAM SERVICE

PROGRAM is the quillane executable, SERVICE the reference service
(quillane-dev-service). Outside a private desktop the script starts itself
again under tests/desktop/with_desktop.sh --tray.

Each copy sets a fresh text on A's clipboard with xclip; the clock starts when
that xclip's parent has exited, by which time it has taken the selection.
B's clipboard is then read with xclip -o every --poll seconds until it holds
the text; the latency ends when that read returns. A copy not on B within
--lost-after seconds counts as lost. Between copies the bench waits --gap
seconds plus a uniform draw from one watcher period (800 ms, fixed seed), so
each copy lands at a uniformly random phase of A's clipboard poll instead of
locking onto it; with that phase the wait for A's poll alone averages 400 ms
and its p99 is 792 ms.

The reads on B add to every figure: the text is seen by the first read
served after B wrote it, and the clock stops when that read returns, so the
figure overstates the latency by about half a read cycle (the --poll sleep
plus one xclip -o run) plus one more run. A run (a process start, an X
connection and B's answer) takes some 10 ms, so with a 5 ms poll that is
roughly 15 to 20 ms, more on a loaded machine; the bench prints its own
estimate from the reads it timed. Each read also makes B's program answer a
selection request on its main thread.
Prints a Markdown table.
"""
import argparse
import itertools
import math
import os
import random
import statistics
import sys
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


def measure(args):
    results = {"machine": machine(), "load_before": loadavg(), "latencies": [], "reads": [], "lost": 0}
    rng = random.Random(args.seed)
    try:
        with devices.second_display_and_service(args.service) as (display_b, service):
            a, b = start_pair(args, display_b, service)
            for n in range(1, args.copies + 1):
                text = f"latency copy {n} of {args.copies} · {rng.getrandbits(48):012x}".encode()
                devices.set_clipboard(a.display, text)
                copied = time.monotonic()
                while True:
                    read = time.monotonic()
                    got = devices.clipboard(b.display)
                    now = time.monotonic()
                    results["reads"].append(now - read)
                    if got == text:
                        results["latencies"].append((now - copied) * 1000)
                        break
                    if now - copied > args.lost_after:
                        results["lost"] += 1
                        results["latencies"].append(math.inf)
                        break
                    time.sleep(args.poll)
                if n % 50 == 0:
                    print(f"{n} copies", file=sys.stderr)
                time.sleep(args.gap + rng.uniform(0, WATCH_PERIOD))
    except Exception as error:  # the copies measured so far are still worth a table
        results["error"] = repr(error)
    finally:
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
              f"{WATCH_PERIOD:g} s), B read every {args.poll * 1000:g} ms) | ms | Goal |", "|---|---|---|",
              f"| Min | {ms(min(arrived))} | — |",
              f"| Median | {ms(percentile(latencies, 0.5))} | — |",
              f"| Mean (of the arrived) | {mean:.0f} | {goal(mean, GOAL_MEAN_MS)} |",
              f"| p99 (a lost copy counts as the slowest) | {ms(p99)} | {goal(p99, GOAL_P99_MS)} |",
              f"| Max | {ms(max(latencies))} | — |",
              f"| Lost (not on B within {args.lost_after:g} s) | {results['lost']} | 0 |"]
    read = statistics.median(results["reads"]) * 1000
    cycle = read + args.poll * 1000
    lines += ["", f"B's reads (xclip -o): median {read:.1f} ms, so a read cycle of about {cycle:.1f} ms; "
              f"the figures overstate the latency by about {cycle / 2 + read:.0f} ms."]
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
    parser.add_argument("--poll", type=float, default=0.005, help="seconds between two reads of B's clipboard")
    parser.add_argument("--lost-after", type=float, default=10, help="seconds after which a copy counts as lost")
    parser.add_argument("--seed", type=int, default=1, help="seed of the gaps and texts")
    args = parser.parse_args()
    desktop_support.on_private_desktop(
        __file__, ("xclip", "xdotool", "trayer", "Xvfb", "dbus-run-session", "gnome-keyring-daemon"))
    print(table(measure(args), args))


if __name__ == "__main__":
    main()
