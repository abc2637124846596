#!/usr/bin/python3
"""scripts/setup against another package install that holds apt's locks: it
says that it waits, and tries again until the lock is free; other failures end
it at once. apt-get, dpkg-query and sudo are stand-ins on PATH (one package
reported missing), as this machine cannot be made to run a second install.

    setup_test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv[1]
MISSING = "minisign"
LOCKED = "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)\n" \
         "E: Unable to lock directory /var/lib/apt/lists/\n"


def stand_ins(folder, refusals, failure=""):
    """apt-get refuses for a lock `refusals` times, then fails with `failure`
    (if any) or succeeds; each call is appended to folder/calls."""
    calls = os.path.join(folder, "calls")
    scripts = {
        "dpkg-query": f'#!/bin/sh\n[ "$3" = {MISSING} ] && exit 1\nprintf "install ok installed"\n',
        "sudo": '#!/bin/sh\nexec "$@"\n',
        "apt-get": f"""#!/bin/sh
printf '%s\\n' "$*" >> '{calls}'
n=$(wc -l < '{calls}')
if [ "$n" -le {refusals} ]; then printf '%s' '{LOCKED}' >&2; exit 100; fi
if [ -n '{failure}' ]; then echo '{failure}' >&2; exit 100; fi
exit 0
""",
    }
    for name, text in scripts.items():
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o755)
    return calls


class PackageLock(unittest.TestCase):
    def run_setup(self, refusals, failure=""):
        folder = tempfile.mkdtemp(prefix="setup-")
        calls = stand_ins(folder, refusals, failure)
        env = dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"], SETUP_LOCK_PAUSE="0.1")
        done = subprocess.run([os.path.join(SOURCE, "scripts", "setup")], env=env, capture_output=True, text=True,
                              timeout=60)
        with open(calls, encoding="utf-8") as f:
            return done, f.read().splitlines()

    def test_waits_while_another_install_holds_a_lock(self):
        for refusals in (0, 1, 3):
            with self.subTest(refusals=refusals):
                done, calls = self.run_setup(refusals)
                self.assertEqual(done.returncode, 0, done.stderr)
                said = done.stdout.count("another package install is running; waiting for it to finish")
                self.assertEqual(said, 1 if refusals else 0, done.stdout)
                self.assertEqual([c.split()[-1] for c in calls], ["-qq"] * (refusals + 1) + [MISSING])
                self.assertEqual(sum("update" in c.split() for c in calls), refusals + 1)
                for call in calls:
                    self.assertIn("-o DPkg::Lock::Timeout=", call)

    def test_another_failure_ends_it_at_once(self):
        done, calls = self.run_setup(1, failure="E: Unable to locate package " + MISSING)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("Unable to locate package", done.stderr)
        self.assertEqual(len(calls), 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
