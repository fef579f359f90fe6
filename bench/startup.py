#!/usr/bin/python3
"""Start-up time of a program's first window, read from the X server's own events.

Usage: startup.py RUNS TITLE -- COMMAND [ARGS...]

For each run it starts COMMAND on the current display, and watches the root window for the
top-level window titled TITLE: the time it was created (the program has reached the point
of making its window) and the time it was mapped and first exposed (on screen). The program
is then asked to close. Prints one line per run and the medians, in milliseconds.
"""

import ctypes
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import xwin  # noqa: E402

x11 = xwin._x11
x11.XSelectInput.argtypes = [ctypes.c_void_p, xwin.Window, ctypes.c_long]
x11.XPending.argtypes = [ctypes.c_void_p]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(xwin.XEvent)]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

SUBSTRUCTURE_NOTIFY = 1 << 19
CREATE_NOTIFY, MAP_NOTIFY = 16, 19


class AnyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", xwin.Window), ("window", xwin.Window)]


def one_run(display, title, command):
    root = x11.XDefaultRootWindow(display.d)
    x11.XSelectInput(display.d, root, SUBSTRUCTURE_NOTIFY)
    x11.XSync(display.d, 0)
    start = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    created, mapped = {}, None
    deadline = start + 20
    event = xwin.XEvent()
    while mapped is None and time.monotonic() < deadline:
        if not x11.XPending(display.d):
            time.sleep(0.0005)
            continue
        x11.XNextEvent(display.d, ctypes.byref(event))
        now = time.monotonic()
        info = ctypes.cast(ctypes.byref(event), ctypes.POINTER(AnyEvent)).contents
        if info.type == CREATE_NOTIFY:
            created.setdefault(info.window, now)
        elif info.type == MAP_NOTIFY and display.title(info.window) == title:
            mapped = (info.window, now)
    x11.XSelectInput(display.d, root, 0)
    if mapped is None:
        proc.kill()
        raise RuntimeError("no window titled %r appeared" % title)
    window, shown = mapped
    first_window = min(created.values()) if created else shown
    display.request_close(window)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return (first_window - start) * 1000, (shown - start) * 1000


def main():
    runs, title = int(sys.argv[1]), sys.argv[2]
    command = sys.argv[sys.argv.index("--") + 1:]
    display = xwin.Display()
    created, shown = [], []
    one_run(display, title, command)  # warm the file cache
    for _ in range(runs):
        c, s = one_run(display, title, command)
        created.append(c)
        shown.append(s)
        print("run: window created after %.1f ms, on screen after %.1f ms" % (c, s))
    print("median_created_ms=%.1f" % statistics.median(created))
    print("median_shown_ms=%.1f" % statistics.median(shown))


if __name__ == "__main__":
    main()
