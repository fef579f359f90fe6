#!/usr/bin/python3
"""End-to-end tests of the download on hostile and flaky networks: the real program against
the local update server's fault modes. Same set-up as test_bootstrapper.py, whose harness
this reuses. Needs root.
"""

import os
import pathlib
import re
import shutil
import sys
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import test_bootstrapper as harness  # noqa: E402

LARGE_MIB = 24
large = {}  # "first", "second": two different signed archives of about LARGE_MIB MiB


def setUpModule():
    harness.setUpModule()
    for name in ("first", "second"):
        folder = harness.work / ("large-" + name)
        harness.run(harness.SCRIPTS / "make-sample-installer.sh", folder, harness.PRIVATE_KEY, harness.CODESIGN,
                    "--payload-mib", LARGE_MIB)
        large[name] = folder / "archives" / "HalviumOstrel.zip"


def sent(requests):
    """Body bytes the server sent, over all requests."""
    return sum(int(r.split(" ")[5]) for r in requests)


def record_time(text, pattern):
    match = re.search(r"^\[(\d\d):(\d\d):(\d\d)\] .*" + pattern, text, re.M)
    if not match:
        return None
    h, m, s = (int(g) for g in match.groups())
    return h * 3600 + m * 60 + s


class Resilience(harness.BootstrapperTest):
    def cache(self):
        return self.home / "Library" / "Caches" / "Kestrova" / "Installer"

    def archive(self):
        return self.cache() / "Halvium Ostrel Installer.zip"

    def partial(self):
        return self.cache() / "Halvium Ostrel Installer.zip.partial"

    def assert_started(self, p):
        status, out, err = self.finish(p, timeout=120)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(len(self.wait_for_starts(1)), 1)

    def test_dropped_connections_resume_with_ranges(self):
        size = large["first"].stat().st_size
        for drops in ([size // 2], [size // 2, size * 9 // 10]):
            with self.subTest(drops=drops):
                self.setUp()
                try:
                    options = []
                    for at in drops:
                        options += ["--drop-at", str(at)]
                    server = self.serve(large["first"], *options)
                    self.assert_started(self.start())
                    requests = server.requests()
                    self.assertEqual(len(requests), len(drops) + 1, requests)
                    for at, request in zip(drops, requests[1:]):
                        self.assertIn(" 206 ", request)
                        self.assertIn("range=bytes=%d-" % at, request)
                    self.assertLessEqual(sent(requests), size * 1.03, requests)
                    self.assertEqual(self.archive().read_bytes(), large["first"].read_bytes())
                    self.assertRegex(self.log_text(), r"\[info\] download attempt 2 of 7 after: ")
                finally:
                    self.doCleanups()

    def test_closed_mid_download_continues_in_the_next_run(self):
        size = large["first"].stat().st_size
        server = self.serve(large["first"], "--throttle", str(4 * 1024 * 1024))
        p = self.start()
        d, w = self.window()
        self.assertIsNotNone(w)
        deadline = time.time() + 30
        while not (self.partial().exists() and self.partial().stat().st_size > size // 4):
            self.assertLess(time.time(), deadline, "the download did not get going")
            time.sleep(0.1)
        self.close_and_wait(p, d, w)
        kept = self.partial().stat().st_size
        self.assertLess(kept, size)
        self.assertFalse(self.archive().exists(), "a half file is never the archive")
        server.stop()

        # The same file, served at full speed: the next run asks for the rest only.
        server = harness.Server(self.served)
        self.addCleanup(server.stop)
        self.assert_started(self.start())
        requests = server.requests()
        self.assertEqual(len(requests), 1, requests)
        self.assertIn(" 206 ", requests[0])
        self.assertIn("range=bytes=%d-" % kept, requests[0])
        self.assertEqual(self.archive().read_bytes(), large["first"].read_bytes())

    def test_file_changed_between_drop_and_retry_gives_the_new_file_whole(self):
        size = large["first"].stat().st_size
        self.assertEqual(large["second"].stat().st_size, size)
        # The server's ETag is made of modification time and size, as nginx makes it. With a
        # new time, If-Range no longer matches and the whole new file comes at once; with the
        # same time and size the two versions share an ETag, the resume splices them, and
        # the spliced archive fails its seal: then the whole archive is fetched again.
        cases = {"new modification time": (10, ["200", "200"]),
                 "same size and time, so the same ETag": (0, ["200", "206", "200"])}
        for name, (later, statuses) in cases.items():
            with self.subTest(case=name):
                self.setUp()
                try:
                    changed = self.home.parent / ("changed-" + self.home.name)
                    changed.mkdir()
                    for installer in ("HalviumOstrel", "HalviumOstrelTest"):
                        shutil.copyfile(large["first"], self.served / (installer + ".zip"))
                        shutil.copyfile(large["second"], changed / (installer + ".zip"))
                        when = int(time.time()) - 100
                        os.utime(self.served / (installer + ".zip"), (when, when))
                        os.utime(changed / (installer + ".zip"), (when + later, when + later))
                    server = harness.Server(self.served, "--drop-at", str(size // 2), "--change-to", changed)
                    self.addCleanup(server.stop)
                    self.assert_started(self.start())
                    requests = server.requests()
                    self.assertEqual([r.split(" ")[4] for r in requests], statuses, requests)
                    self.assertIn("range=bytes=%d-" % (size // 2), requests[1])
                    self.assertEqual(self.archive().read_bytes(), large["second"].read_bytes())
                    if later == 0:
                        self.assertRegex(self.log_text(), r"\[info\] the resumed archive did not unpack and verify")
                finally:
                    self.doCleanups()

    def test_failing_seal_behind_a_server_that_cuts_every_connection(self):
        # Every download is put together by resumes; the archive is fetched once more from
        # byte 0, and the failure after that is final, with its cause on screen.
        archive = harness.archives["altered"]
        server = self.serve(archive, "--truncate-after", str(archive.stat().st_size // 4 + 1))
        p = self.start()
        d, w = self.window()
        self.assertIsNotNone(w)
        text = self.wait_for_log(r"\[error\] shown to the user: The installer's signature is not valid\.\n",
                                 timeout=60)
        print("failing seal behind a cutting server: Failed... after %s s" %
              (record_time(text, r"shown to the user") - record_time(text, r"\[info\] Version: ")), file=sys.stderr)
        time.sleep(1.0)
        whole = [r for r in server.requests() if "range=" not in r]
        self.assertEqual(len(whole), 2, server.requests())
        self.assertIsNone(p.poll(), "the window stays open after a failure")
        self.close_and_wait(p, d, w)
        self.assertEqual(self.installer_starts(), [])

    def test_busy_server_is_asked_again(self):
        for options in (["--unavailable", "2"], ["--unavailable", "2", "--retry-after", "1"]):
            with self.subTest(options=options):
                self.setUp()
                try:
                    server = self.serve(harness.archives["good"], *options)
                    self.assert_started(self.start())
                    statuses = [r.split(" ")[4] for r in server.requests()]
                    self.assertEqual(statuses, ["503", "503", "200"])
                    text = self.log_text()
                    for attempt in (2, 3):
                        self.assertRegex(text, r"\[info\] download attempt %d of 7 after: .*HTTP status 503" % attempt)
                finally:
                    self.doCleanups()

    def test_refused_at_once_with_the_cause_named(self):
        cases = {
            "not found": (["--status", "404"], r"download failed: Caught exception: .*HTTP status 404"),
            "a terabyte announced": (["--announce-length", "1099511627776"],
                                     r"download failed: Caught exception: .*1099511627776 bytes"),
            "a web page with 200": (["--status", "200"], r"download failed: Caught exception: .*web page"),
        }
        for name, (options, record) in cases.items():
            with self.subTest(case=name):
                self.setUp()
                try:
                    server = self.serve(harness.archives["good"], *options)
                    p = self.start()
                    d, w = self.window()
                    self.assertIsNotNone(w)
                    text = self.wait_for_log(record)
                    began = record_time(text, r"\[info\] Version: ")
                    failed = record_time(text, record)
                    self.assertLessEqual(failed - began, 3, "no retries for an answer that will not change")
                    self.assertEqual(len(server.requests()), 1)
                    self.assertIsNone(p.poll())
                    self.close_and_wait(p, d, w)
                    self.assertFalse(self.archive().exists())
                    self.assertFalse(self.partial().exists())
                    self.assertEqual(self.installer_starts(), [])
                finally:
                    self.doCleanups()

    def test_small_cache_file_system_fails_with_the_figures(self):
        # The small file system is mounted inside the run's own namespace, over the fresh
        # home's cache folder.
        (self.home / "Library" / "Caches").mkdir(parents=True)
        self.serve(large["first"])
        script = 'mount -t tmpfs -o size=16m tmpfs "$HOME/Library/Caches" && exec "$0"'
        p = self.start("-c", script, str(harness.APP), app="sh")
        d, w = self.window()
        self.assertIsNotNone(w)
        self.wait_for_log(r"download failed: Caught exception: not enough disk space in .*: \d+ bytes needed, \d+ bytes free")
        self.close_and_wait(p, d, w)
        self.assertEqual(self.installer_starts(), [])

    def test_silent_server_window_answers_and_fails_after_the_attempts(self):
        self.serve(harness.archives["good"], "--silent")
        began = time.time()
        p = self.start()
        d, w = self.window()
        self.assertIsNotNone(w)
        self.assertLess(time.time() - began, 10, "the window is on screen while the server is reached")
        closing = time.time()
        self.close_and_wait(p, d, w)
        self.assertLess(time.time() - closing, 3, "closing is prompt")

        # The real schedule once: the no-answer records after the last attempt, in about two
        # minutes, and the window stays open.
        p = self.start()
        d, w = self.window()
        text = self.wait_for_log(r"failed to start download: Caught exception: download task not created", timeout=200)
        self.assertRegex(text, r"\[error\] no answer from the update server: .+")
        self.assertRegex(text, r"\[info\] download attempt 2 of 7 after: ")
        began = record_time(text, r"\[info\] Version: ")
        ended = record_time(text, r"failed to start download")
        self.assertLessEqual(ended - began, 150)
        self.assertIsNone(p.poll())
        self.close_and_wait(p, d, w)


if __name__ == "__main__":
    unittest.main(verbosity=2)
