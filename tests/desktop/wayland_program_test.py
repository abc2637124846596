#!/usr/bin/python3
"""The program on a Wayland session (run under with_desktop.sh --tray): A
runs hidden (--autostart) under a headless sway while a native Wayland
window (foot) has the focus, with no Qt platform chosen by the user; B runs
on the X display with_desktop.sh made. Both are paired to one account of the
reference service. A picks Xwayland and the compositor's data-control
clipboard; a text or an image copied with wl-copy reaches B's clipboard, and
B's copies come back out of wl-paste; an X11 client on sway's Xwayland, when
it has the focus, copies and pastes through the compositor's bridge.

    wayland_program_test.py PROGRAM DEV_SERVICE

Every wait is for a condition with a deadline.
"""
import json
import os
import subprocess
import sys
import unittest

from two_devices_support import clipboard, set_clipboard, wait_for
import two_devices_support
from wayland_support import HeadlessSway

PROGRAM, DEV_SERVICE = sys.argv[1:3]


def rgba(png):
    """The raw RGBA pixels of a PNG file (ImageMagick), to compare images."""
    return subprocess.run(["convert", "png:-", "rgba:-"], input=png, capture_output=True, check=True).stdout


def picture(colour):
    return subprocess.run(["convert", "-size", "7x5", f"xc:{colour}", "png:-"], capture_output=True,
                          check=True).stdout


class OnSway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sway = HeadlessSway().__enter__()
        cls.wayland = dict(os.environ, **cls.sway.wayland_env())
        cls.focused = subprocess.Popen(["foot", "--", "sleep", "600"], env=cls.wayland,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("foot to have the focus", lambda: cls.focused_app() == "foot")
        cls.service_context = two_devices_support.second_display_and_service(DEV_SERVICE)
        display_b, cls.service = cls.service_context.__enter__()
        devices = cls.service.account("wayland@example.test")
        cls.observer = devices["observer"]
        # The user has chosen no Qt platform (an empty variable is none).
        cls.a = two_devices_support.Program(PROGRAM, cls.service, "A", cls.sway.display, devices["A"],
                                            extra_env=dict(cls.sway.wayland_env(), QT_QPA_PLATFORM=""))
        cls.b = two_devices_support.Program(PROGRAM, cls.service, "B", display_b, devices["B"])
        cls.a.wait_connected()
        cls.b.wait_connected()

    @classmethod
    def tearDownClass(cls):
        cls.service_context.__exit__(None, None, None)
        cls.focused.terminate()
        cls.focused.wait()
        cls.sway.__exit__(None, None, None)

    @classmethod
    def focused_app(cls):
        return cls.focused_node().get("app_id")

    @classmethod
    def focused_class(cls):
        return (cls.focused_node().get("window_properties") or {}).get("class")

    @classmethod
    def focused_node(cls):
        sockets = [n for n in os.listdir(cls.sway.runtime) if n.startswith("sway-ipc.")]
        if not sockets:
            return {}
        done = subprocess.run(["swaymsg", "-s", os.path.join(cls.sway.runtime, sockets[0]), "-t", "get_tree"],
                              capture_output=True, text=True)
        if done.returncode != 0:
            return {}

        def focused(node):
            if node.get("focused"):
                return node
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                found = focused(child)
                if found:
                    return found
            return None
        return focused(json.loads(done.stdout)) or {}

    def wl_copy(self, data, mime=None):
        subprocess.run(["wl-copy", *(["--type", mime] if mime else [])], input=data, env=self.wayland, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wl_paste(self, mime=None):
        done = subprocess.run(["wl-paste", "--no-newline", *(["--type", mime] if mime else [])], env=self.wayland,
                              capture_output=True, timeout=10)
        return done.stdout if done.returncode == 0 else None

    def assert_arrives(self, what, condition, focused="foot"):
        try:
            wait_for(what, condition)
        except AssertionError:
            raise AssertionError(f"{what}: A's output:\n{self.a.output()}\nB's output:\n{self.b.output()}")
        self.assertEqual(self.focused_app(), focused)

    def test_a_runs_through_xwayland_on_the_data_control_clipboard(self):
        output = self.a.output()
        self.assertIn("Wayland session: running through Xwayland (Qt platform xcb)", output)
        self.assertIn("clipboard through the compositor's zwlr_data_control_manager_v1", output)
        self.assertNotIn("clipboard through the compositor", self.b.output())

    def test_texts_both_ways(self):
        self.wl_copy("copied on Wayland ✓".encode())
        self.assert_arrives("the text on B", lambda: clipboard(self.b.display) == "copied on Wayland ✓".encode())
        set_clipboard(self.b.display, "copied on B ✓".encode())
        self.assert_arrives("the text out of wl-paste", lambda: self.wl_paste() == "copied on B ✓".encode())
        # Each text went to the service once: A did not push back what B sent.
        texts = [item.get("text_content") for item in self.service.history(self.observer)]
        self.assertEqual(texts.count("copied on B ✓"), 1)
        self.assertEqual(texts.count("copied on Wayland ✓"), 1)

    def test_x11_clients_on_xwayland_copy_and_paste_through_the_compositor(self):
        # Sway passes selections between X11 and Wayland clients while an X11
        # window has the focus, as it has when the user copies or pastes there.
        x11 = dict(self.wayland, DISPLAY=self.sway.display)
        window = subprocess.Popen(["xmessage", "an X11 client"], env=x11)
        self.addCleanup(window.wait)
        self.addCleanup(window.terminate)
        wait_for("the X11 window to have the focus", lambda: self.focused_app() is None and
                 self.focused_class() == "Xmessage")
        set_clipboard(self.sway.display, "copied by an X11 client".encode())
        self.assert_arrives("the X11 copy on B", lambda: clipboard(self.b.display) == "copied by an X11 client".encode(),
                            focused=None)
        set_clipboard(self.b.display, "for the X11 clients".encode())
        self.assert_arrives("the text on Xwayland", lambda: clipboard(self.sway.display) == "for the X11 clients".encode(),
                            focused=None)

    def test_images_both_ways(self):
        red, blue = picture("red"), picture("blue")
        self.wl_copy(red, "image/png")
        self.assert_arrives("the image on B", lambda: (clipboard(self.b.display, "image/png") or b"") and
                            rgba(clipboard(self.b.display, "image/png")) == rgba(red))
        set_clipboard(self.b.display, blue, "image/png")
        self.assert_arrives("the image out of wl-paste", lambda: (self.wl_paste("image/png") or b"") and
                            rgba(self.wl_paste("image/png")) == rgba(blue))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
