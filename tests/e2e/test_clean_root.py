#!/usr/bin/python3
"""The release as a user gets it, on a fresh Debian 12 root (scripts/clean-root.sh):

- the package, installed with apt into a minbase root, started through its desktop entry;
- the portable download, unpacked in a minbase root that holds only the packages the
  program needs (the package's Depends, all on the desktop list);
- both without a display.

The program runs as an ordinary user of the root, on a virtual display of the host, against
the local update server on loopback; the root trusts the test certificate authority, the
host does not change. Needs root; the package and the download come from OSTREL_DIST
(scripts/package.sh).
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("OSTREL_SOURCE_DIR") or pathlib.Path(__file__).resolve().parents[2])
BINARY_DIR = pathlib.Path(os.environ.get("OSTREL_BINARY_DIR", SOURCE_DIR / "build"))
DIST = pathlib.Path(os.environ.get("OSTREL_DIST", BINARY_DIR / "dist-test"))
ROOTS = pathlib.Path(os.environ.get("OSTREL_CLEAN_ROOTS", BINARY_DIR / "clean-roots"))
CODESIGN = pathlib.Path(os.environ.get("OSTREL_CODESIGN", BINARY_DIR / "bin" / "ostrel-codesign"))
PRIVATE_KEY = pathlib.Path(os.environ.get("OSTREL_PRIVATE_KEY", BINARY_DIR / "dev-keys" / "private.pem"))
SCRIPTS = SOURCE_DIR / "scripts"
APP_ID = "com.kestrova.halviumostrel.bootstrapper"
USER, UID = "ostrel", 1000

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import xwin  # noqa: E402
from test_bootstrapper import WITHOUT_DISPLAYS, Display, Server  # noqa: E402

work = None
ca = None
minbase = None
debs = None


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kwargs)


def artifact(pattern):
    found = sorted(DIST.glob(pattern))
    if len(found) != 1:
        raise RuntimeError("expected one %s in %s, found %s" % (pattern, DIST, found))
    return found[0]


def setUpModule():
    global work, ca, minbase, debs
    if os.geteuid() != 0:
        raise unittest.SkipTest("the clean-root tests need root (chroot, mounts)")
    for needed in (CODESIGN, PRIVATE_KEY):
        if not needed.exists():
            raise RuntimeError("missing %s: build the project first" % needed)
    ROOTS.mkdir(parents=True, exist_ok=True)
    minbase = pathlib.Path(run(SCRIPTS / "clean-root.sh", "make", ROOTS).stdout.strip().splitlines()[-1])
    debs = ROOTS / "debs"
    work = pathlib.Path(tempfile.mkdtemp(prefix="ostrel-clean-root-", dir=ROOTS))
    unittest.addModuleCleanup(shutil.rmtree, work, ignore_errors=True)
    ca = pathlib.Path(run(SCRIPTS / "test-ca.sh", work / "ca").stdout.strip().splitlines()[-1])
    run(SCRIPTS / "make-sample-installer.sh", work / "sample", PRIVATE_KEY, CODESIGN)


def control_field(deb, field):
    return run("dpkg-deb", "-f", deb, field).stdout.strip()


def depends_names(deb):
    """The package names of the Depends field; of alternatives, the first."""
    names = []
    for clause in control_field(deb, "Depends").split(","):
        first = clause.split("|")[0].strip()
        names.append(re.sub(r"\s*\(.*\)$", "", first).split(":")[0])
    return names


def exec_arguments(value):
    """The Exec value of a desktop entry as an argument list, unquoted as freedesktop.org's
    desktop entry format has it: in double quotes, a backslash keeps the next " ` $ or \\ as
    it is."""
    args, current, quoted, started, i = [], [], False, False, 0
    while i < len(value):
        c = value[i]
        if quoted and c == "\\" and i + 1 < len(value) and value[i + 1] in '"`$\\':
            current.append(value[i + 1])
            i += 1
        elif c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started or current:
                args.append("".join(current))
            current, started = [], False
        else:
            current.append(c)
        i += 1
    if started or current:
        args.append("".join(current))
    return args


def desktop_exec(entry):
    """The Exec key of a desktop entry as arguments, without field codes, and whether it
    asks for the entry's own file (%k)."""
    for line in entry.read_text().splitlines():
        if line.startswith("Exec="):
            # The entry's string escapes first, then the quoting of the command line.
            args = exec_arguments(line[len("Exec="):].replace("\\\\", "\\"))
            return [a for a in args if a not in ("%k", "%f", "%F", "%u", "%U")], "%k" in args
    raise AssertionError("no Exec key in %s" % entry)


class Root:
    """An unpacked copy of the cached minbase root with an ordinary user."""

    def __init__(self):
        self.path = pathlib.Path(tempfile.mkdtemp(prefix="root-", dir=work))
        run("tar", "-xf", minbase, "-C", self.path)
        with open(self.path / "etc" / "passwd", "a") as f:
            f.write("%s:x:%d:%d::/home/%s:/bin/sh\n" % (USER, UID, UID, USER))
        with open(self.path / "etc" / "group", "a") as f:
            f.write("%s:x:%d:\n" % (USER, UID))
        self.home = self.path / "home" / USER
        self.home.mkdir(parents=True)
        os.chown(self.home, UID, UID)
        if not (self.path / "etc" / "resolv.conf").exists() and os.path.exists("/etc/resolv.conf"):
            shutil.copyfile("/etc/resolv.conf", self.path / "etc" / "resolv.conf")

    def command(self, *args, user=False, env=None):
        inner = [str(a) for a in args]
        if user:
            environment = ["HOME=/home/%s" % USER, "USER=" + USER, "PATH=/usr/local/bin:/usr/bin:/bin",
                           "OSTREL_SAMPLE_QUIET=1"] + ["%s=%s" % kv for kv in (env or {}).items() if kv[1] is not None]
            inner = ["/usr/bin/setpriv", "--reuid=%d" % UID, "--regid=%d" % UID, "--clear-groups",
                     "/usr/bin/env", "-i"] + environment + inner
        return [str(SCRIPTS / "clean-root.sh"), "enter", str(self.path), str(debs), "--"] + inner

    def apt_install(self, *packages):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        done = subprocess.run(self.command("apt-get", "install", "-y", "-q", "--no-install-recommends", *packages),
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise AssertionError("apt-get install failed:\n" + done.stdout[-4000:])

    def trust_test_ca(self):
        """Only this root trusts the test authority: the bundle the program reads holds it."""
        bundle = self.path / "etc" / "ssl" / "certs" / "ca-certificates.crt"
        bundle.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(ca / "ca.pem", bundle)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class OwnNetwork:
    """A network namespace with nothing but loopback, held open by a sleeping process: the
    update server and the program meet there on the fixed update port, apart from other runs,
    while the roots are made and filled on the machine's own network."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sh", "-c",
                                        "ip link set lo up && echo ready && exec sleep infinity"],
                                       stdout=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "ready":
            raise RuntimeError("no network namespace")

    def wrap(self, argv):
        return ["nsenter", "--net=/proc/%d/ns/net" % self.holder.pid, "--"] + [str(a) for a in argv]

    def stop(self):
        self.holder.kill()
        self.holder.wait()


class CleanRoot(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.remove)

    def serve(self, network):
        served = pathlib.Path(tempfile.mkdtemp(prefix="served-", dir=work))
        archive = work / "sample" / "archives" / "HalviumOstrel.zip"
        shutil.copyfile(archive, served / "HalviumOstrel.zip")
        # Slow enough that the window can be seen before the installer replaces it.
        server = Server(served, "--throttle", str(max(1, archive.stat().st_size // 3)), wrap=network.wrap,
                        authority=ca)
        self.addCleanup(server.stop)
        return server

    def run_program(self, argv):
        """Runs argv (inside the root, as the user) on a display of its own; the installer it
        starts must be the signed sample, and the window must show on the way."""
        display = Display()
        self.addCleanup(display.stop)
        network = OwnNetwork()
        self.addCleanup(network.stop)
        server = self.serve(network)
        p = subprocess.Popen(network.wrap(self.root.command(*argv, user=True, env={"DISPLAY": display.name})),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        os.environ["DISPLAY"] = display.name
        d = xwin.Display()
        self.addCleanup(d.close)
        window = d.find("Halvium Ostrel", 30)
        out, err = p.communicate(timeout=120)
        self.assertIsNotNone(window, "no window appeared\n" + out + err)
        self.assertEqual(p.returncode, 0, out + err)
        self.assertTrue(any("GET /InstallerDownload.ashx?installer=HalviumOstrel&platform=Mac64 200" in r
                            for r in server.requests()), server.requests())
        home = self.root.home
        record = home / "Halvium Ostrel Installer started.txt"
        deadline = time.time() + 10
        while not record.exists() and time.time() < deadline:
            time.sleep(0.1)
        self.assertTrue(record.exists(), "the installer was not started")
        self.assertTrue((home / "Library" / "Application Support" / "Kestrova" / "Halvium Ostrel" / "Halvium Ostrel.app"
                         / "Contents" / "MacOS" / "Halvium Ostrel").is_file(), "no self-copy")
        logs = list((home / "Library" / "Application Support" / "Kestrova" / "Logs" / "HVOS Online Installer")
                    .glob("Installer_*.log"))
        self.assertEqual(len(logs), 1)
        self.assertIn("Version: ", logs[0].read_text())
        return out

    def check_no_display(self, argv):
        # DISPLAY unset, where no display can be reached: the program tries :0.0.
        done = subprocess.run(WITHOUT_DISPLAYS + self.root.command(*argv, user=True),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertEqual(done.stderr.splitlines(),
                         ['Halvium Ostrel: cannot open the X display ":0.0" (DISPLAY is not set); '
                          "the installer needs an X11 or XWayland session"])

    def test_package_installed_by_apt_starts_from_its_desktop_entry(self):
        deb = artifact("halvium-ostrel-installer_*_amd64.deb")
        shutil.copyfile(deb, self.root.path / "tmp" / deb.name)
        self.root.apt_install("/tmp/" + deb.name)
        self.root.trust_test_ca()
        entry = self.root.path / "usr" / "share" / "applications" / (APP_ID + ".desktop")
        argv, _ = desktop_exec(entry)
        self.run_program(argv)
        self.check_no_display(argv)

    def test_portable_download_runs_where_it_is_unpacked(self):
        deb = artifact("halvium-ostrel-installer_*_amd64.deb")
        listed = {line.strip() for line in (SOURCE_DIR / "packaging" / "desktop-packages.txt").read_text().splitlines()
                  if line.strip() and not line.startswith("#")}
        needed = depends_names(deb)
        self.assertTrue(set(needed) <= listed, set(needed) - listed)
        self.root.apt_install(*needed)
        self.root.trust_test_ca()
        tarball = artifact("Halvium-Ostrel-Installer-*-x86_64.tar.gz")
        downloads = self.root.home / "Downloads"
        downloads.mkdir()
        run("tar", "-xzf", tarball, "-C", downloads)
        run("chown", "-R", "%d:%d" % (UID, UID), downloads)
        top = next(downloads.iterdir())
        entry = top / (APP_ID + ".desktop")
        argv, wants_entry = desktop_exec(entry)
        self.assertTrue(wants_entry)
        inside = "/" + str(entry.relative_to(self.root.path))
        self.run_program(argv + [inside])
        self.check_no_display(argv + [inside])


if __name__ == "__main__":
    unittest.main(verbosity=2)
