#!/usr/bin/python3
"""The first show of the main window after a hidden start, in rounds: each
program given, and CopyQ beside them, is started hidden (`--autostart`), left
alone until its tray icon is embedded and a few seconds more, then shown (a
left click on our tray icon, `copyq show`) and timed until its window is
viewable and drawn; the CPU of its process tree (utime+stime of every process,
QtWebEngineProcess included) is read over the --cpu seconds from the show
request (page load, first paint and whatever the page animates after it),
then it is ended. Rounds are interleaved (each program, then CopyQ, then the
next round), so two builds of ours compare side by side.

    bench/first_show.py [--rounds 5] [--settle 3] [--cpu 10] SERVICE PROGRAM [PROGRAM ...]

SERVICE is the reference service (quillane-dev-service): our programs run
paired to a fresh account on it, as in bench/desktop_vs_peer.py, whose
helpers this uses. Outside a private desktop the script starts itself again
under tests/desktop/with_desktop.sh --tray. Prints a Markdown table of the
time until the window is viewable and until it is drawn and of the CPU after
the show, min / median.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import desktop_vs_peer as bench

desktop_support = bench.desktop_support


def first_show(run, reader, show, cpu_window):
    """(until viewable, until drawn, CPU seconds over cpu_window) in seconds, from the show request."""
    viewable = None

    def drawn():
        nonlocal viewable
        for window in bench.search("--onlyvisible", "--pid", str(run.process.pid)):
            attrs = reader.attributes(window)
            if not attrs or attrs.width < 300 or attrs.height < 200 or attrs.map_state != reader.IS_VIEWABLE:
                continue
            if viewable is None:
                viewable = time.monotonic() - started
            if reader.drawn(window, attrs):
                return window
        return None

    cpu_before = bench.cpu_seconds(run.process.pid)
    started = time.monotonic()
    show()
    bench.wait_for(f"{run.name}'s window drawn", drawn, step=0.005)
    until_drawn = time.monotonic() - started
    time.sleep(max(0.0, started + cpu_window - time.monotonic()))
    return viewable, until_drawn, bench.cpu_seconds(run.process.pid) - cpu_before


def measure(args):
    scratch = os.environ["QUILLANE_TEST_SCRATCH"]
    service, url, token = bench.start_service(args.service, scratch)
    try:
        peers = bench.Peers(argparse.Namespace(program=args.programs[0]), scratch, url, token)
        reader = bench.WindowReader()
        names = [f"{i + 1}: {p}" for i, p in enumerate(args.programs)] + ["copyq"]
        results = {name: [] for name in names}
        for _ in range(args.rounds):
            for name, program in zip(names, args.programs + [None]):
                run = peers.peer() if program is None else peers.ours(program=program)
                run.wait_tray()
                time.sleep(args.settle)
                if program is None:
                    show = lambda: peers.copyq("show")  # noqa: E731
                else:
                    show = lambda: subprocess.run(["xdotool", "mousemove", "--window", str(run.icon), "5", "5",  # noqa: E731
                                                   "click", "1"], check=True)
                results[name].append(first_show(run, reader, show, args.cpu))
                run.stop()
        return results
    finally:
        service.kill()
        service.wait()


def table(results, rounds, cpu_window):
    def cell(values):
        return f"{min(values):.3f} / {statistics.median(values):.3f}"
    out = [f"Machine: {bench.machine()}; load average after {bench.loadavg()}.", "",
           f"| Program | viewable (s, min / median of {rounds}) | drawn (s, min / median of {rounds}) "
           f"| CPU in the {cpu_window:g} s after the show (s, min / median of {rounds}) |",
           "|---|---|---|---|"]
    for name, readings in results.items():
        out.append(f"| {name} | {cell([r[0] for r in readings])} | {cell([r[1] for r in readings])} "
                   f"| {cell([r[2] for r in readings])} |")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("service")
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--settle", type=float, default=3, help="seconds after the tray icon before the show")
    parser.add_argument("--cpu", type=float, default=10, help="seconds from the show over which CPU is read")
    args = parser.parse_args()
    desktop_support.on_private_desktop(__file__, ("copyq", "xdotool", "trayer"))
    print(table(measure(args), args.rounds, args.cpu))


if __name__ == "__main__":
    sys.exit(main())
