#!/usr/bin/python3
"""The program on Wayland compositors (headless sway, KWin and mutter): A
hidden under the compositor, on Xwayland, with its clipboard through
data-control where the compositor offers it (sway, KWin) and through
Xwayland's bridge where not (mutter); B on an Xvfb display of its own, both
paired to one account of the reference service (the set-up of
tests/desktop/wayland_program_test.py and two_devices_support.py). A native
Wayland window is open (foot; a GTK window on KWin, where foot 1.13 dies of
a SIGFPE on the virtual output).

    bench/wayland_latency.py [--compositor sway|kwin|mutter ...] [--copies 100] [--gap 0.2]
                             [--idle 20] [--readings 3] PROGRAM SERVICE

Two directions, --copies each, interleaved: wl-copy on the compositor → B's
clipboard, and xclip on B → the compositor's selection (what wl-paste
gives). With data-control, the compositor's end is marked by `wl-paste
--watch`, which runs a one-line command at each selection change it is told
of (as the program is); mutter has no data-control, so there both are
marked on its Xwayland by bench/selection_changes (XFixes): a wl-copy's
start when mutter's bridge takes the X11 clipboard for it, an arrival when
the program has taken it with the received text (wl-paste is checked to
give the text, outside the timed span). B's end is marked by
bench/selection_changes too. Each mark's content is checked outside the
timed span. Mutter's seat gets its keyboard (which
wl-copy and wl-paste need to be given the focus there) from a RemoteDesktop
session of its D-Bus API.

CopyQ, the peer reference, runs beside A on the same compositor (Qt 5 on
Xwayland, as its Debian package runs there) and sees the same wl-copy
copies: its time is from the same start mark to the moment a client loop in
CopyQ (`copyq eval`, reading item 0 every 20 ms) finds the text at the top
of its history. Where CopyQ sees none of three primers it is reported as
seeing nothing.

After the copies, not timed: whether the last received text is on
Xwayland's clipboard, with the native window focused and once an X11 window
(xmessage, activated with xdotool) is, and whether an X11 copy is then
pushed to B. Then A's CPU time with a standing clipboard (the last copy) in
--readings windows of --idle seconds, as a share of one core, from the
exact thread times of /proc/PID/task/*/schedstat (a thread that ends in a
window is not counted), how often the
data-control thread ("wl-clipboard") ran in them, and the busiest threads.
Between copies: --gap plus U(0, 800 ms), so copies land at a uniform phase
of the watcher's turns. Prints a Markdown table.
"""
import argparse
import math
import os
import queue
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
sys.path.insert(0, HERE)
from desktop_vs_peer import loadavg, machine  # noqa: E402
from two_devices_latency import SelectionChanges, WATCH_PERIOD, percentile  # noqa: E402
import desktop_support  # noqa: E402
import two_devices_support as devices  # noqa: E402
from wayland_support import HeadlessKWin, HeadlessMutter, HeadlessSway  # noqa: E402

COMPOSITORS = {"sway": HeadlessSway, "kwin": HeadlessKWin, "mutter": HeadlessMutter}
COPYQ_WATCH = ('var last = str(read(0)); while (true) { var n = str(read(0)); if (n != last) '
               '{ print(n); print(String.fromCharCode(10)); last = n; } sleep(20); }')
GTK_WINDOW = ('import gi; gi.require_version("Gtk", "3.0"); from gi.repository import Gtk; '
              'w = Gtk.Window(title="focused"); w.set_default_size(400, 300); w.show_all(); Gtk.main()')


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


class CopyQ:
    """CopyQ's server with folders of its own on the compositor's Xwayland, and a client loop that prints
    each new top item of its history: the monotonic time and text of each, as a queue."""

    def __init__(self, env, folder):
        env = dict(env, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=os.path.join(folder, "run"))
        for key, name in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                          ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
            env[key] = os.path.join(folder, name)
            os.makedirs(env[key], mode=0o700, exist_ok=True)
        self.env = env
        self.server = subprocess.Popen(["copyq"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        desktop_support.wait_for("CopyQ's server", lambda: subprocess.run(
            ["copyq", "count"], env=env, capture_output=True, timeout=10).returncode == 0)
        self.watch = subprocess.Popen(["copyq", "eval", COPYQ_WATCH], env=env, stdout=subprocess.PIPE, text=True)
        self.items = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.watch.stdout:
            if line.strip():
                self.items.put((time.monotonic(), line.rstrip("\n").encode()))

    def forget(self):
        while not self.items.empty():
            self.items.get_nowait()

    def seen(self, text, until):
        """The time CopyQ's history got text on top, or None by the monotonic time until."""
        while True:
            try:
                at, item = self.items.get(timeout=max(0.0, until - time.monotonic()))
            except queue.Empty:
                return None
            if item == text:
                return at

    def stop(self):
        # The client loop does not end on SIGTERM.
        if self.watch.poll() is None:
            self.watch.kill()
            self.watch.wait()
        if self.server.poll() is None:
            os.killpg(self.server.pid, signal.SIGTERM)
            self.server.wait()


def give_mutter_a_keyboard(bus_address):
    """A RemoteDesktop session of mutter's D-Bus API, and one key press through it: its virtual keyboard
    joins the seat, which a headless mutter has none of."""
    import dbus  # Debian's python3-dbus
    bus = dbus.bus.BusConnection(bus_address)
    name = "org.gnome.Mutter.RemoteDesktop"
    path = dbus.Interface(bus.get_object(name, "/org/gnome/Mutter/RemoteDesktop"), name).CreateSession()
    session = dbus.Interface(bus.get_object(name, path), name + ".Session")
    session.Start()
    for pressed in (True, False):
        session.NotifyKeyboardKeycode(dbus.UInt32(42), pressed)  # left shift
    return bus, session


def threads(pid):
    """{thread id: (name, seconds on a CPU, times switched to)} of the process's threads, exact (schedstat)."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat", encoding="utf-8") as f:
                ns, _, slices = (int(v) for v in f.read().split())
            with open(f"/proc/{pid}/task/{tid}/comm", encoding="utf-8") as f:
                name = f.read().strip()
        except OSError:
            continue
        found[tid] = (name, ns / 1e9, slices)
    return found


def spent(before, after):
    """{thread name: (seconds, times switched to)} between two threads() readings, summed by name, and how
    many threads ended between them (their share of the span is not counted: their times are gone)."""
    totals = {}
    for tid, (name, seconds, slices) in after.items():
        _, seconds_before, slices_before = before.get(tid, (name, 0.0, 0))
        total, count = totals.get(name, (0.0, 0))
        totals[name] = (total + seconds - seconds_before, count + slices - slices_before)
    return totals, len(set(before) - set(after))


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


def one_way(start, end, copy, arrived_text, lost_after, copyq=None, copyq_times=None, text=None):
    start.forget()
    end.forget()
    if copyq:
        copyq.forget()
    copy()
    began = start.next(time.monotonic() + 5)
    if began is None:
        raise AssertionError("no mark at the copy")
    while True:
        mark = end.next(began + lost_after)
        if mark is None:
            latency = math.inf
            break
        if arrived_text():
            latency = (mark - began) * 1000
            break
    if copyq:
        seen = copyq.seen(text, began + lost_after)
        copyq_times.append(math.inf if seen is None else (seen - began) * 1000)
    return latency


def focused_window(compositor, session, env):
    """A native Wayland window, which the compositor focuses as it maps it."""
    if compositor == "kwin":
        command = ["/usr/bin/python3", "-c", GTK_WINDOW]
        # GTK 3 takes only a socket name in the runtime folder.
        env = dict(env, GDK_BACKEND="wayland", NO_AT_BRIDGE="1", XDG_RUNTIME_DIR=session.runtime,
                   WAYLAND_DISPLAY=os.path.basename(session.socket))
    else:
        command = ["foot", "--", "sleep", "3600"]
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.5)
    if process.poll() is not None:
        raise AssertionError(f"the focused window ended at once ({process.returncode}) on {compositor}")
    return process


def measure(args, compositor):
    results = {"compositor": compositor, "machine": machine(), "load_before": loadavg(), "to_b": [],
               "to_wayland": [], "copyq": []}
    rng = random.Random(args.seed)
    folder = tempfile.mkdtemp(prefix="wayland-latency-")
    with COMPOSITORS[compositor]() as session:
        wayland = dict(os.environ, **session.wayland_env())
        wayland.pop("QT_QPA_PLATFORM", None)
        keyboard = give_mutter_a_keyboard(session.bus) if compositor == "mutter" else None
        focused = focused_window(compositor, session, wayland)
        marks = []
        try:
            with devices.second_display_and_service(args.service) as (display_b, service):
                pair = service.account(f"wayland-latency-{compositor}@example.test", ("A", "B"))
                a = devices.Program(args.program, service, "A", session.display, pair["A"],
                                    extra_env=dict(session.wayland_env(), QT_QPA_PLATFORM=""))
                b = devices.Program(args.program, service, "B", display_b, pair["B"])
                a.wait_connected()
                b.wait_connected()
                # Without data-control (mutter) the clipboard's changes are watched on Xwayland, where
                # the program reads and writes it.
                on_wayland = (WaylandChanges(wayland) if compositor != "mutter"
                              else SelectionChanges(args.selection_changes, session.display))
                on_b = SelectionChanges(args.selection_changes, display_b)
                marks[:] = [on_wayland, on_b]
                # Primers until A's watcher watches.
                devices.again_until("A's watcher", lambda: wl_copy(wayland, b"primer"),
                                    lambda: devices.clipboard(b.display) == b"primer", 10,
                                    lambda: a.output())
                copyq = None
                if not args.no_copyq:
                    copyq = CopyQ(dict(wayland, DISPLAY=session.display), os.path.join(folder, "copyq"))
                    marks.append(copyq)
                    primers = [f"CopyQ primer {n}".encode() for n in range(3)]
                    seen = 0
                    for primer in primers:
                        copyq.forget()
                        wl_copy(wayland, primer)
                        seen += copyq.seen(primer, time.monotonic() + 5) is not None
                    results["copyq_primers"] = (seen, len(primers))
                    if not seen:
                        copyq.stop()
                        marks.remove(copyq)
                        copyq = None
                time.sleep(3 * WATCH_PERIOD)
                for n in range(1, args.copies + 1):
                    text = f"to B {n} · {rng.getrandbits(48):012x}".encode()
                    results["to_b"].append(one_way(
                        on_wayland, on_b, lambda: wl_copy(wayland, text),
                        lambda: devices.clipboard(b.display) == text, args.lost_after,
                        copyq, results["copyq"], text))
                    time.sleep(args.gap + rng.uniform(0, WATCH_PERIOD))
                    text_back = f"to Wayland {n} · {rng.getrandbits(48):012x}".encode()
                    results["to_wayland"].append(one_way(
                        on_b, on_wayland, lambda: devices.set_clipboard(b.display, text_back),
                        lambda: wl_paste(wayland) == text_back, args.lost_after))
                    time.sleep(args.gap + rng.uniform(0, WATCH_PERIOD))
                    if n % 25 == 0:
                        print(f"{compositor}: {n} copies each way", file=sys.stderr)
                x11_checks(results, session, b, text_back)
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
                    totals, ended = spent(before, after)
                    share = sum(seconds for seconds, _ in totals.values())
                    results["idle"].append((share / span * 100, totals.get("wl-clipboard", (0, 0))[1]))
                    busiest = sorted(((seconds, count, name) for name, (seconds, count) in totals.items()),
                                     reverse=True)[:4]
                    results.setdefault("busiest", []).append((busiest, ended))
        finally:
            for mark in marks:
                mark.stop()
            focused.terminate()
            focused.wait()
            del keyboard
    results["load_after"] = loadavg()
    return results


def x11_checks(results, session, b, received):
    """Not timed: whether the last received text is on Xwayland's clipboard with the native window
    focused, and else once an X11 window is active; and whether a copy by an X11 client (xclip, with an
    X11 window active) is pushed to B."""
    results["x11_has_last"] = devices.clipboard(session.display) == received
    window = subprocess.Popen(["xmessage", "-display", session.display, "an X11 window"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        found = desktop_support.wait_for("the X11 window", lambda: subprocess.run(
            ["xdotool", "search", "--name", "^xmessage$"], env=dict(os.environ, DISPLAY=session.display),
            capture_output=True, text=True).stdout.split())
        subprocess.run(["xdotool", "windowactivate", "--sync", found[0]], env=dict(os.environ, DISPLAY=session.display),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=5)
        time.sleep(0.5)
        results["x11_has_last_active"] = devices.clipboard(session.display) == received
        text = b"from an X11 client"
        devices.set_clipboard(session.display, text)
        try:
            desktop_support.wait_for("B to have the X11 copy", lambda: devices.clipboard(b.display) == text,
                                     deadline=10)
            results["x11_copy_pushed"] = True
        except AssertionError:
            results["x11_copy_pushed"] = False
    except (AssertionError, subprocess.TimeoutExpired):
        results["x11_has_last_active"] = None
    finally:
        window.terminate()
        window.wait()


TITLES = {"sway": "sway 1.7 headless (data-control)", "kwin": "KWin 5.27 --virtual (data-control)",
          "mutter": "mutter 43 --headless (Xwayland's bridge)"}


def table(results, args):
    def ms(value):
        return "lost" if value == math.inf else f"{value:.0f}"

    compositor = results["compositor"]
    lines = [f"Machine: {results['machine']}; load average before {results['load_before']}, "
             f"after {results['load_after']}.", "",
             f"| {TITLES[compositor]}, {args.copies} copies each way | min ms | median ms | mean ms | p99 ms "
             f"| max ms | lost |", "|---|---|---|---|---|---|---|"]
    rows = [("to_b", "wl-copy on A → B's clipboard"), ("to_wayland", "copy on B → wl-paste on A")]
    if results["copyq"]:
        rows.append(("copyq", "wl-copy on A → CopyQ's history (same copies)"))
    for key, name in rows:
        values = results[key]
        arrived = [v for v in values if v != math.inf]
        if not arrived:
            lines.append(f"| {name} | — | — | — | — | — | {len(values)} |")
            continue
        lines.append(f"| {name} | {ms(min(arrived))} | {ms(percentile(values, 0.5))} | "
                     f"{statistics.mean(arrived):.0f} | {ms(percentile(values, 0.99))} | {ms(max(values))} | "
                     f"{len(values) - len(arrived)} |")
    if "copyq_primers" in results:
        seen, count = results["copyq_primers"]
        lines += ["", f"CopyQ saw {seen} of {count} primers copied with wl-copy."]
    lines += ["", f"Not timed: the last received text was on Xwayland's X11 clipboard with the native window "
              f"focused: {results.get('x11_has_last')}; once an X11 window was active: "
              f"{results.get('x11_has_last_active')}; a copy by an X11 client with an X11 window active was "
              f"pushed to B: {results.get('x11_copy_pushed')}."]
    if results.get("idle"):
        shares = sorted(share for share, _ in results["idle"])
        wakes = [w for _, w in results["idle"]]
        lines += ["", f"A hidden with a standing clipboard (a text), {len(shares)} readings of {args.idle:g} s, exact "
                  f"thread times (schedstat) of all its threads: min {shares[0]:.4f} / median "
                  f"{statistics.median(shares):.4f} % of a core (goal ≤ 0.03 %: "
                  f"{'met' if statistics.median(shares) <= 0.03 else 'NOT met'}); the data-control thread was "
                  f"switched to {max(wakes)} times at most in a reading."]
        for n, (busiest, ended) in enumerate(results.get("busiest", []), 1):
            lines.append(f"- reading {n}: " + ", ".join(f"{name} {seconds * 1000:.1f} ms in {count} runs"
                                                        for seconds, count, name in busiest)
                         + f"; {ended} threads ended in it (not counted)")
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
    parser.add_argument("--compositor", action="append", choices=sorted(COMPOSITORS),
                        help="repeatable; all three when not given, one after the other")
    parser.add_argument("--no-copyq", action="store_true", help="without CopyQ beside the program")
    args = parser.parse_args()
    if not args.selection_changes:
        build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(args.program))))
        args.selection_changes = os.path.join(build, "bench", "selection_changes")
    args.selection_changes = os.path.abspath(args.selection_changes)
    compositors = args.compositor or ("sway", "kwin", "mutter")
    tools = ["xclip", "wl-copy", "foot", "xdotool", "xmessage", "trayer", "Xvfb", "dbus-run-session",
             "gnome-keyring-daemon"] + [{"kwin": "kwin_wayland"}.get(c, c) for c in compositors]
    desktop_support.on_private_desktop(__file__, tools + ([] if args.no_copyq else ["copyq"]))
    for compositor in compositors:
        print(table(measure(args, compositor), args), flush=True)
        print(flush=True)


if __name__ == "__main__":
    main()
