"""What the desktop suites in Python share."""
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
