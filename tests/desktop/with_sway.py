#!/usr/bin/python3
"""Runs a command inside a headless sway of its own: with_sway.py COMMAND...
The command gets the compositor's WAYLAND_DISPLAY, XDG_SESSION_TYPE and
QUILLANE_SWAY_PID (for a case that takes the compositor away); the exit code
is the command's."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wayland_support import HeadlessSway  # noqa: E402

with HeadlessSway() as sway:
    env = dict(os.environ, **sway.wayland_env(), QUILLANE_SWAY_PID=str(sway.process.pid))
    code = subprocess.run(sys.argv[1:], env=env).returncode
    if code:
        sys.stderr.write(sway.output()[-4000:])
sys.exit(code)
