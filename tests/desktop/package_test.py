#!/usr/bin/python3
"""The Debian package as the distribution ships it (scripts/package builds it
from debian/ with debhelper), checked as a Debian maintainer would: lintian,
its control fields, the documents it must carry, a hardened program, its
desktop identity and AppStream entry, and a program that never asks the
update endpoint. Runs under with_desktop.sh --tray; nothing is installed on
this machine (dpkg-deb unpacks the package into a scratch folder).

    package_test.py DEB_FOLDER PROGRAM DEV_SERVICE

PROGRAM is the development tree's program, which updates itself: the control
for the update check.
"""
import glob
import gzip
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

import two_devices_support
from desktop_support import end_process, tray_icon, wait_for

DEB_FOLDER, PROGRAM, DEV_SERVICE = sys.argv[1:4]
SCRATCH = os.path.join(os.environ["QUILLANE_TEST_SCRATCH"], "package")
VERSION = "0.7.6-1"
APP_ID = "net.quillane.app"
UPDATE_HOST = "sync.quillane.net"


def run(*args, **kwargs):
    done = subprocess.run(list(args), capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


def control_fields(deb):
    """The control fields in their order, continuation lines joined."""
    fields = {}
    for line in run("dpkg-deb", "-f", deb).splitlines():
        if line.startswith(" "):
            fields[key] += "\n" + line[1:]
        else:
            key, _, value = line.partition(": ")
            fields[key] = value
    return fields


class RecordingProxy:
    """An https proxy on the loopback host that records each CONNECT's
    target and refuses it: what the program would have asked of the world."""

    def __init__(self):
        self.targets = []
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(5)
                head = b""
                try:
                    while b"\r\n\r\n" not in head and len(head) < 8192:
                        piece = connection.recv(1024)
                        if not piece:
                            break
                        head += piece
                    request = head.split(b"\r\n", 1)[0].decode("latin-1").split()
                    if len(request) >= 2 and request[0] == "CONNECT":
                        self.targets.append(request[1])
                    connection.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                except OSError:
                    pass

    def environment(self):
        return {"https_proxy": f"http://127.0.0.1:{self.port}", "no_proxy": "127.0.0.1,localhost"}

    def stop(self):
        self.server.close()


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.architecture = run("dpkg", "--print-architecture").strip()
        cls.deb = os.path.join(DEB_FOLDER, f"quillane_{VERSION}_{cls.architecture}.deb")
        if not os.path.exists(cls.deb):
            raise AssertionError(f"no {cls.deb}: scripts/package builds it (scripts/test does before the suites); "
                                 f"{DEB_FOLDER} holds {os.listdir(DEB_FOLDER) if os.path.isdir(DEB_FOLDER) else []}")
        cls.root = os.path.join(SCRATCH, "root")
        run("rm", "-rf", cls.root)
        os.makedirs(cls.root)
        run("dpkg-deb", "-x", cls.deb, cls.root)
        cls.fields = control_fields(cls.deb)
        cls.program = os.path.join(cls.root, "usr/bin/quillane")

    def test_lintian_finds_nothing(self):
        # No error, no warning; info and pedantic tags are listed for the log.
        done = subprocess.run(["lintian", "--fail-on", "error,warning", "--no-tag-display-limit", self.deb],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotRegex(done.stdout, r"(?m)^[EW]: ")

    def test_control_fields(self):
        for key, value in {"Package": "quillane", "Version": VERSION, "Architecture": self.architecture,
                           "Maintainer": "Quillane <packages@quillane.net>", "Homepage": "https://quillane.net",
                           "Section": "utils", "Priority": "optional"}.items():
            self.assertEqual(self.fields.get(key), value, key)
        # In the order Debian's own packages have them.
        self.assertEqual(list(self.fields), ["Package", "Version", "Architecture", "Maintainer", "Installed-Size",
                                             "Depends", "Recommends", "Suggests", "Section", "Priority", "Homepage",
                                             "Description"])
        summary, _, rest = self.fields["Description"].partition("\n")
        self.assertEqual(summary, "clipboard synchronisation between devices")
        self.assertIn("updated by the package manager", rest)

    def test_dependencies(self):
        depends = dict(re.fullmatch(r"([a-z0-9.+-]+)(?: \((.+)\))?", d.strip()).groups()
                       for d in self.fields["Depends"].split(","))
        # What dpkg-shlibdeps finds, each with its lowest version ...
        for library in ("libqt6webenginecore6", "libqt6webenginewidgets6", "libqt6core6", "libqt6gui6",
                        "libqt6widgets6", "libqt6dbus6", "libc6", "libsecret-1-0", "libcurl4"):
            self.assertIn(library, depends)
            self.assertRegex(depends[library] or "", r"^>= ", library)
        # ... and the opener of the browser sign-in, without which it cannot start.
        self.assertIn("xdg-utils", depends)
        self.assertEqual(self.fields["Recommends"],
                         "default-dbus-session-bus | dbus-session-bus, gnome-keyring | libkf5wallet-bin | keepassxc")
        self.assertEqual(self.fields["Suggests"], "gnome-shell-extension-appindicator, notification-daemon")

    def test_files_and_compression(self):
        paths = [line.split()[-1] for line in run("dpkg-deb", "-c", self.deb).splitlines()]
        self.assertEqual([p for p in paths if not p.startswith("./usr/") and p != "./"], [])
        files = {p[2:] for p in paths if not p.endswith("/")}
        self.assertEqual(files, {
            "usr/bin/quillane", f"usr/share/applications/{APP_ID}.desktop",
            f"usr/share/metainfo/{APP_ID}.metainfo.xml", "usr/share/man/man1/quillane.1.gz",
            "usr/share/doc/quillane/copyright", "usr/share/doc/quillane/changelog.Debian.gz",
            "usr/share/lintian/overrides/quillane",
            *(f"usr/share/icons/hicolor/{n}x{n}/apps/quillane.png" for n in (32, 64, 128, 256))})
        self.assertIn("data.tar.xz", run("ar", "t", self.deb).split())
        # No maintainer scripts: the desktop database and the icon cache are
        # dpkg triggers' work.
        control = os.path.join(SCRATCH, "control")
        run("rm", "-rf", control)
        run("dpkg-deb", "-e", self.deb, control)
        self.assertEqual(sorted(os.listdir(control)), ["control", "md5sums"])

    def test_documents(self):
        doc = os.path.join(self.root, "usr/share/doc/quillane")
        with open(os.path.join(doc, "copyright"), encoding="utf-8") as f:
            copyright_text = f.read()
        self.assertTrue(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        for licence in ("OFL-1.1", "Expat", "ISC", "MPL-2.0", "BSL-1.0"):
            self.assertRegex(copyright_text, rf"(?m)^License: .*\b{re.escape(licence)}\b", licence)
        for notice in ("The Inter Project Authors", "Jason Miller", "Lucide Icons and Contributors",
                       "Mozilla Contributors", "Niels Lohmann"):
            self.assertIn(notice, copyright_text)
        # gzip -9n: no name and no time stamp in the header, best compression.
        for compressed in ("usr/share/doc/quillane/changelog.Debian.gz", "usr/share/man/man1/quillane.1.gz"):
            with open(os.path.join(self.root, compressed), "rb") as f:
                header = f.read(10)
            self.assertEqual(header[3] & 0x08, 0, f"{compressed} holds a file name")
            self.assertEqual(header[4:8], b"\0\0\0\0", f"{compressed} holds a time stamp")
            self.assertEqual(header[8], 2, f"{compressed} is not compressed at the best level")
        with gzip.open(os.path.join(doc, "changelog.Debian.gz"), "rt", encoding="utf-8") as f:
            self.assertTrue(f.readline().startswith(f"quillane ({VERSION}) "))
        page = run("man", "--warnings", "-l", "-Tutf8", os.path.join(self.root, "usr/share/man/man1/quillane.1.gz"),
                   env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        for text in ("--autostart", "SERVER_URL", "QUILLANE_LOG_STYLE", "config.json", "ai.vastrel.app",
                     f"autostart/{APP_ID}.desktop"):
            # Without a terminal man overstrikes bold and underlined letters.
            self.assertIn(text, re.sub(r".\x08", "", page).replace("\u2010", "-"))

    def test_program_is_hardened_and_stripped(self):
        dynamic = run("readelf", "-d", "-W", self.program)
        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b")
        self.assertIn("GNU_RELRO", run("readelf", "-l", "-W", self.program))
        symbols = run("readelf", "--dyn-syms", "-W", self.program)
        self.assertIn("__stack_chk_fail", symbols)
        self.assertRegex(symbols, r"__\w+_chk\b(?<!__stack_chk)")  # fortified calls: __memcpy_chk, ...
        sections = run("readelf", "-S", "-W", self.program)
        for section in (".debug_info", ".comment", ".note "):
            self.assertNotIn(section, sections)
        self.assertIn(".note.gnu.build-id", sections)

    def test_desktop_entry_is_the_app_id_and_metainfo_validates(self):
        entry = os.path.join(self.root, f"usr/share/applications/{APP_ID}.desktop")
        with open(entry, encoding="utf-8") as f:
            lines = f.read().splitlines()
        for line in ("Name=Quillane", "GenericName=Clipboard Sync", "Exec=quillane %u", "Icon=quillane",
                     "MimeType=x-scheme-handler/quillane;"):
            self.assertIn(line, lines)
        fields = dict(line.split("=", 1) for line in lines if "=" in line)
        self.assertNotIn(fields["Comment"], (fields["Name"], fields["GenericName"]))
        self.assertIn("clipboard", fields["Keywords"].split(";"))
        self.assertEqual(run("desktop-file-validate", entry), "")
        metainfo = os.path.join(self.root, f"usr/share/metainfo/{APP_ID}.metainfo.xml")
        run("appstreamcli", "validate", "--no-net", "--pedantic", metainfo)
        with open(metainfo, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(f"<id>{APP_ID}</id>", text)
        self.assertIn(f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>', text)

    def test_unpacked_program_shows_its_tray_icon(self):
        folder = os.path.join(SCRATCH, "run")
        os.makedirs(folder, exist_ok=True)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"), SERVER_URL="http://127.0.0.1:9",
                   QUILLANE_LOG_STYLE="never")
        with open(os.path.join(folder, "stderr.log"), "w+", encoding="utf-8") as log:
            process = subprocess.Popen([self.program, "--autostart"], env=env, stdout=log, stderr=subprocess.STDOUT)
            try:
                tray_icon(process.pid)
            except AssertionError:
                end_process(process, 10)
                log.seek(0)
                raise AssertionError(f"no tray icon; exit {process.returncode}, output:\n{log.read()}")
            end_process(process, 10)
        # The program knows itself by the name of its menu entry: its
        # autostart entry, written at the first start, bears that name and is
        # skipped by the desktop once the program is gone (TryExec).
        entries = os.listdir(os.path.join(self.root, "usr/share/applications"))
        autostart = os.path.join(folder, "config", "autostart")
        self.assertEqual(os.listdir(autostart), entries)
        written = os.path.join(autostart, entries[0])
        with open(written, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertIn("TryExec=" + self.program, lines)
        self.assertEqual(run("desktop-file-validate", written), "")

    def test_packaged_program_never_asks_the_update_endpoint(self):
        proxy = RecordingProxy()
        self.addCleanup(proxy.stop)
        service = two_devices_support.Service(DEV_SERVICE)
        self.addCleanup(service.stop)
        devices = service.account("package@example.test", names=("control", "packaged"))

        def shown_and_connected(executable, name):
            program = two_devices_support.Program(executable, service, name, os.environ["DISPLAY"], devices[name],
                                                  args=(), extra_env=proxy.environment())
            self.addCleanup(program.stop)
            program.wait_connected()
            return program

        # The development build checks for updates once its page is up: its
        # request is what the packaged program must not make.
        control = shown_and_connected(PROGRAM, "control")
        started = time.monotonic()
        try:
            wait_for("the control's update check", lambda: any(t.startswith(UPDATE_HOST) for t in proxy.targets), 60)
        except AssertionError:
            raise AssertionError(f"the proxy saw {proxy.targets}; the control's output:\n{control.output()}")
        took = time.monotonic() - started
        control.stop()
        proxy.targets.clear()

        packaged = shown_and_connected(self.program, "packaged")
        time.sleep(max(5.0, 3 * took))
        self.assertEqual([t for t in proxy.targets if t.startswith(UPDATE_HOST)], [], packaged.output())


if __name__ == "__main__":
    try:
        result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    finally:
        for running in list(two_devices_support.RUNNING):
            running.stop()
    sys.exit(0 if result.wasSuccessful() else 1)
