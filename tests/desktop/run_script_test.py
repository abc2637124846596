#!/usr/bin/python3
"""scripts/run as a new user meets it (run under with_desktop.sh --tray, whose
bus and keyring stand for the user's own): started as root with no variable
of the web engine set, it opens the window paired and connected to the run's
account; started again, to the new run's account; a second run while one
runs starts nothing; --unpaired shows the sign-in view and prints the address
of the service's sign-in page, which gives a code. The user's own keyring
entry of the program is the same afterwards. And the program itself, started
as root with the sandbox on, says what to do instead of starting, while
--no-sandbox starts it.

    run_script_test.py SOURCE_DIR PROGRAM

The checkout's build tree is built already: scripts/run builds nothing then.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

from desktop_support import google_mark, search, wait_for, window_info

SOURCE, PROGRAM = sys.argv[1:3]
DEADLINE = 60.0
USERS_ENTRY = ("service", "ai.vastrel.app", "username", "credentials")
USERS_VALUE = '{"device_token":"a-token-of-the-users-own-account","sync_passphrase":null}'


def scratch_file(prefix):
    return tempfile.mkstemp(prefix=prefix, suffix=".log", dir=os.environ["QUILLANE_TEST_SCRATCH"])[1]


def the_users_environment():
    """The environment of a user who has set nothing for the web engine."""
    env = dict(os.environ, QUILLANE_LOG="info", QUILLANE_LOG_STYLE="never")
    for name in ("QTWEBENGINE_DISABLE_SANDBOX", "QTWEBENGINE_CHROMIUM_FLAGS", "SERVER_URL"):
        env.pop(name, None)
    return env


def main_window():
    windows = [w for w in search("--onlyvisible", "--name", "^Quillane$") if window_info(w)["viewable"]]
    return windows[0] if windows else None


class Run:
    """One scripts/run, in a process group of its own."""

    def __init__(self, case, *args):
        self.log_path = scratch_file("run-")
        self.log = open(self.log_path, "w", encoding="utf-8")
        self.process = subprocess.Popen([os.path.join(SOURCE, "scripts", "run"), *args], cwd=SOURCE,
                                        env=the_users_environment(), stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        case.addCleanup(self.stop)

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_output(self, what, pattern):
        def found():
            if self.process.poll() is not None and not re.search(pattern, self.output(), re.M):
                raise AssertionError(f"scripts/run ended ({self.process.returncode}) before {what}:\n" + self.output())
            return re.search(pattern, self.output(), re.M)
        return wait_for(what, found, deadline=DEADLINE)

    def service_url(self):
        return self.wait_output("the service's line", r"^run: reference service at (\S+), account").group(1)

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        wait_for("the run's window to go", lambda: main_window() is None, deadline=DEADLINE)
        self.log.close()


def users_entry():
    """The user's entry of the program, once it is the only one of the program in the user's keyring."""
    found = subprocess.run(["secret-tool", "search", "--all", "service", "ai.vastrel.app"], capture_output=True,
                           text=True).stdout
    if found.count("secret = ") != 1:
        raise AssertionError("the user's keyring holds other entries of the program now:\n" + found)
    return subprocess.run(["secret-tool", "lookup", *USERS_ENTRY], capture_output=True, text=True).stdout


@unittest.skipUnless(os.geteuid() == 0, "the root cases need root")
class AsRoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The user's own sign-in, which no run may read or change.
        subprocess.run(["secret-tool", "store", "--label", "the user's own", *USERS_ENTRY], input=USERS_VALUE,
                       text=True, check=True)

    def test_each_run_is_paired_to_its_own_account_and_leaves_the_users_keyring_alone(self):
        urls = []
        for attempt in ("first", "second"):
            run = Run(self)
            url = run.service_url()
            urls.append(url)
            run.wait_output("the sandbox's line", r"^run: running as root: the web engine's sandbox is turned off")
            run.wait_output(f"the {attempt} run to connect", r"ws: connected to " + re.escape(url))
            wait_for("the main window", main_window, deadline=DEADLINE)
            self.assertNotIn("4401", run.output())
            if attempt == "second":
                # Another run meanwhile: it says so and starts no service.
                other = subprocess.run([os.path.join(SOURCE, "scripts", "run")], cwd=SOURCE,
                                       env=the_users_environment(), capture_output=True, text=True, timeout=DEADLINE)
                self.assertNotEqual(other.returncode, 0)
                self.assertIn("already running: pid", other.stderr)
                self.assertIn(url, other.stderr)
                self.assertNotIn("reference service at", other.stdout)
            run.stop()
            self.assertEqual(users_entry(), USERS_VALUE)
        self.assertNotEqual(urls[0], urls[1])

    def test_unpaired_shows_the_sign_in_view_and_where_the_code_is(self):
        run = Run(self, "--unpaired")
        url = run.service_url()
        page = run.wait_output("the sign-in page's address", r"that page, (\S+), shows a one-time login code").group(1)
        self.assertEqual(page, url + "/api/v1/auth/google/login")
        window = wait_for("the main window", main_window, deadline=DEADLINE)
        wait_for("the sign-in view", lambda: google_mark(window), deadline=DEADLINE)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        shown = opener.open(page, timeout=DEADLINE).read().decode()
        self.assertRegex(shown, r'id="code">[A-HJ-NP-Z2-9]{8}<')
        run.stop()
        self.assertEqual(users_entry(), USERS_VALUE)

    def test_the_program_as_root_with_the_sandbox_on_says_what_to_do(self):
        env = dict(the_users_environment(), SERVER_URL="http://127.0.0.1:9",
                   XDG_CONFIG_HOME=tempfile.mkdtemp(dir=os.environ["QUILLANE_TEST_SCRATCH"]))
        # On a bus of its own, without the user's keyring: it starts unpaired.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        refused = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=DEADLINE)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("running as root", refused.stderr)
        self.assertIn("--no-sandbox", refused.stderr)
        self.assertIn("QTWEBENGINE_DISABLE_SANDBOX=1", refused.stderr)

        log_path = scratch_file("program-")
        with open(log_path, "w", encoding="utf-8") as log:
            started = subprocess.Popen(["dbus-run-session", "--", PROGRAM, "--no-sandbox"], env=env, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        try:
            window = wait_for("the main window", main_window, deadline=DEADLINE)
            # The page drawn: the web engine runs.
            wait_for("the sign-in view", lambda: google_mark(window), deadline=DEADLINE)
            self.assertIsNone(started.poll())
            with open(log_path, encoding="utf-8", errors="replace") as f:
                self.assertNotIn("Running as root without --no-sandbox", f.read())
        finally:
            os.killpg(started.pid, signal.SIGTERM)
            started.wait(timeout=20)
        wait_for("the window to go", lambda: main_window() is None, deadline=DEADLINE)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
