#!/usr/bin/python3
"""The program's hotkeys on a private desktop (run under with_desktop.sh --tray):
on a session that calls itself Wayland, through a desktop portal of the
test's own when one offers GlobalShortcuts (its Activated opens the windows
as a key press would, a refusal is one debug line per combination), else
through X11 grabs, also under a headless sway with an X11 window focused
(keys typed through sway's virtual keyboard reach the program's grab on
Xwayland); and a second start with --popup or --history, which is what a key
bound in the desktop's own settings runs.

    hotkeys_test.py PROGRAM SHORTCUTS_PORTAL

Every wait is for a condition with a deadline.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock

import dbus

from desktop_support import end_process, search, tray_icon, wait_for, window_info
from wayland_support import HeadlessSway

PROGRAM, SHORTCUTS_PORTAL = sys.argv[1:3]
DEADLINE = 30.0
# The program runs through Xwayland on a Wayland session; here Xvfb stands in
# for Xwayland, and no compositor listens on the named socket.
WAYLAND = {"WAYLAND_DISPLAY": "wayland-test-absent", "XDG_SESSION_TYPE": "wayland"}
POPUP, HISTORY, MANUAL = "hotkey-1003e", "hotkey-22000028", "hotkey-10025"


def visible_titled(title):
    return [w for w in search("--onlyvisible", "--name", f"^{re.escape(title)}$") if window_info(w)["viewable"]]


def window_of(title, pid):
    def shown():
        mine = set(search("--pid", str(pid)))
        return ([w for w in visible_titled(title) if w in mine] or [None])[0]
    return wait_for(f"the window {title}", shown)


class Program:
    def __init__(self, case, args=("--autostart",), config=None, env=None, tray=True):
        self.folder = tempfile.mkdtemp(prefix="hotkeys-", dir=os.environ["QUILLANE_TEST_SCRATCH"])
        config_home = os.path.join(self.folder, "config")
        os.makedirs(os.path.join(config_home, "net.quillane.app"))
        with open(os.path.join(config_home, "net.quillane.app", "config.json"), "w", encoding="utf-8") as f:
            json.dump(dict({"autostart_initialized": True}, **(config or {})), f)
        self.env = dict(os.environ, XDG_CONFIG_HOME=config_home, QUILLANE_LOG="vastrel_lib=debug,vastrel_lib::hotkey=debug",
                        QUILLANE_LOG_STYLE="never", SERVER_URL="http://127.0.0.1:9", **(env or {}))
        self.log_path = os.path.join(self.folder, "stderr.log")
        self.log = open(self.log_path, "w", encoding="utf-8")
        self.process = subprocess.Popen([PROGRAM, *args], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        case.addCleanup(self.stop)
        if tray:
            tray_icon(self.process.pid)

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def second_start(self, *args):
        done = subprocess.run([PROGRAM, *args], env=self.env, capture_output=True, text=True, timeout=DEADLINE)
        if done.returncode != 0:
            raise AssertionError(f"the second start ended with {done.returncode}: {done.stderr}")

    def stop(self):
        end_process(self.process, 10)
        self.log.close()


class ShortcutsPortal:
    def __init__(self, case, *options):
        self.record = os.path.join(os.environ["QUILLANE_TEST_SCRATCH"], f"portal-{id(case)}.jsonl")
        self.process = subprocess.Popen([sys.executable, SHORTCUTS_PORTAL, self.record, *options],
                                        stdout=subprocess.PIPE, text=True)
        case.addCleanup(self.stop)
        if self.process.stdout.readline().strip() != "ready":
            raise AssertionError("the portal did not start")
        self.control = dbus.Interface(dbus.SessionBus().get_object("org.freedesktop.portal.Desktop",
                                                                   "/org/freedesktop/portal/desktop"),
                                      "net.quillane.test.ShortcutsPortal")

    def calls(self, name=None):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            calls = [json.loads(line) for line in f if line.strip()]
        return [c for c in calls if name is None or c["call"] == name]

    def activate(self, shortcut_id):
        if not self.control.Activate(shortcut_id):
            raise AssertionError(f"no open session bound {shortcut_id}: {self.calls()}")

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()


class ThroughThePortal(unittest.TestCase):
    def test_bound_at_start_and_activated_opens_the_windows(self):
        portal = ShortcutsPortal(self)
        program = Program(self, env=WAYLAND)
        binds = wait_for("the shortcuts bound", lambda: portal.calls("BindShortcuts"))
        self.assertIn("global shortcuts through the desktop portal", program.output())
        # One session, asked once at start, for the two hotkeys outside manual mode.
        self.assertEqual(len(portal.calls("CreateSession")), 1)
        self.assertEqual(len(binds), 1)
        self.assertEqual([(s["id"], s["preferred_trigger"]) for s in binds[0]["shortcuts"]],
                         [(POPUP, "ALT+space"), (HISTORY, "SHIFT+LOGO+v")])
        self.assertTrue(all(s["description"] for s in binds[0]["shortcuts"]))
        self.assertEqual(visible_titled("Quillane"), [], "--autostart keeps the main window hidden")

        portal.activate(POPUP)
        popup = window_of("Quillane", program.process.pid)
        info = window_info(popup)
        self.assertEqual((info["width"], info["height"]), (560, 340))
        portal.activate(HISTORY)
        history = window_of("Clipboard History", program.process.pid)
        self.assertEqual((window_info(history)["width"], window_info(history)["height"]), (380, 460))
        # Activated again shows the same popup rather than a second one.
        portal.activate(POPUP)
        portal.activate(HISTORY)
        wait_for("both windows", lambda: visible_titled("Quillane") and visible_titled("Clipboard History"))
        self.assertEqual(len(visible_titled("Quillane")), 1)
        self.assertEqual(len(visible_titled("Clipboard History")), 1)
        # The portal's answer listed both with their triggers: nothing is reported unbound.
        self.assertNotIn("not registered", program.output())

    def test_manual_mode_binds_the_third_and_its_activation_pushes(self):
        portal = ShortcutsPortal(self)
        program = Program(self, config={"manual_sync": True}, env=WAYLAND)
        binds = wait_for("the shortcuts bound", lambda: portal.calls("BindShortcuts"))
        self.assertEqual([s["id"] for s in binds[0]["shortcuts"]], [POPUP, HISTORY, MANUAL])
        self.assertEqual(binds[0]["shortcuts"][2]["preferred_trigger"], "ALT+s")
        portal.activate(MANUAL)
        wait_for("the manual push", lambda: "manual sync: not connected" in program.output())

    def test_a_refused_binding_is_one_debug_line_per_combination(self):
        portal = ShortcutsPortal(self, "--refuse")
        program = Program(self, env=WAYLAND)
        wait_for("the refusal logged", lambda: "Shift+Super+V not registered" in program.output())
        lines = [l for l in program.output().splitlines() if "not registered" in l]
        self.assertEqual(len(lines), 2, lines)
        self.assertIn("global shortcut Alt+Space not registered: the user declined it", lines[0])
        self.assertIn("[debug]", lines[0])
        self.assertIn("global shortcut Shift+Super+V not registered: the user declined it", lines[1])


class WithoutThePortal(unittest.TestCase):
    def test_a_wayland_session_without_the_portal_keeps_the_x11_grabs(self):
        program = Program(self, env=WAYLAND)
        self.assertIn("global shortcuts through X11 key grabs", program.output())
        subprocess.run(["xdotool", "key", "alt+space"], check=True)
        window_of("Quillane", program.process.pid)

    def test_a_combination_another_client_holds_is_one_debug_line(self):
        # The first program holds the grabs; a second one, of another
        # identity (its own single-instance socket), cannot have them.
        first = Program(self)
        runtime = tempfile.mkdtemp(dir=os.environ["QUILLANE_TEST_SCRATCH"])
        os.chmod(runtime, 0o700)
        second = Program(self, env={"XDG_RUNTIME_DIR": runtime})
        wait_for("the refused grab logged", lambda: "Shift+Super+V not registered" in second.output())
        line = [l for l in second.output().splitlines() if "Alt+Space not registered" in l]
        self.assertEqual(len(line), 1, second.output())
        self.assertIn("is already grabbed by another program", line[0])
        self.assertNotIn("not registered", first.output())


class UnderSway(unittest.TestCase):
    def test_a_key_typed_through_the_virtual_keyboard_reaches_the_x11_grab(self):
        sway = self.enterContext(HeadlessSway())
        # The desktop helpers and the program talk to sway's Xwayland.
        self.enterContext(unittest.mock.patch.dict(os.environ, {"DISPLAY": sway.display}))
        env = dict(sway.wayland_env(), DISPLAY=sway.display)
        focused = subprocess.Popen(["xmessage", "an X11 window with the focus"], env=dict(os.environ, **env))
        self.addCleanup(end_process, focused, 10)
        wait_for("the X11 window", lambda: search("--onlyvisible", "--name", "^xmessage$"))
        # Xwayland's keyboard map is that of the last keyboard that typed, and
        # a headless sway has none until wtype's virtual one: it types once
        # before the program reads the map for its grabs (into xmessage,
        # which ignores it), with the same keys and so the same map as below.
        alt_space = ["wtype", "-M", "alt", "-k", "space", "-m", "alt"]
        subprocess.run(alt_space, env=dict(os.environ, **env), check=True)
        program = Program(self, env=env, tray=False)
        wait_for("the hotkey service chosen", lambda: "global shortcuts through X11 key grabs" in program.output())
        # The grabs are made in setup, a moment after that line: the key is
        # typed again each second until the popup opens.
        typed = [0.0]

        def popup_after_typing():
            if time.monotonic() - typed[0] > 1.0:
                subprocess.run(alt_space, env=dict(os.environ, **env), check=True)
                typed[0] = time.monotonic()
            return ([w for w in visible_titled("Quillane") if w in set(search("--pid", str(program.process.pid)))]
                    or [None])[0]
        try:
            popup = wait_for("the popup", popup_after_typing)
        except AssertionError:
            raise AssertionError("no popup; the program's output:\n" + program.output())
        self.assertEqual((window_info(popup)["width"], window_info(popup)["height"]), (560, 340))
        # (wtype's map holds only the keys it typed: Shift+Super+V has no key
        # there, which is one debug line.)
        self.assertNotIn("Alt+Space not registered", program.output())


class SecondStart(unittest.TestCase):
    def test_popup_and_history_arguments_open_those_windows(self):
        for env in ({}, WAYLAND):
            with self.subTest(wayland=bool(env)):
                program = Program(self, env=env)
                program.second_start("--popup")
                popup = window_of("Quillane", program.process.pid)
                self.assertEqual((window_info(popup)["width"], window_info(popup)["height"]), (560, 340))
                program.second_start("--history")
                window_of("Clipboard History", program.process.pid)
                # Only those windows: the main window stays hidden (starts
                # are handled in order, so a main window shown for the first
                # would be mapped by now).
                self.assertEqual(visible_titled("Quillane"), [popup])
                program.stop()
                wait_for("the windows to go", lambda: not visible_titled("Clipboard History"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
