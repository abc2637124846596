#!/usr/bin/python3
"""CPU of the program's process tree with the AI popup shown: idle, and while
a transform is pending (the popup's "processing" state). The reference service
holds every answer of /api/v1/ai/transform for --pending seconds and more, so
the transform started from the keyboard (Tab to the first action, Enter)
stays pending through the readings.

    bench/popup_idle.py [--rounds 2] [--window 9] PROGRAM SERVICE

PROGRAM is the quillane executable, SERVICE the reference service
(quillane-dev-service): the program runs paired to a fresh account on it, as
in bench/desktop_vs_peer.py, whose helpers this uses. Each round starts the
program hidden, puts a text on the clipboard, opens the popup (Alt+Space),
reads CPU over --window seconds in three parts, starts the transform, reads
again, and ends the program. Prints a Markdown table, min / median.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import desktop_vs_peer as bench

desktop_support = bench.desktop_support


def share_of_a_core(pid, seconds):
    before, start = bench.thread_cpu_ns(pid), time.monotonic()
    time.sleep(seconds)
    return bench.idle_cpu_seconds(before, bench.thread_cpu_ns(pid)) / (time.monotonic() - start) * 100


def measure(args):
    scratch = os.environ["QUILLANE_TEST_SCRATCH"]
    hold_ms = int((args.window * 2 + 30) * 1000)
    service, url, token = bench.start_service(args.service, scratch, "--route-delay", "/api/v1/ai/transform",
                                              str(hold_ms))
    clipboard = bench.Clipboard()
    reader = bench.WindowReader()
    results = {"popup shown, idle": [], "popup shown, a transform pending": []}
    try:
        peers = bench.Peers(argparse.Namespace(program=args.program), scratch, url, token)
        for round_ in range(args.rounds):
            clipboard.set(bench.write_text(scratch, f"text-{round_}.txt", "A sentence for the popup to work on."),
                          "UTF8_STRING")
            run = peers.ours()
            run.wait_tray()
            subprocess.run(["xdotool", "key", "alt+space"], check=True)
            bench.wait_for("the popup drawn", lambda: reader.shown(run.process.pid), step=0.01)
            time.sleep(args.settle)
            part = args.window / 3
            results["popup shown, idle"] += [share_of_a_core(run.process.pid, part) for _ in range(3)]
            # The close button, the two tabs, then the first action.
            subprocess.run(["xdotool", "key", "--delay", "50", "Tab", "Tab", "Tab", "Tab", "Return"], check=True)
            time.sleep(1)
            if args.screenshot:
                subprocess.run(["import", "-window", str(reader.shown(run.process.pid)), args.screenshot], check=True)
            results["popup shown, a transform pending"] += [share_of_a_core(run.process.pid, part) for _ in range(3)]
            run.stop()
        return results
    finally:
        clipboard.stop()
        service.kill()
        service.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("service")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--window", type=float, default=9, help="seconds of each state, read in three parts")
    parser.add_argument("--settle", type=float, default=3, help="seconds after the popup is drawn")
    parser.add_argument("--screenshot", help="a PNG of the popup once the transform is pending")
    args = parser.parse_args()
    desktop_support.on_private_desktop(__file__, ("xclip", "xdotool", "trayer"))
    results = measure(args)
    print(f"Machine: {bench.machine()}; load average after {bench.loadavg()}.\n")
    print(f"| State | % of a core (min / median of {3 * args.rounds} readings of {args.window / 3:.0f} s) |")
    print("|---|---|")
    for state, values in results.items():
        print(f"| {state} | {min(values):.2f} / {statistics.median(values):.2f} |")


if __name__ == "__main__":
    sys.exit(main())
