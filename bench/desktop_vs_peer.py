#!/usr/bin/python3
"""The real program against a peer clipboard manager (CopyQ) on one private
desktop and one clipboard: start until the tray icon is embedded, CPU idle and
under clipboard changes, the main window's show until it is drawn (the first
after start and the one after the hidden page's discard), CPU with the window
shown and idle, and PSS over every process of each program.

    bench/desktop_vs_peer.py [--rounds 20] [--window 60] [--discard 20] [--images 5] \
        [--settle 5] [--absorb 10] PROGRAM TEST_PROGRAM SERVICE

    bench/desktop_vs_peer.py --rounds 5 --window 15 --images 2 ...   (a quick run, about 5 minutes)

PROGRAM is the quillane executable, TEST_PROGRAM its test build (quillane_testing,
which takes the hidden page's discard delay from QUILLANE_TEST_DISCARD_DELAY_MS),
SERVICE the reference service (quillane-dev-service): the program runs paired to
a fresh account on it, so a new clipboard item is hashed, encoded and uploaded.
Outside a private desktop the script starts itself again under
tests/desktop/with_desktop.sh --tray.

CPU is utime+stime from /proc/<pid>/stat (for an idle row the exact time of each
thread from /proc/<pid>/task/<tid>/schedstat) and PSS the Pss of
/proc/<pid>/smaps_rollup, both summed over the process and all its
descendants (QtWebEngineProcess included); a second table gives each
process's PSS at every reading. Start rounds are interleaved (ours, CopyQ,
ours, ...); the other figures are taken with both programs running on the
same clipboard at the same time. A show is timed from the request (a left
click on our tray icon, `copyq show`) until the window is viewable and its
contents are drawn (more than a few colours in it). Prints Markdown tables.
"""
import argparse
import ctypes
import ctypes.util
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")
DEADLINE = 60.0


sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
import desktop_support  # noqa: E402  (the desktop suites' helpers)


def wait_for(what, condition, deadline=DEADLINE, step=0.02):
    return desktop_support.wait_for(what, condition, deadline, step)


# --- process trees ---------------------------------------------------------

def tree(root):
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents[int(entry)] = int(fields[1])
    found, pending = [], [root]
    while pending:
        pid = pending.pop()
        found.append(pid)
        pending.extend(p for p, parent in parents.items() if parent == pid)
    return found


def cpu_seconds(root):
    total = 0
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICK


def thread_cpu_ns(root):
    """{(pid, tid): nanoseconds on a CPU} of every live thread of the tree, from schedstat. Exact where
    /proc/<pid>/stat counts in clock ticks (10 ms): the idle rows are a few ticks a minute."""
    found = {}
    for pid in tree(root):
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    found[(pid, tid)] = int(f.read().split()[0])
            except (OSError, IndexError, ValueError):
                continue
    return found


def idle_cpu_seconds(before, after):
    """CPU time between two thread_cpu_ns readings; a thread that ended in between loses only what it
    ran since the first reading, which an idle program hardly has."""
    return sum(ns - before.get(key, 0) for key, ns in after.items()) / 1e9


def pss_by_process(root):
    """[(label, MiB)] for the process and each descendant; the label is the
    executable's name and, for a web engine helper, its --type."""
    found = []
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                m = re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M)
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if not m:
            continue
        # Chromium's helpers rewrite their command line as one string.
        words = b" ".join(argv).decode(errors="replace").split()
        label = os.path.basename(words[0]) if words else str(pid)
        kind = next((w.split("=", 1)[1] for w in words if w.startswith("--type=")), None)
        found.append((f"{label} ({kind})" if kind else label, int(m.group(1)) / 1024))
    return found


# --- X11 -------------------------------------------------------------------

def search(*args):
    out = subprocess.run(["xdotool", "search", *args], capture_output=True, text=True).stdout
    return [int(w) for w in out.split()]


def viewable(window):
    out = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True).stdout
    return "IsViewable" in out


def children(window):
    out = subprocess.run(["xwininfo", "-children", "-id", str(window)], capture_output=True, text=True).stdout
    return [int(m, 16) for m in re.findall(r"^\s+(0x[0-9a-f]+)", out, re.M)]


def tray_windows():
    found, pending = set(), [c for h in search("--class", "trayer") for c in children(h)]
    while pending:
        window = pending.pop()
        found.add(window)
        pending.extend(children(window))
    return found


def embedded_icon(pid, before):
    """A viewable window in the tray host that is the process's own or new since `before`."""
    ours = set(search("--pid", str(pid)))
    for window in tray_windows():
        if (window in ours or window not in before) and viewable(window):
            return window
    return None


def close_request(window):
    """WM_DELETE_WINDOW to window, as a window manager's close button sends it."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("cannot open the display")
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


class WindowReader:
    """Window state and contents read over one Xlib connection of this process: a poll costs a
    round trip or two and a copy of the window, not the start of xwininfo and ImageMagick's import
    (about 0.1 s of CPU each, which the shown program would share the machine with and which
    would set the timing's resolution)."""

    class Attributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                    ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                    ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    class Image(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                    ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                    ("bits_per_pixel", ctypes.c_int)]

    IS_VIEWABLE = 2
    Z_PIXMAP = 2

    def __init__(self):
        x11 = self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(self.Attributes)]
        x11.XGetImage.restype = ctypes.POINTER(self.Image)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XFree.argtypes = [ctypes.c_void_p]
        # A window can be unmapped or destroyed between two calls: its errors mean "not shown"
        # here, not the end of the process (Xlib's default handler exits).
        self._on_error = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x11.XSetErrorHandler(self._on_error)
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise AssertionError("cannot open the display")

    def attributes(self, window):
        attrs = self.Attributes()
        if not self.x11.XGetWindowAttributes(self.display, window, ctypes.byref(attrs)):
            return None
        return attrs

    def viewable(self, window):
        attrs = self.attributes(window)
        return attrs is not None and attrs.map_state == self.IS_VIEWABLE

    def drawn(self, window, attrs=None):
        """Whether the window is viewable and shows more than a blank or a plain fill."""
        attrs = attrs or self.attributes(window)
        if attrs is None or attrs.map_state != self.IS_VIEWABLE:
            return False
        image = self.x11.XGetImage(self.display, window, 0, 0, attrs.width, attrs.height, 0xFFFFFFFF,
                                   self.Z_PIXMAP)
        if not image:
            return False
        try:
            img = image.contents
            if img.bits_per_pixel != 32 or not img.data:
                raise AssertionError(f"a {img.bits_per_pixel}-bit image; the reader takes 32")
            data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        finally:
            if image.contents.data:
                self.x11.XFree(image.contents.data)
            self.x11.XFree(image)
        colours = {data[i:i + 3] for i in range(0, len(data) - 3, 4 * 7)}
        return len(colours) > 8

    def shown(self, pid):
        """A viewable top-level window of the process, at least 300 x 200, with its contents drawn."""
        for window in search("--onlyvisible", "--pid", str(pid)):
            attrs = self.attributes(window)
            if attrs and attrs.width >= 300 and attrs.height >= 200 and self.drawn(window, attrs):
                return window
        return None


class Clipboard:
    """The CLIPBOARD selection held by xclip processes we start (and stop)."""

    def __init__(self):
        self.owners = []

    def set(self, path, mime):
        self.owners.append(subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", mime, "-i", path],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        def owned():
            # A reader can wait for ever on an owner busy serving a 4K image to the managers.
            try:
                return subprocess.run(["xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"],
                                      capture_output=True, text=True, timeout=5).stdout
            except subprocess.TimeoutExpired:
                return None
        wait_for("the clipboard owner", owned)

    def stop(self):
        for owner in self.owners:
            if owner.poll() is None:
                owner.kill()
            owner.wait()


# --- the two programs --------------------------------------------------------

class Running:
    def __init__(self, name, argv, env, log_path):
        self.name = name
        self.log = open(log_path, "w")
        self.log_path = log_path
        self.before = tray_windows()
        self.started = time.monotonic()
        self.process = subprocess.Popen(argv, env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def wait_tray(self):
        self.icon = wait_for(f"{self.name}'s tray icon", lambda: embedded_icon(self.process.pid, self.before))
        return time.monotonic() - self.started

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        desktop_support.end_process(self.process, 15)
        self.log.close()
        # Let the tray host drop the socket before the next start is timed.
        if getattr(self, "icon", None):
            wait_for("the tray host to drop the icon", lambda: self.icon not in tray_windows(), deadline=10)


class Peers:
    def __init__(self, args, scratch, url, token):
        self.args, self.scratch = args, scratch
        self.ours_home = os.path.join(scratch, "ours-config")
        os.makedirs(os.path.join(self.ours_home, "net.quillane.app"))
        token_path = os.path.join(self.ours_home, "net.quillane.app", "device_token")
        with open(os.open(token_path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(token)
        self.ours_env = dict(os.environ, XDG_CONFIG_HOME=self.ours_home, SERVER_URL=url,
                             QUILLANE_LOG="vastrel_lib=debug", QUILLANE_LOG_STYLE="never")
        self.peer_home = os.path.join(scratch, "copyq-config")
        os.makedirs(self.peer_home)
        self.peer_env = dict(os.environ, XDG_CONFIG_HOME=self.peer_home, QT_QPA_PLATFORM="xcb")
        self.count = 0

    def log(self, name):
        self.count += 1
        return os.path.join(self.scratch, f"{self.count:03}-{name}.log")

    def ours(self, shown=False, program=None, env=None):
        argv = [program or self.args.program] + ([] if shown else ["--autostart"])
        return Running("quillane", argv, dict(self.ours_env, **(env or {})), self.log("quillane"))

    def peer(self):
        return Running("copyq", ["copyq"], self.peer_env, self.log("copyq"))

    def copyq(self, *command):
        subprocess.run(["copyq", *command], env=self.peer_env, check=True, capture_output=True, timeout=30)


def summary(values):
    return min(values), statistics.median(values)


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        m = re.search(r"^model name\s*:\s*(.+)$", f.read(), re.M)
        if m:
            model = m.group(1).strip()
    return f"nproc {os.cpu_count()}, {model}"


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def make_images(folder, count):
    """Screenshot-like 4K PNGs: a plasma backdrop with bands of text, one label per image."""
    base = os.path.join(folder, "base.png")
    subprocess.run(["convert", "-size", "3840x2160", "-seed", "7", "gradient:steelblue-white", "-fill", "black",
                    "-pointsize", "28", *[a for y in range(60, 2160, 90) for a in
                                          ("-draw", f"text 40,{y} 'window {y} · build log line {y * 7} ok'")],
                    base], check=True)
    images = []
    for i in range(count + 1):
        path = os.path.join(folder, f"shot-{i}.png")
        subprocess.run(["convert", base, "-fill", "red", "-pointsize", "120", "-draw",
                        f"text 1600,1000 'shot {i}'", path], check=True)
        images.append(path)
    return images


def write_text(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def pss_reading(results, label, both):
    """PSS of each program's tree under label, and each process's under pss_detail."""
    readings = {n: pss_by_process(p) for n, p in both.items()}
    results.setdefault("pss_detail", {})[label] = readings
    results[label] = {n: sum(mib for _, mib in r) for n, r in readings.items()}


def start_service(path, scratch, *options):
    """The reference service with a fresh account: (process, base URL, the account's device token)."""
    out = open(os.path.join(scratch, "service.out"), "w+")
    service = subprocess.Popen([path, "--port", "0", "--create-account", "bench@example.test", "bench-pass", *options],
                               stdout=out, stderr=subprocess.STDOUT)

    def service_lines():
        out.seek(0)
        lines = out.read().splitlines()
        return lines if len(lines) >= 2 else None
    lines = wait_for("the reference service", service_lines)
    return service, lines[0].strip(), lines[1].split()[4]


def measure(args):
    scratch = os.environ["QUILLANE_TEST_SCRATCH"]
    results = {"machine": machine(), "load_before": loadavg()}
    service, url, token = start_service(args.service, scratch)
    clipboard = Clipboard()
    running = []
    try:
        peers = Peers(args, scratch, url, token)
        images = make_images(scratch, args.images)

        # Start to tray: a warm-up start of each (first-run files, page cache), then interleaved rounds.
        for make in (peers.ours, peers.peer):
            first = make()
            first.wait_tray()
            time.sleep(2)
            first.stop()
        starts = {"quillane": [], "copyq": []}
        for _ in range(args.rounds):
            for make in (peers.ours, peers.peer):
                run = make()
                starts[run.name].append(run.wait_tray())
                run.stop()
        results["start"] = starts
        print("start rounds done", file=sys.stderr)

        # Both programs on one clipboard, every window hidden.
        def start_both(ours):
            # One after the other, so that each one's new tray window is its own.
            running.append(ours)
            ours.wait_tray()
            peer = peers.peer()
            running.append(peer)
            peer.wait_tray()
            time.sleep(args.settle)
            return ours, peer, {"quillane": ours.process.pid, "copyq": peer.process.pid}

        ours, peer, both = start_both(peers.ours())
        pss_reading(results, "pss_start_hidden", both)

        def idle(label):
            slices = {n: [] for n in both}
            part = args.window / 3
            for _ in range(3):
                before = {n: thread_cpu_ns(p) for n, p in both.items()}
                start = time.monotonic()
                time.sleep(part)
                elapsed = time.monotonic() - start
                for n, p in both.items():
                    slices[n].append(idle_cpu_seconds(before[n], thread_cpu_ns(p)) / elapsed * 100)
            results[label] = slices

        clipboard.set(write_text(scratch, "idle.txt", "an idle text on the clipboard"), "UTF8_STRING")
        time.sleep(args.settle)
        idle("idle_text_cpu_pct")
        print("idle text done", file=sys.stderr)
        clipboard.set(images[0], "image/png")
        time.sleep(args.absorb)
        idle("idle_image_cpu_pct")
        pss_reading(results, "pss_hidden_image", both)
        print("idle image done", file=sys.stderr)

        # Each new 4K image: CPU over a fixed window, less the idle-with-image rate over the same time.
        idle_rate = {n: statistics.median(v) / 100 for n, v in results["idle_image_cpu_pct"].items()}
        per_image = {n: [] for n in both}
        for path in images[1:]:
            before = {n: cpu_seconds(p) for n, p in both.items()}
            clipboard.set(path, "image/png")
            time.sleep(args.absorb)
            for n, p in both.items():
                per_image[n].append((cpu_seconds(p) - before[n] - idle_rate[n] * args.absorb) * 1000)
        results["image_cpu_ms"] = per_image
        print("images done", file=sys.stderr)

        # Twenty text changes a minute: one every three seconds, CPU per 20 s slice as a share of a core.
        texts = {n: [] for n in both}
        serial = 0
        for _ in range(3):
            before = {n: cpu_seconds(p) for n, p in both.items()}
            start = time.monotonic()
            for k in range(7):
                serial += 1
                clipboard.set(write_text(scratch, f"text-{serial}.txt", f"copied text number {serial}\n" * 3),
                              "UTF8_STRING")
                time.sleep(max(0.0, start + 20 / 7 * (k + 1) - time.monotonic()))
            elapsed = time.monotonic() - start
            for n, p in both.items():
                texts[n].append((cpu_seconds(p) - before[n]) / elapsed * 100)
        results["texts_cpu_pct"] = texts
        time.sleep(args.settle)
        pss_reading(results, "pss_hidden_after", both)
        for run in (ours, peer):
            run.stop()
        running.clear()
        print("texts done", file=sys.stderr)

        # The windows: the test build with a short discard delay, beside CopyQ. The first show after
        # start, shown and idle, a hide, the hidden page's discard and the show after it.
        ours, peer, both = start_both(peers.ours(
            program=args.test_program, env={"QUILLANE_TEST_DISCARD_DELAY_MS": str(int(args.discard * 1000))}))
        pss_reading(results, "pss_start_hidden_test", both)
        reader = WindowReader()

        def show_both(label):
            times, windows = {}, {}
            for run in (ours, peer):
                started = time.monotonic()
                if run is ours:
                    subprocess.run(["xdotool", "mousemove", "--window", str(ours.icon), "5", "5", "click", "1"],
                                   check=True)
                else:
                    peers.copyq("show")
                windows[run.name] = wait_for(f"{run.name}'s window drawn", lambda: reader.shown(run.process.pid),
                                             step=0.01)
                times[run.name] = time.monotonic() - started
            results[label] = times
            return windows

        def hide_both(windows):
            close_request(windows["quillane"])
            peers.copyq("hide")
            for name, window in windows.items():
                wait_for(f"{name}'s window to hide", lambda: not reader.viewable(window))

        discards = ours.output().count("discarding the hidden page")
        windows = show_both("show_first")
        time.sleep(args.settle)
        pss_reading(results, "pss_shown", both)
        idle("shown_idle_cpu_pct")
        print("shown done", file=sys.stderr)
        hide_both(windows)
        time.sleep(args.settle)
        pss_reading(results, "pss_after_hide", both)
        wait_for("the hidden page's discard", lambda: ours.output().count("discarding the hidden page") > discards,
                 deadline=args.discard + 120, step=0.5)
        time.sleep(args.settle)
        pss_reading(results, "pss_discard", both)
        windows = show_both("show_after_discard")
        time.sleep(args.settle)
        hide_both(windows)
        print("discard done", file=sys.stderr)
    except Exception as error:  # the figures taken so far are still worth a table
        results["error"] = repr(error)
    finally:
        for run in running:
            run.stop()
        clipboard.stop()
        service.terminate()
        service.wait()
        results["load_after"] = loadavg()
    return results


def table(results, args):
    def pair(values, fmt, goal=None, limit=None):
        """Cells for ours, CopyQ, the ratio of medians and the goal: a ratio
        to CopyQ (goal) or an absolute bound on ours (limit)."""
        if values is None:
            return ["not measured (run failed)", "—", "—", "—"]
        ours, peer = values["quillane"], values["copyq"]
        if isinstance(ours, list):
            (omin, omed), (pmin, pmed) = summary(ours), summary(peer)
            cells = [f"{fmt.format(omin)} / {fmt.format(omed)}", f"{fmt.format(pmin)} / {fmt.format(pmed)}"]
        else:
            omed, pmed = ours, peer
            cells = [fmt.format(ours), fmt.format(peer)]
        ratio = omed / pmed if pmed else float("inf")
        shown = f"{ratio:.2f}" if ratio != float("inf") else "— (CopyQ 0)"
        if goal is not None:
            verdict = f"≤ {goal:g} × — " + ("met" if ratio <= goal else "NOT met")
        elif limit is not None:
            verdict = f"≤ {fmt.format(limit)} — " + ("met" if omed <= limit else "NOT met")
        else:
            verdict = "—"
        return cells + [shown, verdict]

    part = f"3 × {args.window / 3:g} s"
    rows = [
        (f"Start until the tray icon is embedded (s, min / median of {args.rounds})",
         pair(results.get("start"), "{:.2f}", 1.2)),
        (f"Idle CPU hidden, a text on the clipboard (% of a core, min / median of {part})",
         pair(results.get("idle_text_cpu_pct"), "{:.3f}", limit=0.03)),
        (f"Idle CPU hidden, a 4K image on the clipboard (% of a core, min / median of {part})",
         pair(results.get("idle_image_cpu_pct"), "{:.3f}", limit=0.03)),
        (f"CPU per new 4K image, idle rate subtracted (ms, min / median of {args.images})",
         pair(results.get("image_cpu_ms"), "{:.0f}", 0.2)),
        ("CPU with 20 text changes a minute (% of a core, min / median of 3 × 20 s)",
         pair(results.get("texts_cpu_pct"), "{:.2f}", 0.3)),
        ("PSS hidden after an autostart (MiB)", pair(results.get("pss_start_hidden"), "{:.0f}", 1.5)),
        ("PSS hidden, a 4K image on the clipboard (MiB)", pair(results.get("pss_hidden_image"), "{:.0f}")),
        ("PSS hidden, after the images and texts (MiB)", pair(results.get("pss_hidden_after"), "{:.0f}")),
        ("PSS hidden after an autostart, test build (MiB)", pair(results.get("pss_start_hidden_test"), "{:.0f}", 1.5)),
        ("First show after the start, until drawn (s)", pair(results.get("show_first"), "{:.3f}", limit=0.6)),
        ("PSS with the main window shown (MiB)", pair(results.get("pss_shown"), "{:.0f}")),
        (f"CPU with the main window shown and idle (% of a core, min / median of {part})",
         pair(results.get("shown_idle_cpu_pct"), "{:.3f}", limit=0.5)),
        ("PSS after a show and a hide (MiB)", pair(results.get("pss_after_hide"), "{:.0f}")),
        (f"PSS after the hidden page's discard ({args.discard:g} s after the hide) (MiB)",
         pair(results.get("pss_discard"), "{:.0f}", 2)),
        ("Show after the discard, until drawn (s)", pair(results.get("show_after_discard"), "{:.3f}", limit=0.6)),
        ("Copy on A → clipboard on B (mean, p99 of 200)", ["bench/two_devices_latency.py", "—", "—", "mean ≤ 405 ms, p99 ≤ 810 ms"]),
    ]
    lines = [f"Machine: {results['machine']}; load average before {results['load_before']}, "
             f"after {results['load_after']}.", "",
             "| Figure | Quillane | CopyQ | Ratio (median) | Goal |", "|---|---|---|---|---|"]
    lines += [f"| {name} | " + " | ".join(cells) + " |" for name, cells in rows]

    def processes(readings):
        return ", ".join(f"{label} {mib:.1f}" for label, mib in sorted(readings, key=lambda r: -r[1]))
    detail = results.get("pss_detail", {})
    if detail:
        lines += ["", "PSS of each process (MiB):", "", "| Reading | Quillane | CopyQ |", "|---|---|---|"]
        lines += [f"| {label} | {processes(r['quillane'])} | {processes(r['copyq'])} |" for label, r in detail.items()]
    if "error" in results:
        lines += ["", "The run stopped early: " + results["error"]]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("test_program")
    parser.add_argument("service")
    parser.add_argument("--rounds", type=int, default=20, help="start rounds of each program")
    parser.add_argument("--window", type=float, default=60,
                        help="seconds of each idle measurement (hidden with a text, with an image, shown)")
    parser.add_argument("--discard", type=float, default=20,
                        help="seconds of the test build's discard delay (a hidden main page)")
    parser.add_argument("--images", type=int, default=5, help="new 4K images absorbed")
    parser.add_argument("--absorb", type=float, default=10, help="seconds measured after each new image")
    parser.add_argument("--settle", type=float, default=5, help="seconds before a reading")
    args = parser.parse_args()
    desktop_support.on_private_desktop(__file__, ("copyq", "xclip", "xdotool", "xwininfo", "convert", "trayer"))
    print(table(measure(args), args))


if __name__ == "__main__":
    main()
