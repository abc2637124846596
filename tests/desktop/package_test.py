#!/usr/bin/python3
"""The Debian package of a built tree (run under with_desktop.sh --tray): CPack
makes it from the tree's install rules, dpkg-deb reads its control fields and
files and unpacks it into a scratch folder, and the unpacked program starts
as far as its tray icon. Nothing is installed on this machine.

    package_test.py CPACK BUILD_DIR PROGRAM TEST_PROGRAM

PROGRAM and TEST_PROGRAM are the tree's built program and its test build: the
package holds the first, as it is (without its debugging sections).
"""
import os
import re
import subprocess
import sys
import unittest

from desktop_support import end_process, tray_icon

CPACK, BUILD_DIR, PROGRAM, TEST_PROGRAM = sys.argv[1:5]
SCRATCH = os.path.join(os.environ["QUILLANE_TEST_SCRATCH"], "package")
VERSION = "0.7.6"


def run(*args, **kwargs):
    done = subprocess.run(list(args), capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


def build_id(path):
    """The GNU build ID of an ELF file (readelf's note dump)."""
    found = re.search(r"Build ID: ([0-9a-f]+)", run("readelf", "-n", path))
    if not found:
        raise AssertionError(f"{path} has no build ID")
    return found.group(1)


def user_files():
    """What lies in this (private) desktop's HOME and XDG folders."""
    found = []
    for variable in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        for folder, _, files in os.walk(os.environ[variable]):
            found += [os.path.join(folder, f) for f in files]
    return sorted(set(found))


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.architecture = run("dpkg", "--print-architecture").strip()
        before = user_files()
        # The tree's own CPack configuration, the package written into the
        # scratch folder; nothing is built.
        run(CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
            "-B", os.path.join(SCRATCH, "out"))
        cls.user_files_written = [f for f in user_files() if f not in before]
        cls.deb = os.path.join(SCRATCH, "out", f"quillane_{VERSION}_{cls.architecture}.deb")
        cls.root = os.path.join(SCRATCH, "root")
        if os.path.exists(cls.deb):
            run("dpkg-deb", "-x", cls.deb, cls.root)

    def setUp(self):
        if not os.path.exists(self.deb):
            self.fail(f"no {self.deb}; CPack wrote {os.listdir(os.path.dirname(self.deb))}")

    def test_control_fields(self):
        fields = {}
        for line in run("dpkg-deb", "-f", self.deb).splitlines():
            if line.startswith(" "):
                fields[key] += "\n" + line[1:]
            else:
                key, _, value = line.partition(": ")
                fields[key] = value
        for key, value in {"Package": "quillane", "Version": VERSION, "Architecture": self.architecture,
                           "Maintainer": "Quillane <packages@quillane.net>", "Homepage": "https://quillane.net",
                           "Section": "utils"}.items():
            self.assertEqual(fields.get(key), value, key)
        summary, _, rest = fields["Description"].partition("\n")
        self.assertEqual(summary, "Quillane desktop client")
        self.assertIn("clipboard", rest)
        self.assertNotIn("CPack", rest)  # not CMake's template text

        # Each dependency with the lowest version dpkg-shlibdeps found for it.
        depends = dict(re.fullmatch(r"([a-z0-9.+-]+)(?: \((.+)\))?", d.strip()).groups()
                       for d in fields["Depends"].split(","))
        for library in ("libqt6webenginecore6", "libqt6webenginewidgets6", "libqt6core6", "libqt6gui6",
                        "libqt6widgets6", "libqt6dbus6", "libc6", "libsecret-1-0", "libcurl4"):
            self.assertIn(library, depends)
            self.assertRegex(depends[library] or "", r"^>= ", library)

    def test_files_all_under_usr_and_no_maintainer_scripts(self):
        paths = [line.split()[-1] for line in run("dpkg-deb", "-c", self.deb).splitlines()]
        self.assertEqual([p for p in paths if not p.startswith("./usr/") and p != "./"], [])
        files = {p[2:] for p in paths if not p.endswith("/")}
        self.assertEqual(files, {"usr/bin/quillane", "usr/share/applications/net.quillane.app.desktop",
                                 *(f"usr/share/icons/hicolor/{n}x{n}/apps/quillane.png" for n in (32, 64, 128, 256))})
        # No maintainer scripts: the desktop database and the icon cache are
        # dpkg triggers' work.
        control = os.path.join(SCRATCH, "control")
        run("dpkg-deb", "-e", self.deb, control)
        self.assertEqual(sorted(os.listdir(control)), ["control", "md5sums"])

    def test_packaging_writes_nothing_of_the_user(self):
        self.assertEqual(self.user_files_written, [])

    def test_desktop_entry(self):
        entry = os.path.join(self.root, "usr/share/applications/net.quillane.app.desktop")
        with open(entry, encoding="utf-8") as f:
            lines = f.read().splitlines()
        for line in ("Name=Quillane", "GenericName=Clipboard Sync", "Exec=quillane %u", "Icon=quillane",
                     "MimeType=x-scheme-handler/quillane;"):
            self.assertIn(line, lines)
        fields = dict(line.split("=", 1) for line in lines if "=" in line)
        self.assertNotIn(fields["Comment"], (fields["Name"], fields["GenericName"]))
        self.assertIn("clipboard", fields["Keywords"].split(";"))
        self.assertEqual(run("desktop-file-validate", entry), "")

    def test_program_is_the_trees_program_without_debugging_sections(self):
        program = os.path.join(self.root, "usr/bin/quillane")
        self.assertTrue(os.access(program, os.X_OK))
        self.assertEqual(build_id(program), build_id(PROGRAM))
        self.assertNotEqual(build_id(program), build_id(TEST_PROGRAM))
        self.assertNotIn(".debug_info", run("readelf", "-S", "-W", program))

    def test_unpacked_program_shows_its_tray_icon(self):
        folder = os.path.join(SCRATCH, "run")
        os.makedirs(folder, exist_ok=True)
        # QUILLANE_TEST_FAIL_CONTEXT ends the test build at start-up; the
        # program itself ignores it.
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"), SERVER_URL="http://127.0.0.1:9",
                   QUILLANE_TEST_FAIL_CONTEXT="injected", QUILLANE_LOG_STYLE="never")
        with open(os.path.join(folder, "stderr.log"), "w+", encoding="utf-8") as log:
            process = subprocess.Popen([os.path.join(self.root, "usr/bin/quillane")], env=env,
                                       stdout=log, stderr=subprocess.STDOUT)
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
        self.assertIn("TryExec=" + os.path.join(self.root, "usr/bin/quillane"), lines)
        self.assertEqual(run("desktop-file-validate", written), "")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
