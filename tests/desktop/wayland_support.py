"""A headless sway for desktop tests: its own runtime folder and HOME, Xwayland
enabled, run as an unprivileged user (sway refuses root). Clients reach it by
the socket's full path and its Xwayland by the DISPLAY that sway hands its
own children; root's X11 clients are let in with xhost.

    with HeadlessSway() as sway:
        sway.wayland_env()   # WAYLAND_DISPLAY (full path), XDG_SESSION_TYPE
        sway.display         # ":N", Xwayland's
"""
import os
import shlex
import shutil
import signal
import subprocess
import tempfile

from desktop_support import wait_for

NOBODY = 65534


def log_text(log):
    """All that a compositor has written to its log file so far."""
    log.flush()
    with open(log.name, encoding="utf-8", errors="replace") as f:
        return f.read()


class HeadlessSway:
    def __init__(self, deadline=30.0):
        # Not in the test's scratch folder, which only root may enter.
        self.folder = tempfile.mkdtemp(prefix="quillane-sway-")
        self.deadline = deadline
        self.runtime = os.path.join(self.folder, "run")
        self.home = os.path.join(self.folder, "home")
        self.process = None
        self.display = None
        self.socket = None

    def __enter__(self):
        os.chmod(self.folder, 0o755)
        for folder in (self.runtime, self.home):
            os.makedirs(folder, mode=0o700)
            os.chown(folder, NOBODY, NOBODY)
        display_file = os.path.join(self.runtime, "display")
        config = os.path.join(self.folder, "config")
        with open(config, "w", encoding="utf-8") as f:
            f.write("xwayland enable\n"
                    "output HEADLESS-1 resolution 1920x1080\n"
                    # Root's X11 clients (the tests) are let in before the
                    # display is announced.
                    f"exec sh -c 'xhost +si:localuser:root >/dev/null && echo $DISPLAY > {display_file}.part"
                    f" && mv {display_file}.part {display_file}'\n")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "XDG_RUNTIME_DIR": self.runtime,
               "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"}
        self.log = open(os.path.join(self.folder, "sway.log"), "w", encoding="utf-8")
        self.process = subprocess.Popen(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "sway", "-c", config],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)

        def announced():
            if self.process.poll() is not None:
                raise AssertionError("sway ended:\n" + self.output())
            if not os.path.exists(display_file):
                return None
            with open(display_file, encoding="utf-8") as f:
                return f.read().strip()
        self.display = wait_for("sway's Xwayland", announced, deadline=self.deadline)
        sockets = [n for n in os.listdir(self.runtime) if n.startswith("wayland-") and not n.endswith(".lock")]
        self.socket = os.path.join(self.runtime, sockets[0])
        return self

    def wayland_env(self):
        return {"WAYLAND_DISPLAY": self.socket, "XDG_SESSION_TYPE": "wayland"}

    def output(self):
        return log_text(self.log)

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        return False


class _HeadlessUnderBus:
    """A compositor started as root under a session bus of its own, in a process
    group of its own, with a runtime folder of its own; it starts a one-line
    script that announces the DISPLAY and XAUTHORITY of its Xwayland and the
    address of its bus (self.bus)."""

    name = "compositor"

    def __init__(self, deadline=30.0):
        self.folder = tempfile.mkdtemp(prefix=f"quillane-{self.name}-")
        self.deadline = deadline
        self.runtime = os.path.join(self.folder, "run")
        self.home = os.path.join(self.folder, "home")
        self.socket = os.path.join(self.runtime, "wayland-q")
        self.process = None
        self.display = None
        self.xauthority = None
        self.bus = None

    def command(self, announce):
        raise NotImplementedError

    def __enter__(self):
        for folder in (self.runtime, self.home):
            os.makedirs(folder, mode=0o700)
        display_file = os.path.join(self.runtime, "display")
        # Root's X11 clients (the tests) are let in before the display is announced.
        announce = ("xhost +si:localuser:root >/dev/null 2>&1; "
                    f"printf '%s\\n%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" \"$DBUS_SESSION_BUS_ADDRESS\""
                    f" > {display_file}.part"
                    f" && mv {display_file}.part {display_file} && exec sleep 86400")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "XDG_RUNTIME_DIR": self.runtime}
        self.log = open(os.path.join(self.folder, f"{self.name}.log"), "w", encoding="utf-8")
        self.process = subprocess.Popen(["dbus-run-session", "--", *self.command(announce)], env=env,
                                        stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

        def announced():
            if self.process.poll() is not None:
                raise AssertionError(f"{self.name} ended:\n" + self.output())
            if not os.path.exists(display_file):
                return None
            with open(display_file, encoding="utf-8") as f:
                return f.read().split("\n")
        self.display, self.xauthority, self.bus = wait_for(f"{self.name}'s Xwayland", announced,
                                                           deadline=self.deadline)[:3]
        return self

    def wayland_env(self):
        env = {"WAYLAND_DISPLAY": self.socket, "XDG_SESSION_TYPE": "wayland"}
        if self.xauthority:
            env["XAUTHORITY"] = self.xauthority
        return env

    def output(self):
        return log_text(self.log)

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        return False


class HeadlessKWin(_HeadlessUnderBus):
    """KWin on a virtual output (kwin_wayland --virtual) with Xwayland. The
    installed binary carries a file capability (cap_sys_resource) that a
    container's bounding set may lack, which makes exec fail; a copy has none."""

    name = "kwin"

    def command(self, announce):
        binary = os.path.join(self.folder, "kwin_wayland")
        shutil.copy(shutil.which("kwin_wayland"), binary)
        return ["env", "QT_QPA_PLATFORM=offscreen", binary, "--virtual", "--width", "1280", "--height", "800",
                "--socket", os.path.basename(self.socket), "--xwayland", "--exit-with-session",
                f"sh -c {shlex.quote(announce)}"]


class HeadlessMutter(_HeadlessUnderBus):
    """mutter --headless with a virtual monitor, as a Wayland compositor with Xwayland."""

    name = "mutter"

    def command(self, announce):
        return ["mutter", "--headless", "--wayland", "--virtual-monitor", "1280x800", "--wayland-display",
                os.path.basename(self.socket), "--", "sh", "-c", announce]
