"""Two real programs paired to one account of the reference service, each
with a display, HOME, XDG folders, D-Bus session and keyring of its own:
what two_devices_test.py and bench/two_devices_latency.py share.

Both run under with_desktop.sh --tray: the first program uses the display
it made, the second one a display that start_display() adds, so that each
program has an X clipboard of its own (on one display both would share one
selection and B's clipboard could not be told from A's). Each program gets
its device token in the file next to config.json that it reads when its
credential store has no entry yet. Scratch files go to $QUILLANE_TEST_SCRATCH.
"""
import contextlib
import json
import os
import signal
import subprocess
import tempfile
import time
import urllib.request

import desktop_support

DEADLINE = 60.0
KEYRING_PASSWORD = "test-keyring-password"
# Programs not yet stopped: they run in process groups of their own, which a
# stop of the caller's group (a ctest timeout) would not reach.
RUNNING = []


def scratch():
    return os.environ["QUILLANE_TEST_SCRATCH"]


def wait_for(what, condition, deadline=DEADLINE, step=0.05):
    return desktop_support.wait_for(what, condition, deadline, step)


def again_until(what, attempt, condition, each, failure, deadline=DEADLINE):
    """Makes attempt until condition holds within each seconds after one.

    For steps whose first try may be lost to a start the caller cannot see
    (a page still loading, a watcher not yet watching); failure() says what
    to show when deadline has passed.
    """
    end = time.monotonic() + deadline
    while True:
        attempt()
        try:
            return wait_for(what, condition, each)
        except AssertionError:
            if time.monotonic() > end:
                raise AssertionError(f"timed out waiting for {what}; {failure()}")


def start_display():
    """A second Xvfb on a free display number, with an XEmbed tray host."""
    read_end, write_end = os.pipe()
    log = open(os.path.join(scratch(), "xvfb-b.log"), "w", encoding="utf-8")
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,), stdout=log, stderr=log)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number:
        raise AssertionError("the second Xvfb did not start")
    display = ":" + number
    env = dict(os.environ, DISPLAY=display)
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                             "--height", "24"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the tray host on " + display, lambda: subprocess.run(
        ["xdotool", "search", "--class", "trayer"], env=env, capture_output=True).returncode == 0)
    return display, [tray, xvfb]


def set_clipboard(display, data, target=None):
    # xclip stays behind as the selection's owner until someone else takes
    # it; it must not hold our pipes. It takes the selection before its
    # parent process (the one waited for here) exits.
    subprocess.run(["xclip", "-display", display, "-selection", "clipboard", "-i",
                    *(["-t", target] if target else [])],
                   input=data, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def clipboard(display, target=None):
    done = subprocess.run(["xclip", "-display", display, "-selection", "clipboard", "-o",
                           *(["-t", target] if target else [])], capture_output=True, timeout=10)
    return done.stdout if done.returncode == 0 else None


class Service:
    """quillane-dev-service on a free port; SIGUSR1/SIGUSR2 take it away and back."""

    def __init__(self, executable):
        self.process = subprocess.Popen([executable, "--port", "0"], stdout=subprocess.PIPE, text=True)
        self.url = self.process.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            raise AssertionError("the dev service did not report its URL")

    def request(self, method, path, body=None, token=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if token:
            request.add_header("Authorization", "Bearer " + token)
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read())

    def account(self, email, names=("A", "B", "observer")):
        """A new account with a device for each name (by name): A, B and an observer by default."""
        access = self.request("POST", "/api/v1/auth/register", {"email": email, "password": "password1"})
        devices = {}
        for name in names:
            devices[name] = self.request("POST", "/api/v1/auth/device/register", {
                "device_name": f"two-devices {name}", "os": "linux", "fingerprint": f"fp-{email}-{name}"},
                token=access["access_token"])
        return devices

    def history(self, observer):
        return self.request("GET", "/api/v1/clipboard/history?limit=1000", token=observer["device_token"])["items"]

    def signal_and_wait(self, number, answer):
        self.process.send_signal(number)
        line = self.process.stdout.readline().strip()
        if line != answer:
            raise AssertionError(f"the dev service answered {line!r}, not {answer!r}")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=15)


class Program:
    """One device: the program with its own folders, session bus, keyring and token."""

    def __init__(self, executable, service, name, display, device, passphrase=None, config=None,
                 args=("--autostart",), extra_env=None):
        self.name = name
        self.display = display
        self.folder = tempfile.mkdtemp(prefix=f"device-{name}-", dir=scratch())
        folders = {key: os.path.join(self.folder, key) for key in ("home", "config", "run", "data", "cache")}
        for path in folders.values():
            os.makedirs(path, mode=0o700)
        app_folder = os.path.join(folders["config"], "net.quillane.app")
        os.makedirs(app_folder, mode=0o700)
        if config is not None:
            with open(os.path.join(app_folder, "config.json"), "w", encoding="utf-8") as f:
                json.dump(config, f)
        secrets = {"device_token": device["device_token"]}
        if passphrase:
            secrets["sync_passphrase"] = passphrase
        for file_name, value in secrets.items():
            descriptor = os.open(os.path.join(app_folder, file_name), os.O_WRONLY | os.O_CREAT, 0o600)
            with os.fdopen(descriptor, "w", encoding="utf-8") as f:
                f.write(value)
        env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        env.update(HOME=folders["home"], XDG_CONFIG_HOME=folders["config"], XDG_RUNTIME_DIR=folders["run"],
                   XDG_DATA_HOME=folders["data"], XDG_CACHE_HOME=folders["cache"], DISPLAY=display,
                   SERVER_URL=service.url, QUILLANE_LOG="info", QUILLANE_LOG_STYLE="never")
        env.update(extra_env or {})
        self.log_path = os.path.join(self.folder, "output.log")
        self.log = open(self.log_path, "w", encoding="utf-8")
        # Its own bus and unlocked keyring, as two machines would have; the
        # program runs in a process group of its own so that the stop reaches
        # the bus, the keyring and the web engine's helpers too.
        self.process = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c",
             'printf "%s" "$1" | gnome-keyring-daemon --unlock --components=secrets >/dev/null; shift; exec "$@"',
             "sh", KEYRING_PASSWORD, executable, *args],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        RUNNING.append(self)

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def connections(self):
        return self.output().count("ws: connected to ")

    def wait_connected(self, count=1):
        try:
            wait_for(f"{self.name} to connect", lambda: self.connections() >= count)
        except AssertionError:
            raise AssertionError(f"{self.name} did not connect; its output:\n{self.output()}")

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()
        if self in RUNNING:
            RUNNING.remove(self)


@contextlib.contextmanager
def second_display_and_service(dev_service):
    """(display B, Service) for the body; afterwards every program still
    running, the service and display B are stopped, also on SIGTERM."""
    def interrupted(number, frame):
        raise KeyboardInterrupt  # unittest lets it through to the cleanup below

    signal.signal(signal.SIGTERM, interrupted)
    display, display_processes = start_display()
    try:
        service = Service(dev_service)
        try:
            yield display, service
        finally:
            for program in list(RUNNING):
                program.stop()
            service.stop()
    finally:
        for process in display_processes:
            process.terminate()
            process.wait()
