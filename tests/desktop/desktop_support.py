"""What the desktop suites in Python share."""
import os
import shutil
import subprocess
import sys
import time


def wait_for(what, condition, deadline=30.0, step=0.05):
    """condition()'s first true value, polled every step seconds until deadline seconds have passed."""
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def end_process(process, deadline):
    """Terminates process if it still runs, and kills it after deadline seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def on_private_desktop(script, tools):
    """Starts script again under with_desktop.sh --tray with the same arguments
    (existing paths made absolute) unless it runs there already; there, exits
    with a message if one of tools is missing."""
    if "QUILLANE_TEST_SCRATCH" not in os.environ:
        with_desktop = os.path.join(os.path.dirname(os.path.abspath(__file__)), "with_desktop.sh")
        arguments = [os.path.abspath(a) if os.path.exists(a) else a for a in sys.argv[1:]]
        os.execv(with_desktop, [with_desktop, "--tray", "--", sys.executable, os.path.abspath(script), *arguments])
    name = os.path.splitext(os.path.basename(script))[0]
    for tool in tools:
        if not shutil.which(tool):
            sys.exit(f"{name}: {tool} is missing (scripts/setup --bench installs it)")
