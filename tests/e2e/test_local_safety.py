#!/usr/bin/python3
"""End-to-end tests of the way from the downloaded archive to the started installer.

What runs is what was verified: an archive that makes its files writable for everyone is
unpacked into a private folder and its files lose those rights; an installer that is a
symbolic link is refused, wherever the link leads; a linked cache folder is not cleaned
through. And the unpack, which runs inside the program, ends with it. Uses the harness of
test_bootstrapper.py. Needs root.
"""

import ctypes
import os
import pathlib
import re
import shutil
import signal
import stat
import sys
import threading
import time
import unittest
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import test_bootstrapper as tb  # noqa: E402
from test_bootstrapper import INSTALLER, BootstrapperTest  # noqa: E402


def setUpModule():
    tb.setUpModule()


def cache_folder(home):
    return home / "Library" / "Caches" / "Kestrova" / "Installer"


def zip_tree(folder, archive, mode_for=None, links=None):
    """Zips folder's content; mode_for(relative path, is_folder) gives the mode stored for an
    entry, links maps entry names to link targets stored as symbolic links."""
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for path in sorted(folder.rglob("*")):
            name = str(path.relative_to(folder)) + ("/" if path.is_dir() else "")
            info = zipfile.ZipInfo(name)
            mode = stat.S_IMODE(path.lstat().st_mode)
            if mode_for:
                mode = mode_for(name, path.is_dir())
            info.external_attr = ((stat.S_IFDIR if path.is_dir() else stat.S_IFREG) | mode) << 16
            z.writestr(info, b"" if path.is_dir() else path.read_bytes())
        for name, target in (links or {}).items():
            info = zipfile.ZipInfo(name)
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(info, target)
    return archive


class VerifiedIsWhatRuns(BootstrapperTest):
    def failure(self, archive, record):
        """Runs the program against archive, expecting the failure record and no start."""
        self.serve(archive)
        p = self.start()
        d, w = self.window()
        self.assertIsNotNone(w)
        text = self.wait_for_log(record)
        time.sleep(0.5)
        self.assertIsNone(p.poll(), "the window stays open after a failure")
        self.close_and_wait(p, d, w)
        self.assertEqual(self.installer_starts(), [], "nothing may be started")
        return text

    def test_world_writable_archive_is_unpacked_privately(self):
        def everyone_writes(name, is_folder):
            return 0o777 if is_folder or name.endswith("halvium-ostrel-installer") else 0o666

        source = self.home.parent / ("open-" + self.home.name)
        tb.make_bundle(source)
        archive = zip_tree(source, self.home.parent / ("open-%s.zip" % self.home.name), everyone_writes)
        self.serve(archive)
        status, out, err = self.finish(self.start())
        self.assertEqual(status, 0, out + err)
        self.assertEqual(len(self.wait_for_starts(1)), 1)

        unpack = cache_folder(self.home) / "zip"
        self.assertEqual(stat.S_IMODE(unpack.lstat().st_mode), 0o700)
        writable = []
        for folder, names, files in os.walk(unpack):
            for name in names + files:
                mode = os.lstat(os.path.join(folder, name)).st_mode
                if not stat.S_ISLNK(mode) and mode & (stat.S_IWGRP | stat.S_IWOTH):
                    writable.append(os.path.join(folder, name))
        self.assertEqual(writable, [])

    def test_installer_that_is_a_link_is_refused(self):
        """A link into the home (to a signed copy) and a dangling one: neither is verified
        by way of the link, and nothing starts."""
        for case in ("into-home", "dangling"):
            with self.subTest(case=case):
                self.setUp()
                try:
                    real = tb.make_bundle(self.home / "elsewhere")
                    target = str(real) if case == "into-home" else str(self.home / "nothing.app")
                    empty = self.home.parent / ("empty-" + self.home.name)
                    empty.mkdir()
                    archive = zip_tree(empty, self.home.parent / ("link-%s.zip" % self.home.name),
                                       links={INSTALLER: target})
                    self.failure(archive, r"download failed: Caught exception: installer failed verification: "
                                          r"bundle is a symbolic link")
                finally:
                    self.doCleanups()

    def test_linked_cache_folder_is_not_cleaned_through(self):
        elsewhere = self.home / "elsewhere"
        (elsewhere / "zip").mkdir(parents=True)
        (elsewhere / "zip" / "keep.txt").write_text("not the program's")
        cache_folder(self.home).parent.mkdir(parents=True)
        cache_folder(self.home).symlink_to(elsewhere)
        self.failure(tb.archives["good"], r"download failed: Caught exception: the unpack folder's parent is a "
                                          r"symbolic link")
        self.assertEqual((elsewhere / "zip" / "keep.txt").read_text(), "not the program's")


class SwapAfterTheCheck(BootstrapperTest):
    """Someone who can reach the unpacked files replaces the installer's program the moment
    the check has read it; what runs is still the program that was checked."""

    PROGRAM = pathlib.Path(INSTALLER) / "Contents" / "MacOS" / "halvium-ostrel-installer"

    def archive(self):
        source = self.home.parent / ("swap-" + self.home.name)

        def pad(app):
            # Hashed before the program (names sort so), and unzipped after it: time for
            # the watcher to be in place before the check reads the program.
            with open(app / "Contents" / "AAA.bin", "wb") as f:
                f.truncate(64 << 20)

        tb.make_bundle(source, pad)
        tb.run(tb.CODESIGN, "sign", "--key", tb.PRIVATE_KEY, source / INSTALLER)
        archive = self.home.parent / ("swap-%s.zip" % self.home.name)
        names = [str(self.PROGRAM)] + sorted(str(p.relative_to(source)) for p in source.rglob("*")
                                             if p.relative_to(source) != self.PROGRAM)
        tb.run("sh", "-c", 'cd "$1" && shift && zip -q -y -1 "$@"', "zip", source, archive, *names)
        shutil.rmtree(source)
        return archive

    def swap_on_first_read(self, program, replacement, done):
        libc = ctypes.CDLL(None, use_errno=True)
        watch = libc.inotify_init1(os.O_CLOEXEC)
        try:
            deadline = time.time() + 60
            while not program.exists():
                if time.time() > deadline:
                    return
                time.sleep(0.002)
            if libc.inotify_add_watch(watch, bytes(program), 0x1) < 0:  # IN_ACCESS
                return
            os.read(watch, 4096)
            os.rename(replacement, program)
            done.set()
        finally:
            os.close(watch)

    def test_program_replaced_after_the_check_never_runs(self):
        replacement = self.home / "replacement"
        marker = self.home / "replacement ran"
        replacement.write_text("#!/bin/sh\necho ran > '%s'\n" % marker)
        replacement.chmod(0o755)
        program = cache_folder(self.home) / "zip" / self.PROGRAM
        swapped = threading.Event()
        watcher = threading.Thread(target=self.swap_on_first_read, args=(program, replacement, swapped),
                                   daemon=True)
        watcher.start()

        self.serve(self.archive())
        status, out, err = self.finish(self.start())
        watcher.join(10)
        self.assertTrue(swapped.is_set(), "the program was never replaced: the check did not read it")
        self.assertEqual(status, 0, out + err)
        self.assertEqual(len(self.wait_for_starts(1)), 1, "the checked program runs")
        time.sleep(0.5)
        self.assertFalse(marker.exists(), "the replaced program ran")


class UnpackStopsWithTheProgram(BootstrapperTest):
    """The unpack runs inside the program: when the program ends, whatever way, it ends, and
    nothing of it goes on writing or runs."""
    big = None

    @classmethod
    def setUpClass(cls):
        # Zeros deflate to almost nothing: a small download that takes a while to unpack.
        folder = tb.work / "big"
        (folder / INSTALLER / "Contents").mkdir(parents=True)
        with open(folder / INSTALLER / "Contents" / "payload.bin", "wb") as f:
            f.truncate(1024 << 20)
        cls.big = tb.work / "big.zip"
        tb.run("sh", "-c", 'cd "$1" && zip -q -r -1 "$2" .', "zip", folder, cls.big)
        shutil.rmtree(folder)

    def payload(self):
        return cache_folder(self.home) / "zip" / INSTALLER / "Contents" / "payload.bin"

    def wait_for_the_unpack(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.payload().exists() and self.payload().stat().st_size > 0:
                return
            time.sleep(0.005)
        self.fail("the unpack did not begin")

    def assert_nothing_goes_on(self, namespace):
        size = self.payload().stat().st_size
        time.sleep(1.0)
        self.assertEqual(self.payload().stat().st_size, size, "the unpack carried on")
        self.assertLess(size, 1024 << 20)
        self.assertEqual(self.installer_starts(), [])
        self.assertEqual(self.processes_in(namespace), [], "a process of the program is left")

    def program_of(self, p):
        """The program's own process among the harness process's descendants."""
        pending = [p.pid]
        while pending:
            pid = pending.pop(0)
            try:
                if pathlib.Path("/proc/%d/comm" % pid).read_text().startswith("Halvium Ostrel"):
                    return pid
                for task in pathlib.Path("/proc/%d/task" % pid).iterdir():
                    pending += [int(c) for c in (task / "children").read_text().split()]
            except OSError:
                continue
        self.fail("the program's process was not found")

    def test_killed_program_leaves_nothing_running(self):
        self.serve(self.big)
        p = self.start()
        self.wait_for_the_unpack()
        program = self.program_of(p)
        namespace = os.readlink("/proc/%d/ns/mnt" % program)
        os.kill(program, signal.SIGKILL)
        self.finish(p, timeout=10)
        self.assert_nothing_goes_on(namespace)

    def test_stopped_program_ends_its_unpack_and_quits_promptly(self):
        self.serve(self.big)
        p = self.start()
        self.wait_for_the_unpack()
        program = self.program_of(p)
        namespace = os.readlink("/proc/%d/ns/mnt" % program)
        began = time.monotonic()
        os.kill(program, signal.SIGTERM)
        self.finish(p, timeout=5)
        print("stopped during the unpack: ended after %.3f s" % (time.monotonic() - began), file=sys.stderr)
        self.assertRegex(self.log_text(), tb.VERSION_LINE)
        self.assert_nothing_goes_on(namespace)


class VersionFloor(BootstrapperTest):
    """The program built with a version floor (OSTREL_FLOOR_APP, OSTREL_FLOOR_VERSION)."""

    def setUp(self):
        self.app = os.environ.get("OSTREL_FLOOR_APP")
        self.floor = os.environ.get("OSTREL_FLOOR_VERSION")
        if not self.app or not self.floor:
            self.skipTest("needs a program built with a version floor (the version_floor_e2e test)")
        super().setUp()

    def installer_of_version(self, version):
        source = self.home.parent / ("v%s-%s" % (version, self.home.name))
        app = tb.make_bundle(source)
        plist = app / "Contents" / "Info.plist"
        plist.write_text(re.sub(r"(<key>CFBundleVersion</key>\s*<string>)[^<]*", r"\g<1>" + version,
                                plist.read_text()))
        tb.run(tb.CODESIGN, "sign", "--key", tb.PRIVATE_KEY, app)
        return tb.zip_folder(source, self.home.parent / ("v%s-%s.zip" % (version, self.home.name)))

    def test_signed_installer_below_the_floor_is_refused_and_the_floor_itself_starts(self):
        parts = [int(p) for p in self.floor.split(".")]
        below = ".".join(str(p) for p in parts[:3] + [parts[3] - 1])
        self.serve(self.installer_of_version(below))
        p = self.start(app=self.app)
        d, w = self.window()
        self.assertIsNotNone(w)
        self.wait_for_log(r"download failed: Caught exception: installer version %s is older than the oldest "
                          r"allowed, %s" % (re.escape(below), re.escape(self.floor)))
        self.close_and_wait(p, d, w)
        self.assertEqual(self.installer_starts(), [], "nothing may be started")

        self.doCleanups()
        BootstrapperTest.setUp(self)
        self.serve(self.installer_of_version(self.floor))
        status, out, err = self.finish(self.start(app=self.app))
        self.assertEqual(status, 0, out + err)
        self.assertEqual(len(self.wait_for_starts(1)), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
