"""What the desktop suites in Python share."""
import os
import re
import shutil
import subprocess
import sys
import time


def wait_for(what, condition, deadline=30.0, step=0.05):
    """condition()'s first true value, polled every step seconds until deadline seconds have passed."""
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def end_process(process, deadline):
    """Terminates process if it still runs, and kills it after deadline seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def search(*args):
    """The windows that xdotool search finds with args."""
    out = subprocess.run(["xdotool", "search", *args], capture_output=True, text=True).stdout
    return [int(w) for w in out.split()]


def window_info(window):
    out = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True).stdout
    info = {}
    for key, pattern in {"x": r"Absolute upper-left X:\s+(-?\d+)", "y": r"Absolute upper-left Y:\s+(-?\d+)",
                         "width": r"Width:\s+(\d+)", "height": r"Height:\s+(\d+)"}.items():
        m = re.search(pattern, out)
        info[key] = int(m.group(1)) if m else None
    info["viewable"] = "IsViewable" in out
    return info


def children(window):
    out = subprocess.run(["xwininfo", "-children", "-id", str(window)], capture_output=True, text=True).stdout
    return [int(m, 16) for m in re.findall(r"^\s+(0x[0-9a-f]+)", out, re.M)]


def tray_icon(pid, deadline=30.0):
    """The icon window of process pid, once the tray host (trayer) has embedded it."""
    def embedded():
        hosts = search("--class", "trayer")
        ours = set(search("--pid", str(pid)))
        pending = [c for h in hosts for c in children(h)]
        while pending:
            window = pending.pop()
            if window in ours and window_info(window)["viewable"]:
                return window
            pending.extend(children(window))
        return None
    return wait_for("the tray icon", embedded, deadline=deadline)


def window_pixels(window):
    """The window's (x, y, width, height) on the screen and its pixels as rows of (r, g, b)."""
    info = window_info(window)
    x, y, width, height = info["x"], info["y"], info["width"], info["height"]
    data = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "-depth", "8", "rgb:-"],
                          capture_output=True).stdout
    if len(data) < width * height * 3:
        return (x, y, width, height), []
    return (x, y, width, height), [[tuple(data[(r * width + c) * 3:(r * width + c) * 3 + 3]) for c in range(width)]
                                   for r in range(height)]


def google_mark(window):
    """Where on the screen the sign-in view shows the yellow of its "Continue
    with Google" mark, once the page has drawn it; else None."""
    (x, y, _, _), rows = window_pixels(window)
    spots = [(c, r) for r, row in enumerate(rows) for c, (red, green, blue) in enumerate(row)
             if red > 230 and 160 < green < 215 and blue < 60]
    if len(spots) < 10:
        return None
    column, row = spots[len(spots) // 2]
    return x + column, y + row


def on_private_desktop(script, tools):
    """Starts script again under with_desktop.sh --tray with the same arguments
    (existing paths made absolute) unless it runs there already; there, exits
    with a message if one of tools is missing."""
    if "QUILLANE_TEST_SCRATCH" not in os.environ:
        with_desktop = os.path.join(os.path.dirname(os.path.abspath(__file__)), "with_desktop.sh")
        arguments = [os.path.abspath(a) if os.path.exists(a) else a for a in sys.argv[1:]]
        os.execv(with_desktop, [with_desktop, "--tray", "--", sys.executable, os.path.abspath(script), *arguments])
    name = os.path.splitext(os.path.basename(script))[0]
    for tool in tools:
        if not shutil.which(tool):
            sys.exit(f"{name}: {tool} is missing (scripts/setup --bench installs it)")
