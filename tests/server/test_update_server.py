#!/usr/bin/python3
"""End-to-end checks of the local update server, the test CA scripts and the nginx site.

Everything runs over real HTTPS on loopback, trusting only the test authority that
scripts/test-ca.sh makes in a temporary folder. Every process started here is ended by a
cleanup, also when a test fails.
"""

import http.client
import os
import pathlib
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import ctypes
import time
import unittest

SOURCE_DIR = pathlib.Path(
    os.environ.get("OSTREL_SOURCE_DIR") or pathlib.Path(__file__).resolve().parents[2])
SERVER = SOURCE_DIR / "tools" / "update-server" / "ostrel-update-server"
TEST_CA = SOURCE_DIR / "scripts" / "test-ca.sh"
WITH_TEST_CA = SOURCE_DIR / "scripts" / "with-test-ca.sh"
NGINX_SERVER = SOURCE_DIR / "scripts" / "nginx-test-server.sh"

DOWNLOAD = "/InstallerDownload.ashx"
# Larger than the server's 1 MiB write size and not a multiple of it.
ARCHIVES = {
    "HalviumOstrel": os.urandom(3 * 1024 * 1024 + 123),
    "HalviumOstrelTest": os.urandom(70001),
}
# Each of these must be answered with 404; the files they aim at do exist.
REFUSED_TARGETS = [
    DOWNLOAD + "?installer=Unknown&platform=Mac64",
    DOWNLOAD + "?installer=../outside&platform=Mac64",
    DOWNLOAD + "?installer=..%2Foutside&platform=Mac64",
    DOWNLOAD + "?installer=sub/inner&platform=Mac64",
    DOWNLOAD + "?installer=&platform=Mac64",
    DOWNLOAD + "?installer=HalviumOstrel&platform=Win64",
    DOWNLOAD + "?installer=HalviumOstrel",
    DOWNLOAD,
    "/installerdownload.ashx?installer=HalviumOstrel&platform=Mac64",
    "/HalviumOstrel.zip",
    "/",
]
WAIT_SECONDS = 30

work = None  # pathlib.Path of this run's temporary folder
ca = None  # folder made by test-ca.sh
root = None  # archive folder the servers serve


def target(name):
    return "%s?installer=%s&platform=Mac64" % (DOWNLOAD, name)


def setUpModule():
    global work, ca, root
    work = pathlib.Path(tempfile.mkdtemp(prefix="ostrel-server-test-"))
    unittest.addModuleCleanup(shutil.rmtree, work, ignore_errors=True)
    ca = work / "ca"
    subprocess.run([str(TEST_CA), str(ca)], check=True, stdout=subprocess.DEVNULL)
    root = work / "root"
    (root / "sub").mkdir(parents=True)
    for name, data in ARCHIVES.items():
        (root / (name + ".zip")).write_bytes(data)
    (root / "sub" / "inner.zip").write_bytes(b"inner")
    (work / "outside.zip").write_bytes(b"outside")


def client_context(cafile):
    return ssl.create_default_context(cafile=str(cafile))


def fetch(port, path, method="GET", host="localhost", cafile=None, headers=None):
    """Returns (status, headers, body) of one request."""
    conn = http.client.HTTPSConnection(host, port, timeout=WAIT_SECONDS,
                                       context=client_context(cafile or ca / "ca.pem"))
    try:
        conn.request(method, path, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.headers, response.read()
    finally:
        conn.close()


def die_with_parent():
    # A test run killed outright (a timeout) must not leave servers behind.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def stop_process(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Server:
    """A running ostrel-update-server on a free port."""

    def __init__(self, add_cleanup, *options, cert="server.pem", key="server.key"):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="server-", dir=work))
        self.log = self.folder / "requests.log"
        self.ready = self.folder / "ready"
        self.stderr = self.folder / "stderr"
        with open(self.folder / "stdout", "wb") as out, open(self.stderr, "wb") as err:
            self.process = subprocess.Popen(
                [str(SERVER), "--root", str(root), "--port", "0",
                 "--cert", str(ca / cert), "--key", str(ca / key),
                 "--log", str(self.log), "--ready-file", str(self.ready), *options],
                stdout=out, stderr=err, preexec_fn=die_with_parent)
        add_cleanup(stop_process, self.process)
        deadline = time.monotonic() + WAIT_SECONDS
        while not (self.ready.exists() and self.ready.read_text().endswith("\n")):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("update server did not start: "
                                   + self.stderr.read_text(errors="replace"))
            time.sleep(0.05)
        self.port = int(self.ready.read_text())

    def log_lines(self, count):
        """The first `count` log lines, waiting for them: a line is written after the body."""
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            lines = self.log.read_text().splitlines() if self.log.exists() else []
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CurlChecks:
    """The system's curl (libcurl, like the installer) inside with-test-ca.sh."""

    def assert_curl_fetches(self, port, name):
        if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("curl") is None:
            self.skipTest("needs root, unshare and curl")
        out = pathlib.Path(tempfile.mkdtemp(prefix="curl-", dir=work)) / "out.zip"
        url = "https://localhost:%d%s" % (port, target(name))
        curl = ["curl", "-sf", "-o", str(out), url]
        # Outside the namespace the machine does not trust the test authority.
        self.assertEqual(subprocess.run(curl).returncode, 60)
        result = subprocess.run([str(WITH_TEST_CA), str(ca / "ca-bundle.crt"), "--", *curl])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(out.read_bytes(), ARCHIVES[name])


class ArchiveRequestTests(unittest.TestCase, CurlChecks):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(cls.addClassCleanup)

    def test_serves_each_archive_byte_for_byte_with_its_length(self):
        for name, data in ARCHIVES.items():
            for host in ("localhost", "127.0.0.1"):
                with self.subTest(name=name, host=host):
                    status, headers, body = fetch(self.server.port, target(name), host=host)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["Content-Type"], "application/zip")
                    self.assertEqual(headers["Content-Length"], str(len(data)))
                    self.assertEqual(body, data)

    def test_head_announces_the_archive_without_a_body(self):
        status, headers, body = fetch(self.server.port, target("HalviumOstrel"), method="HEAD")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Length"], str(len(ARCHIVES["HalviumOstrel"])))
        self.assertEqual(body, b"")

    def test_refuses_anything_but_a_plain_name_for_mac64(self):
        for path in REFUSED_TARGETS:
            with self.subTest(path=path):
                status, _, body = fetch(self.server.port, path)
                self.assertEqual(status, 404)
                self.assertNotIn(b"outside", body)
                self.assertNotIn(b"inner", body)

    def test_logs_each_request_on_one_line(self):
        server = Server(self.addCleanup)
        fetch(server.port, target("HalviumOstrelTest"))
        fetch(server.port, "/nothing?x=1")
        lines = server.log_lines(2)
        self.assertEqual(len(lines), 2, lines)
        fields = [line.split(" ") for line in lines]
        self.assertEqual(fields[0][1:], ["127.0.0.1", "GET", target("HalviumOstrelTest"), "200",
                                         str(len(ARCHIVES["HalviumOstrelTest"]))])
        self.assertEqual(fields[1][1:5], ["127.0.0.1", "GET", "/nothing?x=1", "404"])
        self.assertEqual(server.process.poll(), None)

    def test_client_trusting_another_authority_fails_the_handshake(self):
        with self.assertRaises(ssl.SSLCertVerificationError):
            fetch(self.server.port, target("HalviumOstrel"), cafile=ca / "untrusted-ca.pem")

    def test_curl_in_test_ca_namespace_fetches_the_archive(self):
        self.assert_curl_fetches(self.server.port, "HalviumOstrel")


class TestBehaviourTests(unittest.TestCase):
    def test_options_that_still_deliver_the_whole_archive(self):
        data = ARCHIVES["HalviumOstrel"]
        cases = [
            (["--no-length"], None),
            (["--throttle", str(16 * 1024 * 1024)], str(len(data))),
        ]
        for options, length in cases:
            with self.subTest(options=options):
                server = Server(self.addCleanup, *options)
                status, headers, body = fetch(server.port, target("HalviumOstrel"))
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Length"], length)
                self.assertEqual(body, data)

    def test_truncate_after_ends_the_body_short_of_its_announced_length(self):
        data = ARCHIVES["HalviumOstrel"]
        server = Server(self.addCleanup, "--truncate-after", "100000")
        conn = http.client.HTTPSConnection("localhost", server.port, timeout=WAIT_SECONDS,
                                           context=client_context(ca / "ca.pem"))
        self.addCleanup(conn.close)
        conn.request("GET", target("HalviumOstrel"))
        response = conn.getresponse()
        self.assertEqual(response.headers["Content-Length"], str(len(data)))
        with self.assertRaises(http.client.IncompleteRead) as raised:
            response.read()
        self.assertEqual(raised.exception.partial, data[:100000])

    def test_status_answers_every_request_with_it(self):
        server = Server(self.addCleanup, "--status", "503")
        for path in (target("HalviumOstrel"), "/other"):
            with self.subTest(path=path):
                status, headers, body = fetch(server.port, path)
                self.assertEqual(status, 503)
                self.assertTrue(headers["Content-Type"].startswith("text/html"))
                self.assertIn(b"503", body)

    def test_stops_cleanly_on_a_signal(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                server = Server(self.addCleanup)
                server.process.send_signal(signum)
                self.assertEqual(server.process.wait(WAIT_SECONDS), 0)
                self.assertFalse(server.ready.exists())


class RangeChecks:
    """What a resuming client needs from a server: byte ranges, strong validators, If-Range.
    Shared by the local server and the nginx site."""

    def assert_serves_ranges(self, port):
        data = ARCHIVES["HalviumOstrel"]
        path = target("HalviumOstrel")
        status, headers, _ = fetch(port, path, method="HEAD")
        etag, modified = headers["ETag"], headers["Last-Modified"]
        self.assertRegex(etag, r'^"[^"]+"$', "a strong ETag")
        self.assertEqual(headers["Accept-Ranges"], "bytes")
        rest = "bytes=%d-" % 1000000
        cases = [
            ("the rest, same ETag", {"Range": rest, "If-Range": etag}, 206, data[1000000:]),
            ("the rest, same date", {"Range": rest, "If-Range": modified}, 206, data[1000000:]),
            ("the rest, no condition", {"Range": rest}, 206, data[1000000:]),
            ("changed file", {"Range": rest, "If-Range": '"another-version"'}, 200, data),
            ("beyond the end", {"Range": "bytes=%d-" % len(data)}, 416, None),
        ]
        for name, headers_sent, expected, body in cases:
            with self.subTest(case=name):
                status, headers, received = fetch(port, path, headers=headers_sent)
                self.assertEqual(status, expected)
                if body is not None:
                    self.assertEqual(received, body)
                    self.assertEqual(headers["ETag"], etag)
                if status == 206:
                    self.assertEqual(headers["Content-Range"],
                                     "bytes 1000000-%d/%d" % (len(data) - 1, len(data)))
                    self.assertEqual(headers["Content-Length"], str(len(data) - 1000000))


class FaultModeTests(unittest.TestCase, RangeChecks):
    def test_normal_path_serves_ranges_and_logs_them(self):
        server = Server(self.addCleanup)
        self.assert_serves_ranges(server.port)
        lines = server.log_lines(6)
        self.assertTrue(lines[1].endswith(" 206 %d range=bytes=1000000-"
                                          % (len(ARCHIVES["HalviumOstrel"]) - 1000000)), lines[1])
        self.assertNotIn("range=", lines[0])

    def test_drop_at_ends_the_nth_answer_at_that_byte(self):
        data = ARCHIVES["HalviumOstrel"]
        server = Server(self.addCleanup, "--drop-at", "1500000", "--drop-at", "2500000")
        for range_from, stop in ((0, 1500000), (1500000, 2500000)):
            conn = http.client.HTTPSConnection("localhost", server.port, timeout=WAIT_SECONDS,
                                               context=client_context(ca / "ca.pem"))
            self.addCleanup(conn.close)
            conn.request("GET", target("HalviumOstrel"),
                         headers={"Range": "bytes=%d-" % range_from} if range_from else {})
            response = conn.getresponse()
            with self.assertRaises(http.client.IncompleteRead) as raised:
                response.read()
            self.assertEqual(raised.exception.partial, data[range_from:stop])
        status, _, body = fetch(server.port, target("HalviumOstrel"))
        self.assertEqual((status, body), (200, data), "the third answer is whole")

    def test_unavailable_answers_503_then_serves(self):
        for options, retry_after in ((["--unavailable", "2"], None),
                                     (["--unavailable", "2", "--retry-after", "7"], "7")):
            with self.subTest(options=options):
                server = Server(self.addCleanup, *options)
                for _ in range(2):
                    status, headers, _ = fetch(server.port, target("HalviumOstrel"))
                    self.assertEqual(status, 503)
                    self.assertEqual(headers["Retry-After"], retry_after)
                status, _, body = fetch(server.port, target("HalviumOstrel"))
                self.assertEqual((status, body), (200, ARCHIVES["HalviumOstrel"]))

    def test_change_to_serves_another_file_with_another_etag(self):
        other = work / "changed"
        other.mkdir(exist_ok=True)
        (other / "HalviumOstrel.zip").write_bytes(b"the new installer")
        server = Server(self.addCleanup, "--change-to", str(other))
        _, first_headers, first = fetch(server.port, target("HalviumOstrel"))
        status, headers, second = fetch(server.port, target("HalviumOstrel"),
                                        headers={"Range": "bytes=100-", "If-Range": first_headers["ETag"]})
        self.assertEqual(first, ARCHIVES["HalviumOstrel"])
        self.assertEqual((status, second), (200, b"the new installer"))
        self.assertNotEqual(headers["ETag"], first_headers["ETag"])

    def test_announce_length_and_endless_body(self):
        server = Server(self.addCleanup, "--announce-length", "1099511627776")
        status, headers, _ = fetch(server.port, target("HalviumOstrel"), method="HEAD")
        self.assertEqual((status, headers["Content-Length"]), (200, "1099511627776"))

        server = Server(self.addCleanup, "--endless")
        conn = http.client.HTTPSConnection("localhost", server.port, timeout=WAIT_SECONDS,
                                           context=client_context(ca / "ca.pem"))
        self.addCleanup(conn.close)
        conn.request("GET", target("HalviumOstrel"))
        response = conn.getresponse()
        self.assertIsNone(response.headers["Content-Length"])
        self.assertEqual(len(response.read(5 * 1024 * 1024)), 5 * 1024 * 1024)

    def test_silent_accepts_and_never_answers_tls(self):
        server = Server(self.addCleanup, "--silent")
        with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT_SECONDS) as raw:
            raw.settimeout(1.0)
            with self.assertRaises((socket.timeout, TimeoutError)):
                client_context(ca / "ca.pem").wrap_socket(raw, server_hostname="localhost")

    def test_throttle_trickles(self):
        server = Server(self.addCleanup, "--throttle", "20")
        conn = http.client.HTTPSConnection("localhost", server.port, timeout=WAIT_SECONDS,
                                           context=client_context(ca / "ca.pem"))
        self.addCleanup(conn.close)
        conn.request("GET", target("HalviumOstrel"))
        response = conn.getresponse()
        began = time.monotonic()
        self.assertEqual(response.read(10), ARCHIVES["HalviumOstrel"][:10])
        self.assertGreater(time.monotonic() - began, 0.3)


class TestAuthorityTests(unittest.TestCase):
    def test_untrusted_pair_is_valid_but_not_trusted_by_the_test_authority(self):
        server = Server(self.addCleanup, cert="untrusted-server.pem", key="untrusted-server.key")
        status, _, _ = fetch(server.port, target("HalviumOstrel"),
                             cafile=ca / "untrusted-ca.pem")
        self.assertEqual(status, 200)
        with self.assertRaises(ssl.SSLCertVerificationError):
            fetch(server.port, target("HalviumOstrel"), cafile=ca / "ca.pem")

    def test_second_run_keeps_every_file_and_bundle_extends_the_system_one(self):
        before = {p.name: p.read_bytes() for p in ca.iterdir() if p.is_file()}
        subprocess.run([str(TEST_CA), str(ca)], check=True, stdout=subprocess.DEVNULL)
        after = {p.name: p.read_bytes() for p in ca.iterdir() if p.is_file()}
        self.assertEqual(after, before)
        system = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
        bundle = before["ca-bundle.crt"]
        if system.exists():
            self.assertTrue(bundle.startswith(system.read_bytes()))
        self.assertTrue(bundle.endswith(before["ca.pem"]))


class WithTestCaTests(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare")

    def run_wrapped(self, *args):
        return subprocess.run([str(WITH_TEST_CA), *args], stdout=subprocess.PIPE, text=True)

    def test_home_folder_is_replaced_for_the_command_only(self):
        home = pathlib.Path(tempfile.mkdtemp(prefix="home-", dir=work))
        script = ('printf %s "$HOME"; '
                  'touch "$(getent passwd "$(id -un)" | cut -d: -f6)/ostrel-home-marker"')
        result = self.run_wrapped("--home", str(home), str(ca / "ca-bundle.crt"),
                                  "--", "sh", "-c", script)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, str(home))
        self.assertTrue((home / "ostrel-home-marker").exists())

    def test_bundle_is_in_place_and_exit_status_is_the_commands(self):
        script = 'cmp -s "$0" /etc/ssl/certs/ca-certificates.crt && exit 7'
        result = self.run_wrapped(str(ca / "ca-bundle.crt"), "--", "sh", "-c", script,
                                  str(ca / "ca-bundle.crt"))
        self.assertEqual(result.returncode, 7)


class NginxTests(unittest.TestCase, CurlChecks, RangeChecks):
    @classmethod
    def setUpClass(cls):
        if not os.access("/usr/sbin/nginx", os.X_OK):
            raise unittest.SkipTest("nginx is not installed")
        cls.folder = pathlib.Path(tempfile.mkdtemp(prefix="nginx-", dir=work))
        cls.addClassCleanup(subprocess.run, [str(NGINX_SERVER), "stop", str(cls.folder)])
        # A port found free can be taken before nginx binds it; try a few.
        for attempt in range(3):
            cls.port = free_port()
            started = subprocess.run(
                [str(NGINX_SERVER), "start", str(cls.folder), str(cls.port), str(root),
                 str(ca / "server.pem"), str(ca / "server.key")], stdout=subprocess.DEVNULL)
            if started.returncode == 0:
                return
        raise RuntimeError("nginx did not start; see " + str(cls.folder / "error.log"))

    def test_serves_archives_like_the_local_server(self):
        for name, data in ARCHIVES.items():
            with self.subTest(name=name):
                status, headers, body = fetch(self.port, target(name))
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "application/zip")
                self.assertEqual(headers["Content-Length"], str(len(data)))
                self.assertEqual(body, data)
        for path in REFUSED_TARGETS:
            with self.subTest(path=path):
                status, _, body = fetch(self.port, path)
                self.assertEqual(status, 404)
                self.assertNotIn(b"outside", body)
                self.assertNotIn(b"inner", body)

    def test_curl_in_test_ca_namespace_fetches_the_archive(self):
        self.assert_curl_fetches(self.port, "HalviumOstrel")

    def test_serves_ranges_and_strong_validators_by_itself(self):
        self.assert_serves_ranges(self.port)


if __name__ == "__main__":
    unittest.main()
