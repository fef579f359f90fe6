#!/usr/bin/python3
"""End-to-end tests of the window as a screen reader sees it.

A real assistive-technology client (pyatspi, the interface Orca uses) on a private session
bus (dbus-run-session), whose accessibility bus at-spi2-core's bus launcher starts on first
use, reads the real program's tree while it downloads, hears its failure, moves the focus
and presses "Try again" through the action interface. Without an accessibility bus the
program runs as it always has. Uses the harness of test_bootstrapper.py. Needs root.
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

HERE = pathlib.Path(__file__).resolve().parent

if os.environ.get("OSTREL_PRIVATE_SESSION_BUS") != "1":
    # The whole file runs on a session bus of its own. The accessibility bus's socket goes
    # into a runtime folder outside the home, which each program's namespace replaces.
    runtime = tempfile.mkdtemp(prefix="ostrel-a11y-run-")
    os.chmod(runtime, 0o700)
    env = dict(os.environ, OSTREL_PRIVATE_SESSION_BUS="1", XDG_RUNTIME_DIR=runtime)
    env.pop("DISPLAY", None)
    status = subprocess.call(["dbus-run-session", "--", sys.executable, str(HERE / pathlib.Path(__file__).name)]
                             + sys.argv[1:], env=env)
    subprocess.call(["rm", "-rf", runtime])
    sys.exit(status)

# pyatspi calls the older names of libatspi's functions.
warnings.filterwarnings("ignore", category=DeprecationWarning)
import pyatspi  # noqa: E402
from gi.repository import GLib  # noqa: E402

sys.path.insert(0, str(HERE))
import test_bootstrapper as tb  # noqa: E402
from test_bootstrapper import BootstrapperTest  # noqa: E402

NOT_FOUND = "The update server answered with error 404."
larger = None  # a signed installer of a few MiB, for a download that takes a while


def setUpModule():
    global larger
    tb.setUpModule()
    folder = tb.work / "larger"
    tb.run(tb.SCRIPTS / "make-sample-installer.sh", folder, tb.PRIVATE_KEY, tb.CODESIGN, "--payload-mib", 4)
    larger = folder / "archives" / "HalviumOstrel.zip"


def pump(seconds, until=lambda: False):
    """Serves the client's events for up to this long, or until the condition holds."""
    context = GLib.MainContext.default()
    deadline = time.time() + seconds
    while time.time() < deadline:
        while context.iteration(False):
            pass
        if until():
            return True
        time.sleep(0.02)
    return until()


def text_of(accessible):
    text = accessible.queryText()
    return text.getText(0, text.characterCount)


class Client:
    """Events as the screen reader receives them, with their source's role and name."""

    TYPES = ("object:text-changed", "object:property-change:accessible-name", "object:state-changed",
             "object:children-changed", "object:property-change:accessible-value", "window:activate")

    def __init__(self):
        self.events = []
        for kind in self.TYPES:
            pyatspi.Registry.registerEventListener(self.heard, kind)

    def close(self):
        for kind in self.TYPES:
            pyatspi.Registry.deregisterEventListener(self.heard, kind)

    def heard(self, event):
        try:
            role, name = event.source.getRole(), event.source.name
        except Exception:  # the program may be gone by now
            role, name = None, None
        self.events.append((event.type, role, name, event.detail1, event.any_data))

    def find(self, kind, role=None, name=None, data=None):
        return [e for e in self.events if e[0].startswith(kind) and (role is None or e[1] == role)
                and (name is None or e[2] == name) and (data is None or e[4] == data)]


def application(timeout=20):
    """The program on the accessibility bus, or None."""
    found = []

    def look():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.name == tb.TITLE:
                    found.append(app)
                    return True
            except Exception:
                pass
        return False

    pump(timeout, look)
    return found[0] if found else None


def children(accessible):
    return [accessible.getChildAtIndex(i) for i in range(accessible.childCount)]


def frame_of(app):
    frames = [c for c in children(app) if c.getRole() == pyatspi.ROLE_FRAME]
    return frames[0] if len(frames) == 1 else None


def attributes(accessible):
    return dict(a.split(":", 1) for a in accessible.getAttributes())


class AccessibilityTest(BootstrapperTest):
    def setUp(self):
        super().setUp()
        self.client = Client()
        self.addCleanup(self.client.close)

    def app_and_frame(self):
        app = application()
        self.assertIsNotNone(app, "the program is not on the accessibility bus")
        self.assertEqual(app.getRole(), pyatspi.ROLE_APPLICATION)
        frame = frame_of(app)
        self.assertIsNotNone(frame)
        self.assertEqual(frame.name, tb.TITLE)
        return app, frame


class Download(AccessibilityTest):
    def test_tree_status_and_a_rising_progress_value(self):
        # About four seconds of download.
        self.serve(larger, "--throttle", str(max(1, larger.stat().st_size // 4)))
        p = self.start()
        app, frame = self.app_and_frame()
        kids = children(frame)
        roles = [k.getRole() for k in kids]
        self.assertEqual(roles, [pyatspi.ROLE_LABEL, pyatspi.ROLE_LABEL, pyatspi.ROLE_PROGRESS_BAR])
        status, progress, bar = kids
        self.assertEqual(text_of(status), "Preparing installer...")
        self.assertEqual(status.name, "Preparing installer...")
        self.assertEqual(attributes(status).get("live"), "polite")
        self.assertRegex(text_of(progress), r"^Downloaded (\d+% of [\d.]+MB|0% of \?\? MB)$")
        value = bar.queryValue()
        self.assertEqual((value.minimumValue, value.maximumValue), (0.0, 100.0))
        self.assertTrue(bar.getState().contains(pyatspi.STATE_SHOWING))
        self.assertTrue(frame.getState().contains(pyatspi.STATE_BUSY))

        values = []

        def follow():
            try:
                values.append(value.currentValue)
            except Exception:
                return True  # the program has quit
            return p.poll() is not None

        pump(60, follow)
        status_code, out, err = self.finish(p, timeout=30)
        self.assertEqual(status_code, 0, out + err)
        self.assertEqual(self.wait_for_starts(1), [[]])
        self.assertEqual(values, sorted(values), "the value never falls")
        self.assertTrue([v for v in values if 0 < v < 100], values)
        self.assertGreaterEqual(len(set(values)), 3, values)
        # Routine progress is announced, but not more than every few seconds: a four-second
        # download gives a handful of value events, not one per percent.
        self.assertLessEqual(len(self.client.find("object:property-change:accessible-value")), 4,
                             self.client.events)


class Failure(AccessibilityTest):
    def test_failure_is_announced_and_try_again_is_pressed_through_its_action(self):
        broken = self.serve(tb.archives["good"], "--status", "404")
        p = self.start("--test")
        app, frame = self.app_and_frame()
        heard = pump(30, lambda: self.client.find("object:text-changed:insert", pyatspi.ROLE_LABEL,
                                                  data="Failed..."))
        self.assertTrue(heard, self.client.events)
        self.assertIsNone(p.poll(), "the window stays open after a failure")
        # Name, text and state: each kind of event a screen reader listens for.
        self.assertTrue(self.client.find("object:property-change:accessible-name", pyatspi.ROLE_LABEL,
                                         "Failed..."), self.client.events)
        self.assertTrue(self.client.find("object:text-changed:insert", pyatspi.ROLE_LABEL, data=NOT_FOUND),
                        self.client.events)
        self.assertTrue(self.client.find("object:state-changed:busy", pyatspi.ROLE_FRAME), self.client.events)
        self.assertTrue(self.client.find("object:state-changed:showing", pyatspi.ROLE_PUSH_BUTTON, "Try again"),
                        self.client.events)

        kids = children(frame)
        labels = [k for k in kids if k.getRole() == pyatspi.ROLE_LABEL]
        self.assertEqual([text_of(k) for k in labels], ["Failed...", NOT_FOUND])
        self.assertEqual(attributes(labels[0]).get("live"), "assertive")
        self.assertEqual(attributes(labels[1]).get("live"), "assertive")
        buttons = {k.name: k for k in kids if k.getRole() == pyatspi.ROLE_PUSH_BUTTON}
        self.assertEqual(sorted(buttons), ["Show log", "Try again"])
        for button in buttons.values():
            action = button.queryAction()
            self.assertEqual((action.nActions, action.getName(0)), (1, "click"))
            self.assertTrue(button.getState().contains(pyatspi.STATE_FOCUSABLE))
        self.assertFalse(frame.getState().contains(pyatspi.STATE_BUSY))

        # The focus moving between the buttons is reported.
        d, w = self.window()
        subprocess.run(["xdotool", "windowfocus", "--sync", str(w)], check=True,
                       env=dict(os.environ, DISPLAY=self.display.name))
        focused = pump(10, lambda: self.client.find("object:state-changed:focused", pyatspi.ROLE_PUSH_BUTTON,
                                                    "Try again"))
        self.assertTrue(focused, self.client.events)
        subprocess.run(["xdotool", "key", "Tab"], check=True, env=dict(os.environ, DISPLAY=self.display.name))
        moved = pump(10, lambda: [e for e in self.client.find("object:state-changed:focused", pyatspi.ROLE_PUSH_BUTTON,
                                                              "Show log") if e[3] == 1])
        self.assertTrue(moved, self.client.events)
        self.assertTrue(buttons["Show log"].getState().contains(pyatspi.STATE_FOCUSED))
        # A screen reader may move the focus itself, and finds each part where it is drawn.
        def focused_on(name):
            return len([e for e in self.client.find("object:state-changed:focused", pyatspi.ROLE_PUSH_BUTTON, name)
                        if e[3] == 1])

        before = focused_on("Try again")
        self.assertTrue(buttons["Try again"].queryComponent().grabFocus())
        back = pump(10, lambda: focused_on("Try again") > before)
        self.assertTrue(back, self.client.events)
        window = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        self.assertEqual((window.width, window.height), (744, 172))
        for button in buttons.values():
            box = button.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
            self.assertEqual(box.height, 32)
            self.assertTrue(0 < box.x and box.x + box.width <= 744 - 24 and box.y == 60, (box.x, box.y))

        broken.stop()
        self.serve(tb.archives["good"])
        self.assertTrue(buttons["Try again"].queryAction().doAction(0))
        status, out, err = self.finish(p, timeout=60)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(err, "", "the bridge has nothing to say on standard error")
        self.assertEqual(self.wait_for_starts(1), [["--test"]])


class NoBus(AccessibilityTest):
    def test_without_an_accessibility_bus_the_program_runs_as_always(self):
        cases = {
            "no session bus": dict(DBUS_SESSION_BUS_ADDRESS=None),
            "a session bus that is gone": dict(DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus"),
            "switched off": dict(NO_AT_BRIDGE="1"),
        }
        for name, env in cases.items():
            with self.subTest(case=name):
                self.setUp()
                try:
                    self.serve(tb.archives["good"], "--throttle", str(max(1, tb.archives["good"].stat().st_size // 2)))
                    p = self.start(**env)
                    d, w = self.window()
                    self.assertIsNotNone(w)
                    self.assertIsNone(application(timeout=2), "the program is on the bus")
                    status, out, err = self.finish(p, timeout=60)
                    self.assertEqual(status, 0, out + err)
                    self.assertEqual(err, "")
                    self.assertEqual(self.wait_for_starts(1), [[]])
                finally:
                    self.doCleanups()


if __name__ == "__main__":
    unittest.main()
