#!/usr/bin/python3
"""End-to-end tests of the failure screen of the real program.

Each failure shows "Failed..." with a sentence naming its cause (the log records what was
shown); "Try again" by Enter or by mouse recovers once the server is mended; "Show log"
hands the day's log file to the desktop's opener (a fake one on PATH records it); Escape
closes; a failure in a window without the focus asks for attention; closing the window
while a large archive is unpacked ends the program at once with nothing started. Uses the
harness of test_bootstrapper.py. Needs root.
"""

import datetime
import os
import pathlib
import pwd
import re
import shutil
import subprocess
import sys
import time
import unittest
import zipfile
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import test_bootstrapper as tb  # noqa: E402
from test_bootstrapper import BootstrapperTest  # noqa: E402

SCREENSHOTS = tb.BINARY_DIR / "failure-screens"
# The window's layout: "Try again" ends 24 pixels from the right edge, its top at 60, 32 high.
TRY_AGAIN_CENTRE = (744 - 24 - 30, 60 + 16)

NOT_FOUND = "The update server answered with error 404."
DAMAGED = "The downloaded installer is damaged."
BAD_SIGNATURE = "The installer's signature is not valid."
NOT_STARTED = "The installer could not be started."


garbage = None  # neither an archive nor a web page
half = None  # the first half of the good archive, served whole
larger = None  # a signed installer of a few MiB


def setUpModule():
    global garbage, half, larger
    tb.setUpModule()
    garbage = tb.work / "variants" / "garbage.zip"
    garbage.write_bytes(bytes(range(256)) * 64)
    half = tb.work / "variants" / "half.zip"
    good = tb.archives["good"].read_bytes()
    half.write_bytes(good[:len(good) // 2])
    folder = tb.work / "larger"
    tb.run(tb.SCRIPTS / "make-sample-installer.sh", folder, tb.PRIVATE_KEY, tb.CODESIGN, "--payload-mib", 4)
    larger = folder / "archives" / "HalviumOstrel.zip"


def shown(sentence):
    return r"\[error\] shown to the user: " + re.escape(sentence) + "\n"


class FailureScreenTest(BootstrapperTest):
    def broken_server(self):
        """A server that answers 404 at once: a failure with no retries to wait for."""
        return self.serve(tb.archives["good"], "--status", "404")

    def failed(self, sentence, p):
        """The window once it shows this sentence; the program is still running."""
        d, w = self.window()
        self.assertIsNotNone(w)
        self.wait_for_log(shown(sentence))
        self.assertIsNone(p.poll(), "the window stays open after a failure")
        return d, w

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DISPLAY=self.display.name))

    def press(self, w, *keys):
        """Keys typed into the window, as a user would: focus first, then the keys."""
        self.xdotool("windowfocus", "--sync", w)
        time.sleep(0.3)
        for key in keys:
            self.xdotool("key", key)
            time.sleep(0.2)

    def click(self, w, x, y):
        self.xdotool("mousemove", "--window", w, x, y)
        time.sleep(0.2)
        self.xdotool("click", "1")

    def screenshot(self, d, w, name):
        """Kept beside the build for a look at what the user saw."""
        SCREENSHOTS.mkdir(exist_ok=True)
        x, y, width, height = d.geometry(w)
        subprocess.run(["import", "-silent", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y),
                        "+repage", str(SCREENSHOTS / (name + ".png"))],
                       env=dict(os.environ, DISPLAY=self.display.name), check=False)


class Causes(FailureScreenTest):
    def test_each_failure_names_its_cause(self):
        # The cache on a file system too small for the archive and its unpacked copy.
        small_cache = self.home.parent / ("small-cache-" + self.home.name)
        small_cache.write_text('#!/bin/sh\nmkdir -p "$HOME/Library/Caches" && '
                               'mount -t tmpfs -o size=1m tmpfs "$HOME/Library/Caches" && exec "%s" "$@"\n' % tb.APP)
        small_cache.chmod(0o755)
        cases = {
            "status-404": (dict(options=("--status", "404")), re.escape(NOT_FOUND)),
            "web-page": (dict(options=("--status", "200")),
                         re.escape("A web page arrived instead of the installer, perhaps a network's sign-in page.")),
            "untrusted": (dict(ca_bundle="/etc/ssl/certs/ca-certificates.crt"),
                          re.escape("The server's certificate is not trusted. A network filter may be intercepting "
                                    "secure connections.")),
            "disk-full": (dict(archive=larger, app=small_cache),
                          r"Not enough disk space: \d+(\.\d)? [MG]B needed, \d+(\.\d)? [MG]B free\."),
            "not-an-archive": (dict(archive=garbage), re.escape(DAMAGED)),
            # A transfer cut short is resumed, and a short body is never unpacked: the damaged
            # archive is one that arrived whole.
            "truncated": (dict(archive=half), re.escape(DAMAGED)),
            "tampered": (dict(archive=tb.archives["altered"]), re.escape(BAD_SIGNATURE)),
            "other-signer": (dict(archive=tb.archives["other-key"]), re.escape(BAD_SIGNATURE)),
            "no-installer": (dict(archive=tb.archives["no-app"]), re.escape(NOT_STARTED)),
        }
        for name, (how, sentence) in cases.items():
            with self.subTest(case=name):
                self.setUp()
                try:
                    if how.get("serve", True):
                        self.serve(how.get("archive", tb.archives["good"]), *how.get("options", ()))
                    p = self.start(ca_bundle=how.get("ca_bundle"), app=how.get("app", tb.APP))
                    d, w = self.window()
                    self.assertIsNotNone(w)
                    self.wait_for_log(r"\[error\] shown to the user: " + sentence + "\n", timeout=30)
                    self.assertIsNone(p.poll(), "the window stays open after a failure")
                    time.sleep(0.5)
                    self.screenshot(d, w, name)
                    self.assertEqual(len(re.findall(r"\[error\] shown to the user: ", self.log_text())), 1)
                    self.close_and_wait(p, d, w)
                    self.assertEqual(self.installer_starts(), [], "nothing may be started")
                finally:
                    self.doCleanups()


class TryAgain(FailureScreenTest):
    def test_try_again_after_the_server_is_mended(self):
        for how in ("Enter", "mouse"):
            with self.subTest(how=how):
                self.setUp()
                try:
                    broken = self.broken_server()
                    p = self.start("--test")
                    d, w = self.failed(NOT_FOUND, p)
                    broken.stop()
                    self.serve(tb.archives["good"])
                    if how == "Enter":
                        self.press(w, "Return")
                    else:
                        self.click(w, *TRY_AGAIN_CENTRE)
                    status, out, err = self.finish(p, timeout=60)
                    self.assertEqual(status, 0, out + err)
                    self.assertEqual(self.wait_for_starts(1), [["--test"]])
                finally:
                    self.doCleanups()

    def test_try_again_in_other_languages(self):
        # The window speaks the locale's language; the log stays in English.
        for locale, how in (("ja_JP.UTF-8", "Enter"), ("ru_RU.UTF-8", "mouse")):
            with self.subTest(locale=locale):
                self.setUp()
                try:
                    broken = self.broken_server()
                    p = self.start(LANG=locale, LANGUAGE=None, LC_ALL=None, LC_MESSAGES=None)
                    d, w = self.failed(NOT_FOUND, p)
                    time.sleep(0.5)
                    self.screenshot(d, w, "try-again-" + locale.split(".")[0])
                    broken.stop()
                    self.serve(tb.archives["good"])
                    if how == "Enter":
                        self.press(w, "Return")
                    else:
                        self.click(w, *TRY_AGAIN_CENTRE)
                    status, out, err = self.finish(p, timeout=60)
                    self.assertEqual(status, 0, out + err)
                    self.assertEqual(self.wait_for_starts(1), [[]])
                finally:
                    self.doCleanups()

    def test_a_second_failure_shows_the_screen_again(self):
        broken = self.broken_server()
        p = self.start()
        d, w = self.failed(NOT_FOUND, p)
        broken.stop()
        self.serve(tb.archives["unsigned"])
        self.press(w, "Return")
        self.wait_for_log(shown(BAD_SIGNATURE))
        self.assertIsNone(p.poll())
        self.close_and_wait(p, d, w)
        self.assertEqual(self.installer_starts(), [])


class ShowLog(FailureScreenTest):
    def test_show_log_hands_the_days_log_file_to_the_opener(self):
        bin_dir = self.home.parent / ("bin-" + self.home.name)
        bin_dir.mkdir()
        record = self.home.parent / ("opened-" + self.home.name)
        opener = bin_dir / "xdg-open"
        opener.write_text('#!/bin/sh\n{ echo "$#"; printf "%%s\\n" "$@"; } > "%s"\n' % record)
        opener.chmod(0o755)

        self.broken_server()
        p = self.start(PATH="%s:%s" % (bin_dir, os.environ.get("PATH", "/usr/bin:/bin")))
        d, w = self.failed(NOT_FOUND, p)
        # Tab from "Try again" to "Show log", then Enter on it.
        self.press(w, "Tab", "Return")
        deadline = time.time() + 10
        while not record.exists() and time.time() < deadline:
            time.sleep(0.1)
        self.assertTrue(record.exists(), "the opener was not started")
        home = pwd.getpwuid(os.getuid()).pw_dir  # the program's home, as the user database gives it
        log_file = "%s/Library/Application Support/Kestrova/Logs/HVOS Online Installer/Installer_%s.log" % (
            home, datetime.date.today().strftime("%Y.%m.%d"))
        self.assertEqual(record.read_text(), "1\n%s\n" % log_file)
        self.assertIsNone(p.poll(), "the window stays")
        self.close_and_wait(p, d, w)

    def test_without_an_opener_the_cause_line_says_where_the_log_is(self):
        # Only the program's PATH lacks the opener: the wrapper around it needs its tools.
        program = self.home.parent / ("no-opener-" + self.home.name)
        program.write_text('#!/bin/sh\nPATH=/nonexistent exec "%s" "$@"\n' % tb.APP)
        program.chmod(0o755)
        self.broken_server()
        p = self.start(app=program)
        d, w = self.failed(NOT_FOUND, p)
        self.press(w, "Tab", "Return")
        self.wait_for_log(r"\[error\] cannot open the log: xdg-open was not found on PATH")
        time.sleep(0.5)
        self.screenshot(d, w, "log-not-opened")
        self.close_and_wait(p, d, w)


class Keyboard(FailureScreenTest):
    def test_escape_closes_the_window(self):
        self.broken_server()
        p = self.start()
        d, w = self.failed(NOT_FOUND, p)
        self.press(w, "Escape")
        status, out, err = self.finish(p, timeout=10)
        self.assertEqual(status, 0, err)

    def test_a_failure_out_of_focus_asks_for_attention_until_the_window_is_focused(self):
        # Slow enough to switch away before the check of the installer fails.
        size = tb.archives["altered"].stat().st_size
        self.serve(tb.archives["altered"], "--throttle", str(max(1, size // 3)))
        p = self.start()
        d, w = self.window()
        self.assertIsNotNone(w)
        d.focus_elsewhere()
        self.wait_for_log(shown(BAD_SIGNATURE))
        deadline = time.time() + 5
        while not d.urgent(w) and time.time() < deadline:
            time.sleep(0.1)
        self.assertTrue(d.urgent(w), "no urgency hint")
        self.xdotool("windowfocus", "--sync", w)
        deadline = time.time() + 5
        while d.urgent(w) and time.time() < deadline:
            time.sleep(0.1)
        self.assertFalse(d.urgent(w), "the hint stays after the window got the focus")
        self.close_and_wait(p, d, w)


class PromptClose(FailureScreenTest):
    PAYLOAD = 1024 * 1024 * 1024  # bytes of zeros: a small archive that takes long to unpack

    def large_archive(self):
        folder = self.home.parent / ("large-" + self.home.name)
        folder.mkdir()
        app = tb.make_bundle(folder)
        zeros = app / "Contents" / "Resources" / "zeros.bin"
        with open(zeros, "wb") as f:
            f.truncate(self.PAYLOAD)  # sparse: fast to hash and to compress
        tb.run(tb.CODESIGN, "sign", "--key", tb.PRIVATE_KEY, app)
        archive = folder / "large.zip"
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            for path in sorted(app.rglob("*")):
                z.write(path, path.relative_to(folder))
        shutil.rmtree(app)
        return archive

    def test_closing_during_the_unpack_ends_the_program_at_once(self):
        self.serve(self.large_archive())
        p = self.start()
        d, w = self.window()
        self.assertIsNotNone(w)
        payload = (self.home / "Library" / "Caches" / "Kestrova" / "Installer" / "zip" / tb.INSTALLER / "Contents" /
                   "Resources" / "zeros.bin")
        deadline = time.time() + 60
        while not (payload.exists() and payload.stat().st_size > 0) and time.time() < deadline:
            time.sleep(0.01)
        self.assertTrue(payload.exists(), "the unpack did not begin")

        # The program runs in a mount namespace of its own: anything of it left would be there.
        namespace = os.readlink("/proc/%d/ns/mnt" % p.pid)
        started = time.monotonic()
        d.request_close(w)
        status, out, err = self.finish(p, timeout=15)
        took = time.monotonic() - started
        print("closed during the unpack: ended after %.3f s" % took, file=sys.stderr)
        self.assertEqual(status, 0, err)
        self.assertLess(took, 5.0)

        # The unpack went with it: the payload stays incomplete, and nothing was started.
        size = payload.stat().st_size
        time.sleep(1.0)
        self.assertEqual(payload.stat().st_size, size, "the unpack carried on")
        self.assertLess(size, self.PAYLOAD)
        self.assertEqual(self.installer_starts(), [])
        self.assertEqual(self.processes_in(namespace), [], "a process of the program is left")


if __name__ == "__main__":
    unittest.main(verbosity=2)
