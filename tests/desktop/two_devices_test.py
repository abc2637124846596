#!/usr/bin/python3
"""Two real programs, A and B, paired to one account of the reference service
(run under with_desktop.sh --tray): a copy on A reaches B's clipboard and is
not pushed back, a 4K image arrives with equal pixels, with a shared
passphrase the service only sees sealed texts, a service that goes away
under them and comes back loses nothing copied while they were connected,
in manual mode a copy leaves only with Alt+S, B's history window picks an
earlier item, and the popup's Summarize answer from the service lands on A's
clipboard and reaches B.

    two_devices_test.py PROGRAM DEV_SERVICE SCREENSHOT_DIR [unittest names...]

A runs on the display with_desktop.sh made, B on a second one; each has its
own HOME, XDG folders, D-Bus session, keyring and device token (the set-up
is two_devices_support's, which bench/two_devices_latency.py shares).

Every wait is for a condition with a deadline; screenshots of both displays
at each step go to SCREENSHOT_DIR as two-devices-*.png.
"""
import os
import signal
import subprocess
import sys
import time
import unittest

from two_devices_support import again_until, clipboard, set_clipboard, wait_for
import two_devices_support

PROGRAM, DEV_SERVICE, SCREENSHOTS = sys.argv[1:4]
# Long enough for several clipboard polls of the receiving program: a push
# back would have shown by then.
ABSENCE_WINDOW = 4.0
SCRATCH = os.environ["QUILLANE_TEST_SCRATCH"]


def shown(display, title):
    """Whether a window of that title is visible on display."""
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                          env=dict(os.environ, DISPLAY=display), capture_output=True).returncode == 0


def pixels(display, box):
    """The (r, g, b) of each pixel of box (x, y, width, height) on display's screen."""
    x, y, width, height = box
    data = subprocess.run(["import", "-display", display, "-window", "root", "-crop",
                           f"{width}x{height}+{x}+{y}", "-depth", "8", "rgb:-"], capture_output=True).stdout
    return [tuple(data[i:i + 3]) for i in range(0, len(data) - 2, 3)]


def screenshot(step):
    os.makedirs(SCREENSHOTS, exist_ok=True)
    for name, display in (("A", DISPLAY_A), ("B", DISPLAY_B)):
        subprocess.run(["import", "-display", display, "-window", "root",
                        os.path.join(SCREENSHOTS, f"two-devices-{step}-{name}.png")], check=False)


def start_program(case, name, display, device, passphrase=None, config=None):
    """The program as device name on display, stopped when case ends."""
    program = two_devices_support.Program(PROGRAM, SERVICE, name, display, device, passphrase, config)
    case.addCleanup(program.stop)
    return program


class Pair(unittest.TestCase):
    """A and B on one account; subclasses choose the passphrase."""
    passphrase = None
    email = "plain@example.test"
    config_a = None

    def setUp(self):
        self.devices = SERVICE.account(f"{self._testMethodName}.{self.email}")
        self.a = start_program(self, "A", DISPLAY_A, self.devices["A"], self.passphrase, self.config_a)
        self.b = start_program(self, "B", DISPLAY_B, self.devices["B"], self.passphrase)
        self.a.wait_connected()
        self.b.wait_connected()
        self.settled = set()
        self.primers = 0
        self.prime()

    def directions(self):
        return ((self.a, self.b), (self.b, self.a))

    def prime(self):
        """Waits until both programs watch their clipboards, by a copy each way.

        Each connection's watcher first takes what is on the clipboard as
        already seen, so a copy made before that never leaves; a copy that
        crosses proves the sender watches and the receiver is connected. A
        copy lost to that start is made again with a fresh text. Items seen
        so far are left out of pushes() from here on.
        """
        for sender, receiver in self.directions():
            again_until(f"{sender.name}'s watcher", lambda: set_clipboard(sender.display, self.next_text("ready")),
                        lambda: clipboard(receiver.display) == self.last_text, 10,
                        lambda: f"{sender.name}'s output:\n{sender.output()}")
        # Let the receiving side's watchers see the primers as their own.
        time.sleep(ABSENCE_WINDOW)
        self.settled = {item["id"] for item in self.history()}

    def next_text(self, prefix):
        """A text not copied before in this test, as bytes (also in self.last_text)."""
        self.primers += 1
        self.last_text = f"{prefix} {self.primers}".encode()
        return self.last_text

    def history(self):
        return SERVICE.history(self.devices["observer"])

    def copy_text_and_expect_on_b(self, text):
        set_clipboard(DISPLAY_A, text.encode())
        try:
            wait_for("the text on B's clipboard", lambda: clipboard(DISPLAY_B) == text.encode())
        except AssertionError:
            raise AssertionError(f"B's clipboard is {clipboard(DISPLAY_B)!r}; A's output:\n{self.a.output()}\n"
                                 f"B's output:\n{self.b.output()}")

    def assert_only_a_pushed(self, texts):
        """After an absence window, A's pushes since the last prime() are texts
        (newest first) and B pushed nothing: nothing went back or twice."""
        # Several clipboard polls of both: an echo would have left by then.
        time.sleep(ABSENCE_WINDOW)
        pushes = self.pushes()
        self.assertEqual([i["text_content"] for i in pushes["A"]], texts)
        self.assertEqual(pushes["B"], [])

    def pushes(self):
        """Items of the account since the last prime(), by pusher (A or B)."""
        by = {"A": [], "B": []}
        ids = {self.devices[n]["device_id"]: n for n in by}
        for item in self.history():
            if item["device_id"] in ids and item["id"] not in self.settled:
                by[ids[item["device_id"]]].append(item)
        return by


class PlainPair(Pair):
    def test_text_reaches_b_and_is_not_pushed_back(self):
        screenshot("text-before")
        text = "two devices: hello from A ✓"
        self.copy_text_and_expect_on_b(text)
        screenshot("text-on-b")
        # B now owns a clipboard it wrote itself and must not send it back.
        self.assert_only_a_pushed([text])
        self.assertEqual(clipboard(DISPLAY_A), text.encode())

    def test_4k_image_arrives_with_equal_pixels(self):
        sent = os.path.join(SCRATCH, "screenshot-4k.png")
        # A screenshot-like picture: a gradient desktop, windows, a bar and
        # a noisy photo area so that the PNG is not trivially small.
        subprocess.run(["convert", "-size", "3840x2160", "gradient:#203050-#8090b0",
                        "-fill", "#f0f0f0", "-draw", "rectangle 200,150 2000,1400",
                        "-fill", "#2a2a2a", "-draw", "rectangle 0,0 3840,48",
                        "-fill", "#d04030", "-draw", "circle 2800,1200 3100,1500",
                        "(", "-size", "900x600", "xc:", "+noise", "Random", ")",
                        "-geometry", "+2300+300", "-composite", "PNG24:" + sent], check=True)
        with open(sent, "rb") as f:
            set_clipboard(DISPLAY_A, f.read(), "image/png")
        got = os.path.join(SCRATCH, "received-4k.png")

        def received():
            data = clipboard(DISPLAY_B, "image/png")
            if not data or not data.startswith(b"\x89PNG"):
                return False
            with open(got, "wb") as f:
                f.write(data)
            return True
        try:
            wait_for("the image on B's clipboard", received)
        except AssertionError:
            raise AssertionError(f"A's output:\n{self.a.output()}\nB's output:\n{self.b.output()}")
        screenshot("image-on-b")
        size = subprocess.run(["identify", "-format", "%wx%h", got], capture_output=True, text=True, check=True)
        self.assertEqual(size.stdout, "3840x2160")
        # Absolute error count over every channel of the decoded pixels.
        diff = subprocess.run(["compare", "-metric", "AE", sent, got, "null:"], capture_output=True, text=True)
        self.assertEqual(diff.stderr.strip(), "0", diff.stderr)
        time.sleep(ABSENCE_WINDOW)
        pushes = self.pushes()
        self.assertEqual([(i["content_type"], i["preview"]) for i in pushes["A"]], [("image", "image 3840x2160")])
        self.assertEqual(pushes["B"], [])

    def test_history_window_on_b_picks_an_earlier_item(self):
        self.copy_text_and_expect_on_b("the earlier copy")
        self.copy_text_and_expect_on_b("the later copy")
        on_b = dict(os.environ, DISPLAY=DISPLAY_B)
        subprocess.run(["xdotool", "key", "shift+super+v"], env=on_b, check=True)
        wait_for("the history window on B", lambda: shown(DISPLAY_B, "Clipboard History"))
        screenshot("history-on-b")
        # "2" picks the second row, newest first, once the page has listed
        # the items; until then the key does nothing, so press it again.
        again_until("the earlier copy on B's clipboard",
                    lambda: subprocess.run(["xdotool", "key", "2"], env=on_b, check=True),
                    lambda: clipboard(DISPLAY_B) == b"the earlier copy", 3,
                    lambda: f"B's clipboard is {clipboard(DISPLAY_B)!r}; B's output:\n{self.b.output()}")
        wait_for("the history window to hide", lambda: not shown(DISPLAY_B, "Clipboard History"))
        screenshot("history-picked")

    def test_popup_summary_lands_on_both_clipboards(self):
        self.copy_text_and_expect_on_b("one two three")
        on_a = dict(os.environ, DISPLAY=DISPLAY_A)
        subprocess.run(["xdotool", "key", "alt+space"], env=on_a, check=True)
        wait_for("the popup on A", lambda: shown(DISPLAY_A, "Quillane"))
        where = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quillane$", "getwindowgeometry",
                                "--shell"], env=on_a, capture_output=True, text=True, check=True).stdout
        left, top = (int(v.split("=")[1]) for v in where.split() if v.startswith(("X=", "Y=")))

        def at(x, y, width=1, height=1):
            return left + x, top + y, width, height

        def click(box):
            subprocess.run(["xdotool", "mousemove", str(box[0]), str(box[1]), "click", "1"], env=on_a, check=True)
        # Places in the 560x340 popup: the preview strip under the title, the
        # Text tab's first action (Summarize), and with an answer shown the
        # blue "Copy & close" at the bottom left.
        preview, summarize, copy_and_close, copy_blue = at(14, 48, 530, 30), at(78, 141), at(144, 310), at(20, 300, 50, 6)
        # The clipboard's text is dark grey, unlike the muted "Clipboard is
        # empty…" of a page that has not read it yet (Summarize would then run
        # on an empty text), a page not yet drawn (white) or a window not yet
        # mapped (the black root).
        wait_for("the clipboard's text in the popup",
                 lambda: 40 < min(max(p) for p in pixels(DISPLAY_A, preview) or [(0, 0, 0)]) < 120)
        screenshot("popup-open")
        click(summarize)

        def answer_shown():
            shown_pixels = pixels(DISPLAY_A, copy_blue)
            return bool(shown_pixels) and all(b > 200 and r < 80 for r, g, b in shown_pixels)
        wait_for("the answer in the popup", answer_shown)
        screenshot("popup-answer")
        click(copy_and_close)
        summary = b"Summary (3 words): one two three"
        wait_for("the summary on A's clipboard", lambda: clipboard(DISPLAY_A) == summary)
        wait_for("the popup to hide", lambda: not shown(DISPLAY_A, "Quillane"))
        wait_for("the summary on B's clipboard", lambda: clipboard(DISPLAY_B) == summary)
        screenshot("popup-summary-on-b")
        self.assert_only_a_pushed([summary.decode(), "one two three"])

    def test_service_restart_under_them_loses_nothing(self):
        before = "copied before the restart"
        self.copy_text_and_expect_on_b(before)
        time.sleep(ABSENCE_WINDOW)
        self.assertEqual([i["text_content"] for i in self.pushes()["A"]], [before])
        SERVICE.signal_and_wait(signal.SIGUSR1, "stopped")
        for program in (self.a, self.b):
            wait_for(f"{program.name} to notice", lambda: "ws: disconnected" in program.output()
                     or "ws: connect failed" in program.output() or "reconnecting" in program.output())
        screenshot("service-stopped")
        SERVICE.signal_and_wait(signal.SIGUSR2, "started")
        self.a.wait_connected(2)
        self.b.wait_connected(2)
        self.prime()
        after = "copied after the restart"
        self.copy_text_and_expect_on_b(after)
        screenshot("after-restart")
        self.assert_only_a_pushed([after])
        texts = [i["text_content"] for i in self.history()]
        self.assertEqual((texts.count(before), texts.count(after)), (1, 1))


class ManualPair(Pair):
    """A in manual mode: a copy waits for Alt+S."""
    config_a = {"autostart_initialized": True, "manual_sync": True}

    def directions(self):
        return ((self.b, self.a),)

    def staged(self):
        return self.a.output().count("sync: manual mode — text staged, awaiting hotkey")

    def test_copy_waits_for_the_hotkey(self):
        # A's watcher may start after a copy (see prime()); such a copy is
        # not staged, so copy again until one is.
        again_until("the copy to be staged", lambda: set_clipboard(DISPLAY_A, self.next_text("sent by the hotkey")),
                    lambda: self.staged() >= 1, 10, lambda: "A's output:\n" + self.a.output())
        text = self.last_text.decode()
        time.sleep(ABSENCE_WINDOW)
        self.assertEqual(self.pushes(), {"A": [], "B": []})
        self.assertNotEqual(clipboard(DISPLAY_B), text.encode())
        screenshot("manual-staged")

        subprocess.run(["xdotool", "key", "alt+s"], env=dict(os.environ, DISPLAY=DISPLAY_A), check=True)
        wait_for("the text on B's clipboard", lambda: clipboard(DISPLAY_B) == text.encode())
        screenshot("manual-sent")
        self.assert_only_a_pushed([text])


class SealedPair(Pair):
    passphrase = "correct horse battery staple"
    email = "sealed@example.test"

    def test_service_sees_only_sealed_texts_and_b_gets_the_plain_text(self):
        text = "a secret only A and B may read"
        self.copy_text_and_expect_on_b(text)
        screenshot("sealed-text-on-b")
        time.sleep(ABSENCE_WINDOW)
        pushes = self.pushes()
        self.assertEqual(len(pushes["A"]), 1)
        sealed = pushes["A"][0]["text_content"]
        self.assertTrue(sealed.startswith("bkv1."), sealed)
        self.assertNotIn(text, sealed)
        self.assertNotIn(text, pushes["A"][0]["preview"])
        self.assertEqual(pushes["B"], [])
        # The primers of both programs went sealed too.
        everything = self.history()
        self.assertGreaterEqual(len(everything), 3)
        for item in everything:
            self.assertTrue(item["text_content"].startswith("bkv1."), item)


if __name__ == "__main__":
    DISPLAY_A = os.environ["DISPLAY"]
    with two_devices_support.second_display_and_service(DEV_SERVICE) as (DISPLAY_B, SERVICE):
        result = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[4:]], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
