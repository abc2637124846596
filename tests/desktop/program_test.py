#!/usr/bin/python3
"""The real program on a private desktop (run under with_desktop.sh --tray):
start-up with its tray icon, the main window and its close hint, the tray
menu's Quit, --autostart, the hotkey windows, a second start with a deep
link, the browser sign-in with the links before and after it (a stand-in
xdg-open plays the browser), the card of a rejected device token on a page
made after the rejection, and the fatal end of a context that cannot be
built.

    program_test.py PROGRAM TEST_PROGRAM CLOSE_REQUEST_TOOL NOTIFICATION_SERVICE SCREENSHOT_DIR DEV_SERVICE

Every wait is for a condition with a deadline; screenshots of each state go
to SCREENSHOT_DIR.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

from desktop_support import end_process, google_mark, search, tray_icon, wait_for, window_info

PROGRAM, TEST_PROGRAM, CLOSE_REQUEST, NOTIFICATION_SERVICE, SCREENSHOTS, DEV_SERVICE = sys.argv[1:7]
DEADLINE = 30.0
SCREEN = (1920, 1080)


def tool(*args, check=True):
    done = subprocess.run(list(args), capture_output=True, text=True)
    if check and done.returncode != 0:
        raise AssertionError(f"{args[0]} failed: {done.stderr}")
    return done.stdout


def screenshot(name):
    os.makedirs(SCREENSHOTS, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(SCREENSHOTS, name)], check=False)


def visible_titled(title):
    return [w for w in search("--onlyvisible", "--name", f"^{re.escape(title)}$") if window_info(w)["viewable"]]


class Program:
    """One run of the program with its own configuration folder."""

    def __init__(self, case, args=(), config=None, program=PROGRAM, env=None, secrets=None):
        self.folder = tempfile.mkdtemp(prefix="program-", dir=os.environ["QUILLANE_TEST_SCRATCH"])
        self.config_home = os.path.join(self.folder, "config")
        if config is not None or secrets:
            os.makedirs(os.path.join(self.config_home, "net.quillane.app"))
        if config is not None:
            with open(self.config_path(), "w", encoding="utf-8") as f:
                json.dump(config, f)
        # The credential store's fallback files (device_token, sync_passphrase).
        for name, value in (secrets or {}).items():
            descriptor = os.open(os.path.join(self.config_home, "net.quillane.app", name), os.O_WRONLY | os.O_CREAT, 0o600)
            with os.fdopen(descriptor, "w", encoding="utf-8") as f:
                f.write(value)
        self.env = dict(os.environ, XDG_CONFIG_HOME=self.config_home, QUILLANE_LOG="vastrel_lib=debug",
                        QUILLANE_LOG_STYLE="never", SERVER_URL="http://127.0.0.1:9")
        self.env.update(env or {})
        self.log_path = os.path.join(self.folder, "stderr.log")
        self.log = open(self.log_path, "w", encoding="utf-8")
        self.process = subprocess.Popen([program, *args], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        case.addCleanup(self.stop)

    def config_path(self):
        return os.path.join(self.config_home, "net.quillane.app", "config.json")

    def config(self):
        with open(self.config_path(), encoding="utf-8") as f:
            return json.load(f)

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def exit_code(self, deadline=DEADLINE):
        try:
            return self.process.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end; its output:\n" + self.output())

    def stop(self):
        end_process(self.process, 10)
        self.log.close()

    def tray_icon(self):
        return tray_icon(self.process.pid)

    def click_tray(self, icon, button):
        tool("xdotool", "mousemove", "--window", str(icon), "5", "5", "click", str(button))

    def choose_from_tray_menu(self, icon, item, shot=None):
        """Opens the menu with a right click and clicks item 0 ("Show Quillane") or 1 ("Quit")."""
        before = set(search("--onlyvisible", "--pid", str(self.process.pid)))

        def menu():
            for w in search("--onlyvisible", "--pid", str(self.process.pid)):
                info = window_info(w)
                if w not in before and info["viewable"] and info["height"] and info["height"] > 20:
                    return w, info
            return None
        # On a loaded machine a menu opened a moment after the program hid its
        # window was seen to close again at once (the pointer entered and left
        # it): such a click is made again; a menu that never opens fails.
        for attempt in range(3):
            self.click_tray(icon, 3)
            try:
                window, info = wait_for("the tray menu", menu, deadline=5.0)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        if shot:
            screenshot(shot)
        # Two items of one height: the upper and lower quarters lie inside them.
        tool("xdotool", "mousemove", str(info["x"] + info["width"] // 2),
             str(info["y"] + info["height"] * (1 + 2 * item) // 4), "click", "1")
        wait_for("the tray menu to close", lambda: not window_info(window)["viewable"])

    def quit_from_tray_menu(self, icon, shot=None):
        self.choose_from_tray_menu(icon, 1, shot)


class NotificationService:
    def __init__(self, case):
        self.record = os.path.join(os.environ["QUILLANE_TEST_SCRATCH"], f"notifications-{id(case)}.jsonl")
        self.process = subprocess.Popen([NOTIFICATION_SERVICE, self.record], stdout=subprocess.PIPE, text=True)
        case.addCleanup(self.stop)
        if self.process.stdout.readline().strip() != "ready":
            raise AssertionError("the notification service did not start")

    def calls(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.process.terminate()
        self.process.wait()


def main_window(program):
    def shown():
        mine = set(search("--pid", str(program.process.pid)))
        windows = [w for w in visible_titled("Quillane") if w in mine]
        return windows[0] if windows else None
    return wait_for("the main window", shown)


def is_hidden(window):
    return not window_info(window)["viewable"]


class MainWindowAndTray(unittest.TestCase):
    def test_start_close_hint_once_and_quit(self):
        notifications = NotificationService(self)
        program = Program(self)
        icon = program.tray_icon()
        main = main_window(program)
        info = window_info(main)
        self.assertEqual((info["width"], info["height"]), (640, 480))
        screenshot("program-started.png")

        tool(CLOSE_REQUEST, str(main))
        wait_for("the main window to hide", lambda: is_hidden(main))
        wait_for("the close notification", lambda: notifications.calls())
        screenshot("program-closed-to-tray.png")
        self.assertEqual(notifications.calls(), [{
            "app": "Quillane", "icon": "quillane", "summary": "Quillane is still running",
            "body": "It keeps syncing in the background. Open it anytime from the system tray / menu bar."}])
        wait_for("close_hint_shown in config.json", lambda: program.config().get("close_hint_shown") is True)
        self.assertIs(program.config()["autostart_initialized"], True)

        # A left click on the icon brings the window back; the second close
        # only hides it. "Show Quillane" brings it back again (a second click
        # on the icon this soon would be a double click, which shows nothing),
        # and as it is handled after the close, the close's notice would be
        # recorded by then.
        program.click_tray(icon, 1)
        wait_for("the main window to show", lambda: not is_hidden(main))
        tool(CLOSE_REQUEST, str(main))
        wait_for("the main window to hide again", lambda: is_hidden(main))
        program.choose_from_tray_menu(icon, 0)
        wait_for("the main window to show again", lambda: not is_hidden(main))
        self.assertEqual(len(notifications.calls()), 1)

        # Alt+S is not registered outside manual mode: nothing is pushed.
        tool("xdotool", "key", "alt+s", "alt+space")
        wait_for("the popup", lambda: visible_titled("Quillane") and len(visible_titled("Quillane")) == 2)
        self.assertNotIn("manual sync", program.output())

        program.quit_from_tray_menu(icon, shot="program-tray-menu.png")
        self.assertEqual(program.exit_code(), 0)


class StartedAtLogin(unittest.TestCase):
    def test_hidden_main_window_hotkey_windows_and_manual_push(self):
        program = Program(self, args=["--autostart"], config={"autostart_initialized": True, "manual_sync": True})
        icon = program.tray_icon()
        self.assertEqual(visible_titled("Quillane"), [], "--autostart keeps the main window hidden")
        screenshot("program-autostart.png")

        expected = {"Quillane": (560, 340), "Clipboard History": (380, 460)}
        for keys, title in (("alt+space", "Quillane"), ("shift+super+v", "Clipboard History")):
            tool("xdotool", "key", keys)
            window = wait_for(f"the window {title}", lambda: (visible_titled(title) or [None])[0])
            info = wait_for(f"{title} at its place", lambda: (lambda i: i if i["x"] else None)(window_info(window)))
            width, height = expected[title]
            self.assertEqual((info["width"], info["height"]), (width, height), title)
            self.assertEqual((info["x"], info["y"]), ((SCREEN[0] - width) // 2, (SCREEN[1] - height) // 2), title)
            props = tool("xprop", "-id", str(window))
            self.assertIn("_NET_WM_STATE_ABOVE", props, title)
            hints = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", props)
            self.assertIsNotNone(hints, title)
            self.assertEqual([int(v, 0) for v in hints.group(1).split(",")][2], 0, f"{title}: no decorations")
            screenshot("program-" + ("popup" if title == "Quillane" else "history") + ".png")
        # Manual mode: Alt+S sends the clipboard, here to a service that is
        # not there, which the push reports. Presses are handled in order, so
        # once it is reported the Alt+Space before it has been handled too:
        # it showed the same popup rather than building a second one.
        tool("xdotool", "key", "alt+space", "alt+s")
        wait_for("the manual push", lambda: "manual sync: not connected" in program.output())
        self.assertEqual(len(visible_titled("Quillane")), 1)

        program.quit_from_tray_menu(icon)
        self.assertEqual(program.exit_code(), 0)


class SecondStart(unittest.TestCase):
    def test_deep_link_reaches_the_running_instance(self):
        program = Program(self)
        icon = program.tray_icon()
        main = main_window(program)
        tool(CLOSE_REQUEST, str(main))
        wait_for("the main window to hide", lambda: is_hidden(main))

        # No sign-in was started, so the code is dropped, but the window comes forward.
        second = subprocess.run([PROGRAM, "quillane://auth?code=X"], env=program.env, capture_output=True,
                                text=True, timeout=DEADLINE)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_for("the code to be dropped",
                 lambda: "deep-link login code dropped: no browser sign-in is open" in program.output())
        wait_for("the main window to come forward", lambda: not is_hidden(main))
        screenshot("program-second-start.png")

        program.quit_from_tray_menu(icon)
        self.assertEqual(program.exit_code(), 0)


class SignIn(unittest.TestCase):
    def test_only_a_code_that_follows_the_users_browser_sign_in_is_taken(self):
        # The browser: records the URL it is given and, as the service would
        # at the end of the sign-in, opens the program's link with a code.
        bin_dir = tempfile.mkdtemp(prefix="browser-", dir=os.environ["QUILLANE_TEST_SCRATCH"])
        opened = os.path.join(bin_dir, "opened")
        with open(os.path.join(bin_dir, "xdg-open"), "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened}'\n"
                    f"exec '{PROGRAM}' 'quillane://auth?code=AFTER123#state'\n")
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        program = Program(self, env={"PATH": bin_dir + os.pathsep + os.environ["PATH"]})
        icon = program.tray_icon()
        main = main_window(program)

        # A link planted before the user asked to sign in: dropped in the core.
        planted = subprocess.run([PROGRAM, "quillane://auth?code=PLANTED1"], env=program.env, capture_output=True,
                                 text=True, timeout=DEADLINE)
        self.assertEqual(planted.returncode, 0, planted.stderr)
        wait_for("the planted code to be dropped",
                 lambda: "deep-link login code dropped: no browser sign-in is open" in program.output())

        mark = wait_for("the sign-in view", lambda: google_mark(main))
        screenshot("program-sign-in.png")
        tool("xdotool", "mousemove", str(mark[0]), str(mark[1]), "click", "1")
        wait_for("the browser sign-in", lambda: os.path.exists(opened))
        with open(opened, encoding="utf-8") as f:
            self.assertEqual(f.read(), "http://127.0.0.1:9/api/v1/auth/google/login?desktop=1\n")
        wait_for("the code of the sign-in to be kept", lambda: "deep-link login code kept" in program.output())
        out = program.output()
        self.assertIn("browser sign-in started", out)
        self.assertLess(out.index("browser sign-in started"), out.index("deep-link login code kept"))
        self.assertEqual(out.count("deep-link login code kept"), 1)
        screenshot("program-sign-in-code.png")


def accent_button(window, min_width=200):
    """The centre (x, y) on screen of the widest band of the accent blue
    (#007aff) in the window, such as a full-width button, at least min_width
    pixels wide, or None."""
    info = window_info(window)
    data = subprocess.run(["import", "-window", str(window), "-depth", "8", "rgb:-"], capture_output=True).stdout
    width = info["width"]
    if not width or len(data) < width * 3:
        return None
    rows = []
    for y in range(len(data) // (width * 3)):
        row = data[y * width * 3:(y + 1) * width * 3]
        xs = [x for x in range(width) if row[3 * x] < 40 and 100 < row[3 * x + 1] < 145 and row[3 * x + 2] > 230]
        if len(xs) >= min_width:
            rows.append((y, xs))
    if len(rows) < 10:
        return None
    y, xs = rows[len(rows) // 2]
    return info["x"] + (xs[0] + xs[-1]) // 2, info["y"] + y


def stored_credentials():
    return tool("secret-tool", "lookup", "service", "ai.vastrel.app", "username", "credentials", check=False)


class RejectedToken(unittest.TestCase):
    def test_card_shows_on_pages_made_after_the_rejection_and_not_over_the_next_pairing(self):
        service = subprocess.Popen([DEV_SERVICE, "--port", "0"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (service.terminate(), service.wait()))
        url = service.stdout.readline().strip()
        # The browser: signs in at the service's page and opens the program's
        # link with the code it shows, as a browser would at the end.
        bin_dir = tempfile.mkdtemp(prefix="browser-", dir=os.environ["QUILLANE_TEST_SCRATCH"])
        with open(os.path.join(bin_dir, "xdg-open"), "w", encoding="utf-8") as f:
            f.write(f"#!{sys.executable}\n"
                    "import os, re, sys, urllib.request\n"
                    "page = urllib.request.build_opener(urllib.request.ProxyHandler({})).open(sys.argv[1]).read()\n"
                    "code = re.search(r'id=\"code\">([^<]*)<', page.decode()).group(1)\n"
                    f"os.execv({TEST_PROGRAM!r}, [{TEST_PROGRAM!r}, 'quillane://auth?code=' + code])\n")
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.addCleanup(tool, "secret-tool", "clear", "service", "ai.vastrel.app", "username", "credentials",
                        check=False)
        # A token the service does not know: the connection closes with 4401
        # and the refresh is answered 401 while every window is hidden.
        token = "a-token-the-service-never-issued"
        program = Program(self, args=["--autostart"], config={"autostart_initialized": True}, program=TEST_PROGRAM,
                          env={"SERVER_URL": url, "QUILLANE_TEST_DISCARD_DELAY_MS": "5000",
                               "PATH": bin_dir + os.pathsep + os.environ["PATH"]},
                          secrets={"device_token": token})
        icon = program.tray_icon()
        wait_for("the rejected refresh", lambda: "ws: token refresh rejected" in program.output())
        self.assertIn(token, stored_credentials())

        program.click_tray(icon, 1)
        main = main_window(program)
        wait_for("the card's button", lambda: accent_button(main))
        screenshot("program-rejected-token-card.png")

        tool(CLOSE_REQUEST, str(main))
        wait_for("the main window to hide", lambda: is_hidden(main))
        wait_for("the hidden page's discard", lambda: "discarding the hidden page" in program.output())
        program.click_tray(icon, 1)
        wait_for("the main window to show", lambda: not is_hidden(main))
        button = wait_for("the card's button after the discard", lambda: accent_button(main))
        screenshot("program-rejected-token-card-again.png")
        # The card's button signs the device out.
        tool("xdotool", "mousemove", str(button[0]), str(button[1]), "click", "1")
        wait_for("the device token to be forgotten", lambda: token not in stored_credentials())

        # A page made after the sign-out has no card to bring back once the
        # user has signed in again.
        wait_for("the sign-in view", lambda: google_mark(main))
        tool(CLOSE_REQUEST, str(main))
        wait_for("the main window to hide again", lambda: is_hidden(main))
        wait_for("the second discard", lambda: program.output().count("discarding the hidden page") >= 2)
        program.click_tray(icon, 1)
        wait_for("the main window to show again", lambda: not is_hidden(main))
        mark = wait_for("the sign-in view after the discard", lambda: google_mark(main))
        tool("xdotool", "mousemove", str(mark[0]), str(mark[1]), "click", "1")
        wait_for("the new pairing's device token", lambda: '"device_token":"' in stored_credentials())
        # The shell greets a first pairing with its guide, whose button is
        # wider than the card's.
        wait_for("the guide over the paired shell, not the card", lambda: accent_button(main, min_width=340))
        screenshot("program-paired-after-rejection.png")
        self.assertNotIn(token, stored_credentials())
        program.quit_from_tray_menu(icon)
        self.assertEqual(program.exit_code(), 0)


class FatalStart(unittest.TestCase):
    def test_context_that_cannot_be_built_ends_with_101(self):
        program = Program(self, program=TEST_PROGRAM, env={"QUILLANE_TEST_FAIL_CONTEXT": "injected"})
        self.assertEqual(program.exit_code(), 101)
        self.assertIn("building the application context failed: injected", program.output())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
