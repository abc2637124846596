#!/usr/bin/python3
"""The real program's updater against a local update endpoint (run under
with_desktop.sh --tray). A signed-in program whose main window shows the
shell asks the updater for an update: the test build takes the endpoint and
key from QUILLANE_TEST_UPDATER_ENDPOINT and QUILLANE_TEST_UPDATER_PUBKEY,
and the update card's "Update now" downloads the package over plain http
from the loopback host, checks it, installs it over the program file and
restarts into it. The product ignores both variables.

    updater_test.py PROGRAM TEST_PROGRAM DEV_SERVICE SCREENSHOT_DIR

The endpoint is a small server of this script on 127.0.0.1 that records the
paths asked for and offers 0.7.7, signed by a fresh minisign key as releases
are (the trusted comment names the file, version, target and architecture).
Each program is a copy in a scratch folder, so an install replaces the copy.
"""
import base64
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import two_devices_support
from two_devices_support import wait_for

PROGRAM, TEST_PROGRAM, DEV_SERVICE, SCREENSHOTS = sys.argv[1:5]
SCRATCH = os.environ["QUILLANE_TEST_SCRATCH"]
CHECK_PATH = "/updates/linux/x86_64/0.7.6"
PACKAGE_PATH = "/packages/quillane-0.7.7"
# Long enough for the page of a connected program to have loaded and asked.
ABSENCE_WINDOW = 10.0


def screenshot(name):
    os.makedirs(SCREENSHOTS, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(SCREENSHOTS, f"updater-{name}.png")], check=False)


# Points in the main window (640 x 480, at the screen's corner): the update
# chip, the first-start guide's "Got it", the update card's "Update now".
CHIP = (549, 22)
CHIP_EDGE = (520, 22)
GOT_IT = (200, 381)
UPDATE_NOW = (400, 330)


def main_window():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quillane$"], capture_output=True,
                           text=True).stdout.split()
    if not found:
        raise AssertionError("no main window")
    return int(found[0])


def click(window, point):
    subprocess.run(["xdotool", "mousemove", "--window", str(window), str(point[0]), str(point[1]), "click", "1"],
                   check=True)


def pixel(point):
    """The (r, g, b) of the screen's pixel at point (the main window sits at the screen's corner)."""
    data = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{point[0]}+{point[1]}", "-depth", "8",
                           "rgb:-"], capture_output=True).stdout
    return tuple(data[:3])


def blue(point):
    """Whether the pixel has the buttons' blue (#007aff)."""
    r, g, b = pixel(point)
    return r < 60 and 100 < g < 160 and b > 230


class UpdateEndpoint:
    """Offers 0.7.7 to 0.7.6 over plain http on the loopback host."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="updates-", dir=SCRATCH)
        public, secret = (os.path.join(self.folder, name) for name in ("key.pub", "key.sec"))
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True, capture_output=True)
        with open(public, "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()
        package = os.path.join(self.folder, "quillane-0.7.7")
        # Started by the program's restart after the install: it leaves a mark.
        self.restarted = os.path.join(self.folder, "restarted")
        with open(package, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\necho quillane 0.7.7 >'{self.restarted}'\n")
        subprocess.run(["minisign", "-S", "-s", secret, "-m", package, "-t",
                        "timestamp:1\tfile:quillane-0.7.7\tversion:0.7.7\ttarget:linux\tarch:x86_64"],
                       check=True, capture_output=True)
        with open(package, "rb") as f:
            self.package = f.read()
        with open(package + ".minisig", encoding="utf-8") as f:
            signature = f.read()
        self.paths = []
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                endpoint.paths.append(self.path)
                if self.path == CHECK_PATH:
                    body = json.dumps({"version": "0.7.7", "notes": "Fixes", "pub_date": "2026-12-01T10:00:00Z",
                                       "url": endpoint.base + PACKAGE_PATH, "signature": signature}).encode()
                    kind = "application/json"
                elif self.path == PACKAGE_PATH:
                    body, kind = endpoint.package, "application/octet-stream"
                else:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def environment(self):
        return {"QUILLANE_TEST_UPDATER_ENDPOINT": self.base + "/updates/{{target}}/{{arch}}/{{current_version}}",
                "QUILLANE_TEST_UPDATER_PUBKEY": self.pubkey}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Updater(unittest.TestCase):
    def setUp(self):
        self.endpoint = UpdateEndpoint()
        self.addCleanup(self.endpoint.stop)

    def start(self, executable, name):
        """A copy of executable, signed in, its main window shown."""
        folder = tempfile.mkdtemp(prefix=f"bin-{name}-", dir=SCRATCH)
        copy = os.path.join(folder, "quillane")
        shutil.copy2(executable, copy)
        device = SERVICE.account(f"{name}.{self._testMethodName}@example.test", names=("A",))["A"]
        program = two_devices_support.Program(copy, SERVICE, name, os.environ["DISPLAY"], device, args=(),
                                              extra_env=self.endpoint.environment())
        self.addCleanup(program.stop)
        program.wait_connected()
        return program, copy

    def test_an_update_installs_and_the_program_restarts_into_it(self):
        program, copy = self.start(TEST_PROGRAM, "install")
        try:
            wait_for("the update check at the test endpoint", lambda: CHECK_PATH in self.endpoint.paths)
        except AssertionError:
            screenshot("no-check")
            raise AssertionError(f"asked for {self.endpoint.paths}; the program's output:\n{program.output()}")
        window = main_window()
        # The first-start guide may come over the window at any moment
        # after pairing: it is closed whenever it shows. Then the chip in the
        # top bar opens the card, whose "Update now" starts the install.
        def card_open():
            if blue(GOT_IT):
                click(window, GOT_IT)
            elif blue(CHIP_EDGE):
                click(window, CHIP)
            return blue(UPDATE_NOW) and not blue(GOT_IT)
        try:
            wait_for("the update card", card_open, step=0.5)
        except AssertionError:
            screenshot("no-card")
            raise AssertionError(f"the chip's pixel is {pixel(CHIP_EDGE)}; the program's output:\n{program.output()}")
        screenshot("card")

        def install_started():
            if blue(GOT_IT):
                click(window, GOT_IT)
            elif blue(UPDATE_NOW):
                click(window, UPDATE_NOW)  # once busy the card shows no button there
            return PACKAGE_PATH in self.endpoint.paths
        wait_for("the package download", install_started, step=0.5)
        try:
            wait_for("the restart into the new program", lambda: os.path.exists(self.endpoint.restarted))
        except AssertionError:
            screenshot("no-restart")
            raise AssertionError(f"asked for {self.endpoint.paths}; the program's output:\n{program.output()}")
        self.assertIn(PACKAGE_PATH, self.endpoint.paths)
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), self.endpoint.package)
        self.assertEqual(sorted(os.listdir(os.path.dirname(copy))), ["quillane"])

    def test_the_product_ignores_the_test_settings(self):
        program, copy = self.start(PROGRAM, "product")
        time.sleep(ABSENCE_WINDOW)
        self.assertEqual(self.endpoint.paths, [], program.output())


if __name__ == "__main__":
    SERVICE = two_devices_support.Service(DEV_SERVICE)
    try:
        result = unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2, exit=False).result
    finally:
        for running in list(two_devices_support.RUNNING):
            running.stop()
        SERVICE.stop()
    sys.exit(0 if result.wasSuccessful() else 1)
