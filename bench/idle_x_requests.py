#!/usr/bin/python3
"""X requests of the program while the clipboard stands: one program paired to
an account of the reference service (its watcher runs only while connected),
its X connection passed through xtrace, which logs every request; for each
state of the clipboard (a text, an image, nothing) the requests of a window
of --seconds are counted by name once the program has settled on it.

    bench/idle_x_requests.py [--seconds 20] PROGRAM SERVICE

PROGRAM is the quillane executable, SERVICE the reference service
(quillane-dev-service). Outside a private desktop the script starts itself
again under tests/desktop/with_desktop.sh --tray. Needs xtrace (Debian's
package of that name, in scripts/setup --bench). Prints a Markdown table.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
from desktop_vs_peer import loadavg, machine  # noqa: E402
import desktop_support  # noqa: E402
import two_devices_support as devices  # noqa: E402

FAKE_DISPLAY = ":77"
# "000:<:0012: 20: Request(43): GetInputFocus" in xtrace's log.
REQUEST = re.compile(r"^\d+:<:[0-9a-f]+:\s*\d+: (?:[A-Za-z-]+-)?Request\([\d,]+\): (\w+)")


def requests_in(log_path, start, end):
    """Requests by name in the log's bytes from start to end."""
    with open(log_path, "rb") as f:
        f.seek(start)
        text = f.read(end - start).decode("utf-8", "replace")
    counts = collections.Counter()
    for line in text.splitlines():
        match = REQUEST.match(line)
        if match:
            counts[match.group(1)] += 1
    return counts


def measure(args):
    rows = []
    folder = tempfile.mkdtemp(prefix="idle-x-", dir=devices.scratch())
    log_path = os.path.join(folder, "xtrace.log")
    image = os.path.join(folder, "image.png")
    subprocess.run(["convert", "-size", "640x480", "gradient:red-blue", image], check=True)
    xtrace = subprocess.Popen(["xtrace", "-n", "-k", "-d", os.environ["DISPLAY"], "-D", FAKE_DISPLAY, "-o", log_path],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    service = devices.Service(args.service)
    try:
        desktop_support.wait_for("xtrace", lambda: os.path.exists(log_path))
        device = service.account("idle@example.test", ("A",))["A"]
        program = devices.Program(args.program, service, "A", FAKE_DISPLAY, device)
        program.wait_connected()
        states = [("a text", ["-i"], b"a standing text"),
                  ("an image (640 x 480 PNG)", ["-t", "image/png", "-i", image], b""),
                  ("nothing (no owner)", None, b"")]
        owner = None
        for name, xclip, data in states:
            if owner:
                owner.terminate()
                owner.wait()
                owner = None
            if xclip is not None:
                owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", *xclip],
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                owner.stdin.write(data)
                owner.stdin.close()
            time.sleep(3)  # the watcher's next turns read the new state once
            start = os.path.getsize(log_path)
            time.sleep(args.seconds)
            counts = requests_in(log_path, start, os.path.getsize(log_path))
            rows.append((name, counts))
        if owner:
            owner.terminate()
            owner.wait()
        program.stop()
    finally:
        service.stop()
        xtrace.terminate()
        xtrace.wait()
        if os.environ.get("KEEP_XTRACE_LOG"):
            subprocess.run(["cp", log_path, os.environ["KEEP_XTRACE_LOG"]])
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("service")
    parser.add_argument("--seconds", type=float, default=20, help="length of each counted window")
    args = parser.parse_args()
    desktop_support.on_private_desktop(
        __file__, ("xtrace", "xclip", "convert", "trayer", "Xvfb", "dbus-run-session", "gnome-keyring-daemon"))
    before = loadavg()
    rows = measure(args)
    print(f"Machine: {machine()}; load average before {before}, after {loadavg()}.\n")
    print(f"| clipboard holds ({args.seconds:g} s each) | X requests a second | of which |")
    print("|---|---|---|")
    for name, counts in rows:
        total = sum(counts.values())
        which = ", ".join(f"{n} {k}" for k, n in counts.most_common(6)) or "—"
        print(f"| {name} | {total / args.seconds:.2f} | {which} |")


if __name__ == "__main__":
    main()
