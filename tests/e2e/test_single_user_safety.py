#!/usr/bin/python3
"""End-to-end tests of what one user's program may do to files and to other users.

The program file started on its own copies nothing; another account's lock or copy does
not stop ours; a linked legacy log folder keeps the files behind it; a stop by signal is
an orderly quit that leaves the log complete. Uses the harness of test_bootstrapper.py.
Needs root.
"""

import fcntl
import os
import pathlib
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import test_bootstrapper as tb  # noqa: E402
from test_bootstrapper import APP, BootstrapperTest  # noqa: E402

OLD_LOCK_NAME = "juceAppLock_Halvium Ostrel"


def setUpModule():
    tb.setUpModule()


def private_var_tmp(folder):
    """A command prefix that runs the rest with folder mounted over /var/tmp, so that what
    the test puts there concerns nobody else on the machine."""
    return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
            'mount --bind "$0" /var/tmp && exec "$@"', str(folder)]


class ProgramFileOnItsOwn(BootstrapperTest):
    def test_nothing_but_a_bundle_is_copied(self):
        """Started from a folder full of other files (Downloads, the home folder itself),
        the program file has no bundle: nothing is copied, the folder's files stay put."""
        for folder_name in ("Downloads", "."):
            with self.subTest(folder=folder_name):
                self.setUp()
                try:
                    support = self.home / "Library" / "Application Support" / "Kestrova" / "Halvium Ostrel"
                    folder = self.home / folder_name
                    folder.mkdir(exist_ok=True)
                    (folder / "holiday.mp4").write_bytes(b"\0" * 4096)
                    (folder / "tax").mkdir()
                    (folder / "tax" / "2025.pdf").write_text("private")
                    program = folder / "Halvium Ostrel"
                    shutil.copy2(APP, program)

                    p = self.start(app=program)
                    d, w = self.window()
                    self.assertIsNotNone(w, "the program runs all the same")
                    self.close_and_wait(p, d, w)

                    self.assertEqual(list(support.iterdir()) if support.exists() else [], [])
                    for name in ("holiday.mp4", "2025.pdf"):
                        self.assertEqual(len(list(self.home.rglob(name))), 1, name)
                    self.assertRegex(self.log_text(), r"\[info\] bootstrapper not copied to kestrova folder: "
                                                      r".*Halvium Ostrel is not the program of an application bundle")
                finally:
                    self.doCleanups()


class OtherUsers(BootstrapperTest):
    def make_account(self):
        """A second account with a home of its own, removed afterwards."""
        name = "ostrel-e2e-%d" % os.getpid()
        base = pathlib.Path(tempfile.mkdtemp(prefix="ostrel-other-"))
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        os.chmod(base, 0o755)
        home = base / "home"
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", str(home),
                        "--shell", "/usr/sbin/nologin", name], check=True)
        self.addCleanup(subprocess.run, ["userdel", name], check=False)
        # Runs before the account is removed: nothing of it may still be running then.
        self.addCleanup(self.kill_all)
        entry = pwd.getpwnam(name)
        home.mkdir(mode=0o700)
        os.chown(home, entry.pw_uid, entry.pw_gid)
        return entry

    def test_another_account_neither_blocks_nor_is_blocked(self):
        """The other account holds a lock where the framework kept its one for everybody,
        and runs its own copy: ours still shows its window and does its job."""
        other = self.make_account()
        var_tmp = self.home.parent / ("var-tmp-" + self.home.name)
        var_tmp.mkdir()
        os.chmod(var_tmp, 0o1777)
        old_lock = var_tmp / OLD_LOCK_NAME
        held = open(old_lock, "w")
        self.addCleanup(held.close)
        os.chown(old_lock, other.pw_uid, other.pw_gid)
        os.chmod(old_lock, 0o666)
        fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)

        env = self.environment(HOME=other.pw_dir, XDG_RUNTIME_DIR=None)
        theirs = subprocess.Popen(private_var_tmp(var_tmp) + [
            "setpriv", "--reuid", str(other.pw_uid), "--regid", str(other.pw_gid), "--clear-groups", "--",
            str(APP)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(theirs)
        d, w = self.window()
        self.assertIsNotNone(w, "the other account's copy shows its window")

        self.serve(tb.archives["good"])
        ours = self.start(wrapper=private_var_tmp(var_tmp))
        status, out, err = self.finish(ours)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(len(self.wait_for_starts(1)), 1, "ours started the installer")
        self.assertIsNone(theirs.poll(), "the other account's copy carries on")

    def test_second_copy_of_the_same_user_ends_at_once_without_a_runtime_folder(self):
        """Without a runtime folder the lock lives in the user's cache; it still keeps a
        second copy out."""
        p = self.start(XDG_RUNTIME_DIR=None)
        d, w = self.window()
        self.assertIsNotNone(w)
        status, _, _ = self.finish(self.start(XDG_RUNTIME_DIR=None), timeout=15)
        self.assertEqual(status, 0)
        self.assertIsNone(p.poll(), "the first copy must carry on")
        self.assertEqual(len([t for _, t in d.windows() if t == tb.TITLE]), 1)
        self.close_and_wait(p, d, w)
        locks = self.home / "Library" / "Caches" / "Kestrova" / "Locks"
        self.assertEqual(locks.stat().st_mode & 0o777, 0o700)


class LinkedLegacyLogs(BootstrapperTest):
    def test_files_behind_a_linked_log_folder_survive(self):
        elsewhere = self.home.parent / ("elsewhere-" + self.home.name)
        elsewhere.mkdir()
        week_old = time.time() - 8 * 86400
        (elsewhere / "a.log").write_text("not ours")
        os.utime(elsewhere / "a.log", (week_old, week_old))
        legacy = self.home / "Library" / "Kestrova"
        legacy.mkdir(parents=True)
        (legacy / "Logs").symlink_to(elsewhere)

        p = self.start()
        d, w = self.window()
        self.assertIsNotNone(w)
        self.close_and_wait(p, d, w)
        self.assertTrue((elsewhere / "a.log").exists())
        self.assertRegex(self.log_text(), r"\[info\] old logs not removed: .*/Library/Kestrova/Logs is a symbolic link")


class Stopped(BootstrapperTest):
    def test_stop_by_signal_mid_download(self):
        """SIGTERM and SIGINT quit as closing the window does; even SIGKILL leaves the
        Version line on disk. Nothing is started either way."""
        size = tb.archives["good"].stat().st_size
        for sig, expected_status in ((signal.SIGTERM, 0), (signal.SIGINT, 0), (signal.SIGKILL, -signal.SIGKILL)):
            with self.subTest(signal=sig.name):
                self.setUp()
                try:
                    # The transfer writes beside the archive, which appears only once complete.
                    archive = (self.home / "Library" / "Caches" / "Kestrova" / "Installer" /
                               "Halvium Ostrel Installer.zip.partial")
                    # About a minute for the whole archive: the signal comes mid-way.
                    self.serve(tb.archives["good"], "--throttle", str(max(1, size // 60)))
                    p = self.start()
                    # The archive file is opened when the transfer starts (and written in
                    # blocks, so it may stay empty for a while).
                    deadline = time.time() + 30
                    while not archive.exists() and time.time() < deadline:
                        time.sleep(0.1)
                    self.assertTrue(archive.exists(), "the download is under way")
                    time.sleep(1)
                    p.send_signal(sig)
                    status, out, err = self.finish(p, timeout=5)
                    self.assertEqual(status, expected_status, out + err)
                    self.assertRegex(self.log_text(), tb.VERSION_LINE)
                    self.assertEqual(self.installer_starts(), [])
                finally:
                    self.doCleanups()


if __name__ == "__main__":
    unittest.main(verbosity=2)
