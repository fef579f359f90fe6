#!/usr/bin/python3
"""End-to-end tests of the real program.

Each test runs the bootstrapper bundle on a virtual display of its own, with a fresh home
folder mounted over the user's home (the program takes it from the user database) and a
test certificate authority trusted only inside a private mount namespace
(scripts/with-test-ca.sh). The local update server serves archives made here, signed with
the development key the build trusts or deliberately broken. Needs root.
"""

import datetime
import os
import pathlib
import plistlib
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

SOURCE_DIR = pathlib.Path(os.environ.get("OSTREL_SOURCE_DIR") or pathlib.Path(__file__).resolve().parents[2])
BINARY_DIR = pathlib.Path(os.environ.get("OSTREL_BINARY_DIR", SOURCE_DIR / "build"))
APP = BINARY_DIR / "Halvium Ostrel.app" / "Contents" / "MacOS" / "Halvium Ostrel"
CODESIGN = pathlib.Path(os.environ.get("OSTREL_CODESIGN", BINARY_DIR / "bin" / "ostrel-codesign"))
PRIVATE_KEY = pathlib.Path(os.environ.get("OSTREL_PRIVATE_KEY", BINARY_DIR / "dev-keys" / "private.pem"))
PORT = int(os.environ.get("OSTREL_UPDATE_PORT", "8443"))
SCRIPTS = SOURCE_DIR / "scripts"
SERVER = SOURCE_DIR / "tools" / "update-server" / "ostrel-update-server"

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import xwin  # noqa: E402

TITLE = "Halvium Ostrel"
VERSION = None  # the bundle's own version, read from the build in setUpModule
VERSION_LINE = None
INSTALLER = "Halvium Ostrel Installer.app"
work = None
ca = None
archives = {}


# Runs a command where no X display can be reached: an empty socket folder, and a network of
# its own for the abstract sockets. Unset, DISPLAY means ":0.0", and a display that another
# test starts meanwhile must not be found there.
WITHOUT_DISPLAYS = ["unshare", "--net", "--mount", "--propagation", "private", "--", "sh", "-c",
                    'mkdir -p /tmp/.X11-unix && mount -t tmpfs tmpfs /tmp/.X11-unix && exec "$@"', "without-displays"]


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kwargs)


def make_bundle(folder, extra=None):
    """A copy of the signed sample installer under folder; extra(app) may change it afterwards."""
    app = folder / INSTALLER
    shutil.copytree(work / "sample" / INSTALLER, app, symlinks=True)
    if extra:
        extra(app)
    return app


def zip_folder(folder, archive):
    run("sh", "-c", 'cd "$1" && zip -q -r -y "$2" .', "zip", folder, archive)
    return archive


def make_archive(name, change=None, sign_key=None):
    folder = work / "variants" / name
    folder.mkdir(parents=True)
    app = make_bundle(folder)
    if sign_key:
        run(CODESIGN, "sign", "--key", sign_key, app)
    if change:
        change(app)
    return zip_folder(folder, work / "variants" / (name + ".zip"))


def version_neighbours(version):
    """An older version, a newer one, and one that is newer only when the parts are compared as
    numbers (as text it sorts first)."""
    parts = [int(p) for p in version.split(".")]
    older = list(parts)
    at = max(i for i, p in enumerate(older) if p > 0)
    older[at] -= 1
    newer = parts[:1] + [parts[1] + 1] + [0] * (len(parts) - 2)
    longer = parts[:-1] + [10 ** len(str(parts[-1]))]
    return tuple(".".join(str(p) for p in v) for v in (older, newer, longer))


def setUpModule():
    global work, ca
    if os.geteuid() != 0:
        raise unittest.SkipTest("the end-to-end tests need root (private mount namespaces)")
    for needed in (APP, CODESIGN, PRIVATE_KEY):
        if not needed.exists():
            raise RuntimeError("missing %s: build the project first" % needed)
    global VERSION, VERSION_LINE
    VERSION = plistlib.loads((APP.parents[1] / "Info.plist").read_bytes())["CFBundleVersion"]
    VERSION_LINE = re.compile(r"^\[\d\d:\d\d:\d\d\] \[Bootstrapper\] \[info\] Version: " + re.escape(VERSION) + "$",
                              re.M)
    work = pathlib.Path(tempfile.mkdtemp(prefix="ostrel-e2e-"))
    unittest.addModuleCleanup(shutil.rmtree, work, ignore_errors=True)
    ca = pathlib.Path(run(SCRIPTS / "test-ca.sh", work / "ca").stdout.strip().splitlines()[-1])
    run(SCRIPTS / "make-sample-installer.sh", work / "sample", PRIVATE_KEY, CODESIGN)
    other_key = work / "other.pem"
    run("openssl", "genpkey", "-algorithm", "ed25519", "-out", other_key)

    def unsign(app):
        shutil.rmtree(app / "Contents" / "_CodeSignature")

    def alter(app):
        (app / "Contents" / "Resources" / "README.txt").write_text("changed after signing\n")

    def add_file(app):
        (app / "Contents" / "Resources" / "extra.txt").write_text("not sealed\n")

    archives["good"] = work / "sample" / "archives" / "HalviumOstrel.zip"
    archives["unsigned"] = make_archive("unsigned", unsign)
    archives["other-key"] = make_archive("other-key", sign_key=other_key)
    archives["altered"] = make_archive("altered", alter)
    archives["extra-file"] = make_archive("extra-file", add_file)
    empty = work / "variants" / "no-app"
    (empty / "Something Else.app").mkdir(parents=True)
    (empty / "Something Else.app" / "x").write_text("x")
    archives["no-app"] = zip_folder(empty, work / "variants" / "no-app.zip")
    archives["not-zip"] = work / "variants" / "not-zip.zip"
    archives["not-zip"].write_text("<html><body>Service unavailable</body></html>\n")


class Display:
    """An Xvfb of our own for one test."""

    def __init__(self):
        # Xvfb picks a free display itself (taking its lock file is what decides), so tests
        # that run side by side never end up on one display.
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                             "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_end)
            write_end = None
            number = b""
            deadline = time.time() + 10
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.time()))
                chunk = os.read(read_end, 16) if ready else b""
                if not chunk:
                    self.process.kill()
                    self.process.wait()
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        self.number = int(number)
        self.name = ":%d" % self.number

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Server:
    def __init__(self, root, *options, wrap=lambda argv: argv, authority=None):
        """wrap: a function that prefixes the server's command (to run it in a namespace);
        authority: the test CA's folder, when not this file's."""
        self.log = root.parent / ("server-%d.log" % time.monotonic_ns())
        ready = root.parent / "ready"
        if ready.exists():
            ready.unlink()
        authority = authority or ca
        self.process = subprocess.Popen(
            wrap([str(SERVER), "--root", str(root), "--port", str(PORT), "--cert", str(authority / "server.pem"),
                  "--key", str(authority / "server.key"), "--log", str(self.log), "--ready-file", str(ready)]
                 + [str(o) for o in options]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while not ready.exists():
            if self.process.poll() is not None or time.time() > deadline:
                raise RuntimeError("update server did not start")
            time.sleep(0.05)

    def requests(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)


class BootstrapperTest(unittest.TestCase):
    """A fresh home, a display and (optionally) a server for each test."""

    def setUp(self):
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="home-", dir=work))
        self.display = Display()
        self.addCleanup(self.display.stop)
        self.served = self.home.parent / ("served-" + self.home.name)
        self.served.mkdir()
        # The program's single-instance lock lives in the user's runtime folder: one of its
        # own for each test, so that parallel runs never meet there.
        self.runtime = self.home.parent / ("run-" + self.home.name)
        self.runtime.mkdir(mode=0o700)
        self.procs = []
        self.addCleanup(self.kill_all)

    def kill_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()

    def serve(self, archive, *options, names=("HalviumOstrel", "HalviumOstrelTest")):
        for name in names:
            shutil.copyfile(archive, self.served / (name + ".zip"))
        server = Server(self.served, *options)
        self.addCleanup(server.stop)
        return server

    def environment(self, **changes):
        """The program's environment; a change to None removes the variable."""
        env = dict(os.environ, DISPLAY=self.display.name, OSTREL_SAMPLE_QUIET="1", XDG_RUNTIME_DIR=str(self.runtime))
        env.pop("XAUTHORITY", None)
        for name, value in changes.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def start(self, *args, ca_bundle=None, app=APP, wrapper=(), **env_changes):
        """Starts the program (app) in the test's home; wrapper is a command line that runs
        the rest, for example in a namespace of its own."""
        env = self.environment(**env_changes)
        cmd = [str(a) for a in wrapper] + [str(SCRIPTS / "with-test-ca.sh"), "--home", str(self.home),
                                           str(ca_bundle or ca / "ca-bundle.crt"), "--", str(app)] + list(args)
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def finish(self, p, timeout=60):
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # A program that does not end is a fault to understand: say where it waits.
            report = self.where_it_waits(p.pid)
            p.kill()
            out, err = p.communicate()
            self.fail("the program did not end within %s s\n%s\nstderr:\n%s\nlog:\n%s" %
                      (timeout, report, err, self.log_text()))
        return p.returncode, out, err

    @staticmethod
    def where_it_waits(root):
        """The threads of every process under root, with their stacks where gdb is there."""
        children = {}
        for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
            try:
                fields = stat.read_text().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(stat.parent.name))
            except (OSError, IndexError, ValueError):
                continue
        report, pending = [], [root]
        while pending:
            pid = pending.pop()
            pending.extend(children.get(pid, []))
            try:
                report.append("process %d: %s" % (pid, (pathlib.Path("/proc/%d/cmdline" % pid)).read_bytes()))
                for task in sorted(pathlib.Path("/proc/%d/task" % pid).iterdir()):
                    report.append("  thread %s %s wchan=%s" % (task.name, (task / "comm").read_text().strip(),
                                                               (task / "wchan").read_text()))
            except OSError:
                continue
            if shutil.which("gdb") and os.path.realpath("/proc/%d/exe" % pid) == str(APP.resolve()):
                trace = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
                report.append(trace.stdout)
        return "\n".join(report)

    def window(self, timeout=15):
        """The program's window once it has its final size (the framework may make and
        replace a first one while it sets the window up), or None."""
        os.environ["DISPLAY"] = self.display.name
        d = xwin.Display()
        self.addCleanup(d.close)
        deadline = time.time() + timeout
        while True:
            w = d.find(TITLE, max(0.0, deadline - time.time()))
            if w is None:
                return d, None
            geometry = d.geometry(w)
            if geometry and geometry[2:] == (744, 172):
                time.sleep(0.3)
                if d.find(TITLE, 0.5) == w:
                    return d, w
            if time.time() > deadline:
                return d, w
            time.sleep(0.05)

    def log_text(self):
        logs = self.home / "Library" / "Application Support" / "Kestrova" / "Logs" / "HVOS Online Installer"
        name = "Installer_%s.log" % datetime.date.today().strftime("%Y.%m.%d")
        path = logs / name
        return path.read_text() if path.exists() else ""

    def wait_for_log(self, pattern, timeout=30):
        """The file sink flushes every 5 seconds; wait for a record to reach it."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if re.search(pattern, self.log_text()):
                return self.log_text()
            time.sleep(0.2)
        self.fail("no log record matching %r; log:\n%s" % (pattern, self.log_text()))

    def wait_for_starts(self, count, timeout=10):
        """The installer runs detached: give it a moment to record its start."""
        deadline = time.time() + timeout
        while len(self.installer_starts()) < count and time.time() < deadline:
            time.sleep(0.1)
        return self.installer_starts()

    @staticmethod
    def processes_in(namespace, grace=3.0):
        """The processes left in a mount namespace ("pid cmdline" each), given a few seconds to
        be gone: a process that has ended may take a moment to leave the table."""
        deadline = time.time() + grace
        while True:
            left = []
            for process in pathlib.Path("/proc").glob("[0-9]*"):
                try:
                    if os.readlink(process / "ns" / "mnt") == namespace:
                        left.append("%s %s" % (process.name, (process / "cmdline").read_bytes()))
                except OSError:
                    continue
            if not left or time.time() > deadline:
                return left
            time.sleep(0.05)

    def installer_starts(self):
        record = self.home / "Halvium Ostrel Installer started.txt"
        if not record.exists():
            return []
        starts, current = [], None
        for line in record.read_text().splitlines():
            if line.startswith("started"):
                current = []
            elif line.startswith("arg: "):
                current.append(line[5:])
            elif line == "end":
                starts.append(current)
        return starts

    def close_and_wait(self, p, d, w):
        d.request_close(w)
        status, out, err = self.finish(p, timeout=15)
        self.assertEqual(status, 0, err)
        return out, err


class Window(BootstrapperTest):
    def test_window_shape_close_and_single_instance(self):
        p = self.start()  # no server: the download fails and the window stays
        d, w = self.window()
        self.assertIsNotNone(w, "no window titled %r" % TITLE)
        x, y, width, height = d.geometry(w)
        self.assertEqual((width, height), (744, 172))
        hints = d.size_hints(w)
        self.assertEqual((hints.min_width, hints.min_height, hints.max_width, hints.max_height), (744, 172, 744, 172),
                         "the window must not be resizable")
        self.assertEqual(len([t for _, t in d.windows() if t == TITLE]), 1)

        second = self.start("--test")
        status, _, _ = self.finish(second, timeout=15)
        self.assertEqual(status, 0)
        self.assertIsNone(p.poll(), "the first copy must carry on")

        out, _ = self.close_and_wait(p, d, w)
        self.assertRegex(out, VERSION_LINE)


class Logging(BootstrapperTest):
    def test_dated_log_in_a_fresh_home_appended_by_a_second_run(self):
        # A server that answers 404 gives an error record at once (no retries).
        self.serve(archives["good"], "--status", "404")
        for run_number in (1, 2):
            p = self.start()
            d, w = self.window()
            self.assertIsNotNone(w)
            self.wait_for_log(r"\[error\] ")
            out, _ = self.close_and_wait(p, d, w)
            self.assertRegex(out, VERSION_LINE)
            self.assertEqual(len(VERSION_LINE.findall(self.log_text())), run_number)
        self.assertNotIn("[debug]", self.log_text())

    def test_week_old_logs_are_pruned_from_the_legacy_folder(self):
        logs = self.home / "Library" / "Kestrova" / "Logs"
        (logs / "old.log").mkdir(parents=True)
        (logs / "sub").mkdir()
        eight_days, six_days = time.time() - 8 * 86400, time.time() - 6 * 86400
        ages = {"a.log": eight_days, "b.log": six_days, "a.LOG": eight_days, "a.log.1": eight_days,
                "a.txt": eight_days, ".log": eight_days, "sub/c.log": eight_days}
        for name, when in ages.items():
            (logs / name).write_text("x")
            os.utime(logs / name, (when, when))
        os.utime(logs / "old.log", (eight_days, eight_days))
        p = self.start()
        d, w = self.window()
        self.close_and_wait(p, d, w)
        self.assertFalse((logs / "a.log").exists())
        for kept in ("b.log", "a.LOG", "a.log.1", "a.txt", ".log", "sub/c.log", "old.log"):
            self.assertTrue((logs / kept).exists(), kept)

    def test_unwritable_log_folder_ends_with_a_reason_and_no_window(self):
        # Root may write anywhere: a file where the log folder belongs is what stops it.
        logs = self.home / "Library" / "Application Support" / "Kestrova" / "Logs"
        logs.mkdir(parents=True)
        (logs / "HVOS Online Installer").write_text("not a folder")
        p = self.start()
        status, out, err = self.finish(p, timeout=20)
        self.assertNotEqual(status, 0)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertIn("HVOS Online Installer", err)
        d, w = self.window(timeout=0.5)
        self.assertIsNone(w)


class Download(BootstrapperTest):
    def test_good_installer_is_started_and_the_bootstrapper_quits(self):
        for args, name, expected in ((), "HalviumOstrel", []), (("--test",), "HalviumOstrelTest", ["--test"]):
            with self.subTest(args=args):
                server = self.serve(archives["good"])
                p = self.start(*args)
                status, out, err = self.finish(p)
                self.assertEqual(status, 0, out + err)
                server.stop()
                self.assertTrue(any("GET /InstallerDownload.ashx?installer=%s&platform=Mac64 200" % name in r
                                    for r in server.requests()), server.requests())
                archive = self.home / "Library" / "Caches" / "Kestrova" / "Installer" / "Halvium Ostrel Installer.zip"
                self.assertEqual(archive.read_bytes(), archives["good"].read_bytes())
                self.assertEqual(self.wait_for_starts(1 if not args else 2)[-1], expected)

    def test_served_by_nginx(self):
        """The site makers deploy, on Debian's nginx, serves what the program needs."""
        for name in ("HalviumOstrel", "HalviumOstrelTest"):
            shutil.copyfile(archives["good"], self.served / (name + ".zip"))
        nginx_dir = self.home.parent / ("nginx-" + self.home.name)
        nginx_dir.mkdir()
        run(SCRIPTS / "nginx-test-server.sh", "start", nginx_dir, PORT, self.served, ca / "server.pem",
            ca / "server.key")
        self.addCleanup(subprocess.run, [str(SCRIPTS / "nginx-test-server.sh"), "stop", str(nginx_dir)])
        status, out, err = self.finish(self.start("--test"))
        self.assertEqual(status, 0, out + err)
        self.assertEqual(self.wait_for_starts(1)[-1], ["--test"])
        self.assertIn("installer=HalviumOstrelTest&platform=Mac64", (nginx_dir / "access.log").read_text())

    def test_stale_files_in_the_unpack_folder_are_removed(self):
        unpack = self.home / "Library" / "Caches" / "Kestrova" / "Installer" / "zip"
        unpack.mkdir(parents=True)
        (unpack / "stale.txt").write_text("from an earlier run")
        self.serve(archives["good"])
        status, out, err = self.finish(self.start())
        self.assertEqual(status, 0, out + err)
        self.assertFalse((unpack / "stale.txt").exists())
        self.assertTrue((unpack / INSTALLER).is_dir())

    def test_length_not_announced(self):
        self.serve(archives["good"], "--no-length")
        status, out, err = self.finish(self.start())
        self.assertEqual(status, 0, out + err)
        self.assertEqual(len(self.wait_for_starts(1)), 1)

    def check_failure(self, record, *server_options, archive=None, ca_bundle=None, serve=True, timeout=30):
        if serve:
            self.serve(archive or archives["good"], *server_options)
        p = self.start(ca_bundle=ca_bundle)
        d, w = self.window()
        self.assertIsNotNone(w)
        text = self.wait_for_log(record, timeout=timeout)
        time.sleep(0.5)
        self.assertIsNone(p.poll(), "the window stays open after a failure")
        self.close_and_wait(p, d, w)
        self.assertEqual(self.installer_starts(), [], "nothing may be started")
        return text

    def test_failures_end_on_failed_with_the_window_open(self):
        cases = {
            "unsigned": r"download failed: Caught exception: installer failed verification: .+",
            "other-key": r"download failed: Caught exception: installer failed verification: .+",
            "altered": r"download failed: Caught exception: installer failed verification: .+",
            "extra-file": r"download failed: Caught exception: installer failed verification: .+",
            "not-zip": r"download failed: Caught exception: installer unzip failed with status code [1-9]\d*",
            "no-app": r"failed to start process \[.*Halvium Ostrel Installer\.app \]; error \[Caught exception: "
                      r"unable to find bundle\][\s\S]*failed to launch installer with admin priveleges",
        }
        for name, record in cases.items():
            with self.subTest(archive=name):
                self.setUp()
                try:
                    self.check_failure(record, archive=archives[name])
                finally:
                    self.doCleanups()

    def test_truncated_transfer(self):
        # Every answer breaks off half-way: the second request asks for the rest, and the
        # installer starts from the whole archive.
        size = archives["good"].stat().st_size
        server = self.serve(archives["good"], "--truncate-after", str(size // 2 + 1))
        status, out, err = self.finish(self.start())
        self.assertEqual(status, 0, out + err)
        self.assertEqual(len(self.wait_for_starts(1)), 1)
        self.assertTrue(any(" 206 " in r and "range=bytes=%d-" % (size // 2 + 1) in r for r in server.requests()),
                        server.requests())

    NOTHING_ARRIVED = r"failed to start download: Caught exception: download task not created"

    def test_untrusted_certificate_authority(self):
        # The server's certificate is from the test authority, which this run does not trust.
        server = self.serve(archives["good"])
        text = self.check_failure(self.NOTHING_ARRIVED, ca_bundle="/etc/ssl/certs/ca-certificates.crt", serve=False)
        self.assertFalse(any(" 200 " in r for r in server.requests()), "no request may get through")
        self.assertRegex(text, r"\[error\] no answer from the update server: .*(certificate|SSL)")
        archive = self.home / "Library" / "Caches" / "Kestrova" / "Installer" / "Halvium Ostrel Installer.zip"
        self.assertFalse(archive.exists() and archive.stat().st_size > 0, text)


class SelfCopy(BootstrapperTest):
    def target(self):
        return self.home / "Library" / "Application Support" / "Kestrova" / "Halvium Ostrel" / "Halvium Ostrel.app"

    def install(self, version):
        target = self.target()
        shutil.copytree(APP.parents[2], target, symlinks=True)
        plist = target / "Contents" / "Info.plist"
        plist.write_text(plist.read_text().replace("<string>%s</string>" % VERSION, "<string>%s</string>" % version))
        (target / "Contents" / "marker").write_text(version)

    def run_once(self, app=APP):
        p = self.start(app=app)
        d, w = self.window()
        self.assertIsNotNone(w)
        self.close_and_wait(p, d, w)

    def test_copy_made_replaced_or_kept(self):
        older, newer, longer = version_neighbours(VERSION)
        for installed, replaced in ((None, True), (older, True), (VERSION, False), (newer, False), (longer, False),
                                    ("not a version", True)):
            with self.subTest(installed=installed):
                shutil.rmtree(self.target().parent, ignore_errors=True)
                if installed:
                    self.install(installed)
                self.run_once()
                target = self.target()
                self.assertTrue((target / "Contents" / "MacOS" / "Halvium Ostrel").exists())
                self.assertTrue(os.access(target / "Contents" / "MacOS" / "Halvium Ostrel", os.X_OK))
                self.assertEqual(not (target / "Contents" / "marker").exists(), replaced)
                self.assertFalse(pathlib.Path(str(target) + ".partial").exists())
                # A copy whose version cannot be read is repaired, not reported on every run.
                self.assertNotIn("failed to copy", self.log_text())

    def test_never_copied_from_the_copy_itself_and_leftovers_removed(self):
        self.install(VERSION)
        partial = pathlib.Path(str(self.target()) + ".partial")
        partial.mkdir()
        (partial / "half").write_text("interrupted")
        self.run_once(self.target() / "Contents" / "MacOS" / "Halvium Ostrel")
        self.assertTrue((self.target() / "Contents" / "marker").exists())
        self.assertFalse(partial.exists())


class NoDisplay(BootstrapperTest):
    def test_one_clear_line_status_1_and_nothing_else_done(self):
        missing = ":%d" % next(n for n in range(239, 140, -1) if not os.path.exists("/tmp/.X11-unix/X%d" % n))
        # Unset or empty, the framework tries :0.0, which is hidden from the program: its
        # requests then cannot reach the server either.
        cases = [(missing, missing, "", ()), ("not-a-display", "not-a-display", "", ()),
                 (None, ":0.0", " (DISPLAY is not set)", WITHOUT_DISPLAYS),
                 ("", ":0.0", " (DISPLAY is not set)", WITHOUT_DISPLAYS)]
        server = self.serve(archives["good"])
        for display, tried, note, wrapper in cases:
            with self.subTest(display=display):
                status, out, err = self.finish(self.start(DISPLAY=display, wrapper=wrapper), timeout=30)
                self.assertEqual(status, 1, out + err)
                why = 'cannot open the X display "%s"%s; the installer needs an X11 or XWayland session' % (tried, note)
                self.assertEqual(err.splitlines(), ["Halvium Ostrel: " + why])
                self.assertIn("[error] " + why, self.wait_for_log(re.escape(why)))
        self.assertEqual(server.requests(), [])
        self.assertFalse((self.home / "Library" / "Application Support" / "Kestrova" / "Halvium Ostrel").exists())
        self.assertFalse((self.home / "Library" / "Caches" / "Kestrova" / "Installer").exists())
        self.assertEqual(list(self.home.glob("core*")), [])

if __name__ == "__main__":
    unittest.main(verbosity=2)
