#!/usr/bin/python3
"""End-to-end tests of the real program behind a real proxy.

Debian's squid runs on loopback, started by the test (scripts/squid-test-proxy.sh), once
open and once asking for a login; the program finds it the way a user's machine tells it:
https_proxy, all_proxy, no_proxy. squid's own access log shows which requests went through
it. Everything else is the harness of test_bootstrapper.py. Needs root.
"""

import os
import pathlib
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import test_bootstrapper as tb  # noqa: E402

SQUID = tb.SCRIPTS / "squid-test-proxy.sh"
PASSWORD = "s3cret-Pa55"  # must never reach the log


def setUpModule():
    tb.setUpModule()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Squid:
    """squid on a free loopback port; with user, it asks for that user's login."""

    def __init__(self, user=None):
        # squid runs as the user "proxy", which cannot reach the test's private folders.
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="ostrel-squid-"))
        os.chmod(self.dir, 0o755)
        args = []
        if user:
            hashed = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input=PASSWORD, text=True,
                                    check=True, stdout=subprocess.PIPE).stdout.strip()
            (self.dir / "passwords").write_text("%s:%s\n" % (user, hashed))
            args.append(self.dir / "passwords")
        self.port = free_port()
        tb.run(SQUID, "start", self.dir / "squid", self.port, *args)

    def url(self, login=None):
        return "http://%s127.0.0.1:%d" % (login + "@" if login else "", self.port)

    def tunnels(self, expected=1):
        """(status, target, user) of every CONNECT in squid's access log. squid writes a
        tunnel's line once the tunnel has closed, a moment after the program is done with
        it: wait (up to 10 s) for at least `expected` lines."""
        log = self.dir / "squid" / "access.log"
        deadline = time.monotonic() + 10
        while True:
            found = []
            for line in (log.read_text().splitlines() if log.exists() else []):
                fields = line.split()
                if len(fields) >= 8 and fields[5] == "CONNECT":
                    found.append((fields[3], fields[6], fields[7]))
            if len(found) >= expected or time.monotonic() >= deadline:
                return found
            time.sleep(0.05)

    def stop(self):
        subprocess.run([str(SQUID), "stop", str(self.dir / "squid")], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


# The program must not see proxies of the machine that runs the tests.
CLEAN = {name: None for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                               "no_proxy", "NO_PROXY", "DESKTOP_SESSION", "XDG_CURRENT_DESKTOP",
                               "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID")}
UPDATE_HOST = "localhost:%d" % tb.PORT


class Proxy(tb.BootstrapperTest):
    def squid(self, user=None):
        proxy = Squid(user)
        self.addCleanup(proxy.stop)
        return proxy

    def run_with(self, **env):
        """Runs the program to its end with these variables; (status, stdout + stderr)."""
        status, out, err = self.finish(self.start(**dict(CLEAN, **env)))
        return status, out + err

    def assert_installer_started(self, status, output, starts):
        self.assertEqual(status, 0, output + self.log_text())
        self.assertEqual(len(self.wait_for_starts(starts)), starts)

    def test_https_proxy_and_no_proxy_around_it(self):
        self.serve(tb.archives["good"])
        proxy = self.squid()
        status, output = self.run_with(https_proxy=proxy.url())
        self.assert_installer_started(status, output, 1)
        self.assertEqual(proxy.tunnels(), [("TCP_TUNNEL/200", UPDATE_HOST, "-")])

        for no_proxy in ("localhost", "127.0.0.1,.localhost"):
            with self.subTest(no_proxy=no_proxy):
                status, output = self.run_with(https_proxy=proxy.url(), no_proxy=no_proxy)
                self.assertEqual(status, 0, output)
        self.assertEqual(len(proxy.tunnels()), 1, "no_proxy sends the program around the proxy")
        # One installer started by each of the three runs.
        self.assertEqual(len(self.wait_for_starts(3)), 3)

    def test_login_in_the_proxy_url(self):
        self.serve(tb.archives["good"])
        proxy = self.squid(user="alice")
        status, output = self.run_with(https_proxy=proxy.url("alice:" + PASSWORD))
        self.assert_installer_started(status, output, 1)
        self.assertIn(("TCP_TUNNEL/200", UPDATE_HOST, "alice"), proxy.tunnels())
        self.assertNotIn(PASSWORD, output + self.log_text())

    def test_proxy_asking_for_a_login_is_the_cause_of_failure(self):
        self.serve(tb.archives["good"])
        proxy = self.squid(user="alice")
        for login in (None, "alice:wrong-" + PASSWORD):
            with self.subTest(login=login and "alice:***"):
                # Each run's records on their own.
                for log in (self.home / "Library" / "Application Support" / "Kestrova" / "Logs").rglob("*.log"):
                    log.unlink()
                p = self.start(**dict(CLEAN, https_proxy=proxy.url(login)))
                d, w = self.window()
                self.assertIsNotNone(w)
                # "Failed..." with the proxy's cause in the window, and the proxy in the records.
                text = self.wait_for_log(r"\[error\] shown to the user: The proxy server asks for a login\.\n")
                named = r"http://%s127\.0\.0\.1:%d" % (r"alice:\*\*\*@" if login else "", proxy.port)
                self.assertRegex(text, r"\[error\] no answer from the update server: the proxy server asks for a "
                                       r"login \(407\): " + named + r"\n")
                self.assertIsNone(p.poll(), "the window stays open after a failure")
                out, err = self.close_and_wait(p, d, w)
                self.assertNotIn(PASSWORD, out + err + text)
                self.assertEqual(self.installer_starts(), [], "nothing may be started")
        self.assertTrue(all(status == "TCP_DENIED/407" for status, _, _ in proxy.tunnels()), proxy.tunnels())

    def test_a_dead_proxy_falls_through_to_the_next_route(self):
        self.serve(tb.archives["good"])
        proxy = self.squid()
        dead = "http://127.0.0.1:%d" % free_port()
        # First to a working proxy, then (libproxy knowing of no proxy) to a direct connection.
        status, output = self.run_with(https_proxy=dead, all_proxy=proxy.url())
        self.assert_installer_started(status, output, 1)
        self.assertEqual(proxy.tunnels(), [("TCP_TUNNEL/200", UPDATE_HOST, "-")])
        status, output = self.run_with(all_proxy=dead)
        self.assert_installer_started(status, output, 2)
        self.assertEqual(len(proxy.tunnels()), 1)

    def test_closing_is_prompt_whatever_the_proxy_does(self):
        # A port that takes connections (the kernel completes them) and never says a word,
        # as the only proxy, and as the place of an automatic configuration script, which
        # libproxy waits for without end.
        self.serve(tb.archives["good"])
        mute = socket.socket()
        self.addCleanup(mute.close)
        mute.bind(("127.0.0.1", 0))
        mute.listen(16)
        port = mute.getsockname()[1]
        cases = {
            "proxy never answers": "http://127.0.0.1:%d" % port,
            "proxy discovery never ends": "pac+http://127.0.0.1:%d/proxy.pac" % port,
        }
        for name, proxy in cases.items():
            with self.subTest(case=name):
                for log in (self.home / "Library" / "Application Support" / "Kestrova" / "Logs").rglob("*.log"):
                    log.unlink()
                p = self.start(**dict(CLEAN, https_proxy=proxy))
                d, w = self.window()
                self.assertIsNotNone(w)
                # The program (or libproxy for it) has connected and waits for an answer.
                readable, _, _ = select.select([mute], [], [], 30)
                self.assertTrue(readable, "nothing connected to the mute port")
                held, _ = mute.accept()
                self.addCleanup(held.close)
                time.sleep(0.5)
                closing = time.time()
                self.close_and_wait(p, d, w)
                took = time.time() - closing
                print("closing while the %s: %.3f s" % (name, took), file=sys.stderr)
                self.assertLess(took, 3, "closing is prompt")
                self.assertEqual(self.installer_starts(), [])

if __name__ == "__main__":
    unittest.main(verbosity=2)
