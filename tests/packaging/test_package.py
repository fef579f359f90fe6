#!/usr/bin/python3
"""The Debian package and the portable download that scripts/package.sh makes: what they
hold, Debian's and the desktop's own checks, and that a second packaging gives the same
bytes."""

import os
import pathlib
import subprocess
import tarfile
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("OSTREL_SOURCE_DIR") or pathlib.Path(__file__).resolve().parents[2])
BINARY_DIR = pathlib.Path(os.environ.get("OSTREL_BINARY_DIR", SOURCE_DIR / "build"))
DIST = pathlib.Path(os.environ.get("OSTREL_DIST", BINARY_DIR / "dist-test"))
APP_ID = "com.kestrova.halviumostrel.bootstrapper"
VERSION = "3.0.0.35"
DEB = DIST / ("halvium-ostrel-installer_%s_amd64.deb" % VERSION)
TARBALL = DIST / ("Halvium-Ostrel-Installer-%s-x86_64.tar.gz" % VERSION)
BUNDLE = "usr/lib/halvium-ostrel-installer/Halvium Ostrel.app"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)

# Lintian warnings that stay, each for a reason (none may be an error).
KEPT_WARNINGS = {
}


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs)


def listed():
    return {line.strip() for line in (SOURCE_DIR / "packaging" / "desktop-packages.txt").read_text().splitlines()
            if line.strip() and not line.startswith("#")}


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for artifact in (DEB, TARBALL):
            if not artifact.exists():
                raise RuntimeError("missing %s: run scripts/package.sh first" % artifact)
        cls.unpacked = pathlib.Path(tempfile.mkdtemp(prefix="ostrel-deb-"))
        subprocess.run(["dpkg-deb", "-x", str(DEB), str(cls.unpacked)], check=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", str(cls.unpacked)])

    def field(self, name):
        return run("dpkg-deb", "-f", DEB, name).stdout.strip()

    def test_contents(self):
        u = self.unpacked
        program = u / BUNDLE / "Contents" / "MacOS" / "Halvium Ostrel"
        self.assertTrue(os.access(program, os.X_OK))
        self.assertTrue((u / BUNDLE / "Contents" / "Info.plist").is_file())
        link = u / "usr" / "bin" / "halvium-ostrel-installer"
        self.assertTrue(link.is_symlink())
        self.assertEqual(os.path.realpath(link), str(program))
        for path in ("usr/share/applications/%s.desktop" % APP_ID, "usr/share/metainfo/%s.metainfo.xml" % APP_ID,
                     "usr/share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
                     "usr/share/doc/halvium-ostrel-installer/copyright",
                     "usr/share/doc/halvium-ostrel-installer/changelog.gz",
                     "usr/share/man/man1/halvium-ostrel-installer.1.gz"):
            self.assertTrue((u / path).is_file(), path)
        for size in ICON_SIZES:
            png = u / ("usr/share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, APP_ID))
            identify = run("identify", "-format", "%w %h", png).stdout.strip()
            self.assertEqual(identify, "%d %d" % (size, size))

    def test_control(self):
        self.assertEqual(self.field("Package"), "halvium-ostrel-installer")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertIn("fonts-noto-cjk", self.field("Recommends"))
        depends = [clause.split("|")[0].split("(")[0].strip() for clause in self.field("Depends").split(",")]
        tools = [line.split()[1] for line in (SOURCE_DIR / "packaging" / "runtime-tools.txt").read_text().splitlines()
                 if line.strip() and not line.startswith("#")]
        for tool_package in tools:
            self.assertIn(tool_package, depends)
        self.assertIn("libc6", depends)
        self.assertEqual(set(depends) - listed(), set())

    def test_lintian_reports_no_errors(self):
        done = run("lintian", "--tag-display-limit", "0", DEB)
        tags = [line for line in done.stdout.splitlines() if line[:2] in ("E:", "W:")]
        errors = [t for t in tags if t.startswith("E:")]
        self.assertEqual(errors, [], done.stdout)
        unexplained = [t for t in tags if t.startswith("W:") and t.split()[2] not in KEPT_WARNINGS]
        self.assertEqual(unexplained, [], done.stdout)

    def test_desktop_entries_and_metainfo_validate(self):
        entries = [self.unpacked / "usr" / "share" / "applications" / (APP_ID + ".desktop")]
        with tempfile.TemporaryDirectory() as folder:
            with tarfile.open(TARBALL) as t:
                member = next(m for m in t.getmembers() if m.name.endswith(".desktop"))
                t.extract(member, folder, filter="data") if hasattr(tarfile, "data_filter") else t.extract(member, folder)
            entries.append(pathlib.Path(folder) / member.name)
            for entry in entries:
                with self.subTest(entry=entry.name):
                    done = run("desktop-file-validate", entry)
                    self.assertEqual((done.returncode, done.stdout), (0, ""))
        metainfo = self.unpacked / "usr" / "share" / "metainfo" / (APP_ID + ".metainfo.xml")
        done = run("appstreamcli", "validate", "--no-net", "--explain", metainfo)
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_portable_download_layout(self):
        top = "Halvium-Ostrel-Installer-%s-x86_64" % VERSION
        with tarfile.open(TARBALL) as t:
            members = {m.name: m for m in t.getmembers()}
        self.assertEqual({name.split("/")[0] for name in members}, {top})
        program = members[top + "/Halvium Ostrel.app/Contents/MacOS/Halvium Ostrel"]
        self.assertEqual(program.mode & 0o777, 0o755)
        for name in ("/Halvium Ostrel.app/Contents/Info.plist", "/%s.desktop" % APP_ID, "/%s.png" % APP_ID):
            self.assertIn(top + name, members)
        self.assertEqual({(m.uid, m.gid) for m in members.values()}, {(0, 0)})

    def test_packaging_again_gives_the_same_bytes(self):
        # The same build packed twice, at another moment and into another folder.
        with tempfile.TemporaryDirectory() as again:
            # package.sh takes the commit's time when SOURCE_DATE_EPOCH is not set.
            done = run(SOURCE_DIR / "scripts" / "package.sh", BINARY_DIR, again)
            self.assertEqual(done.returncode, 0, done.stdout)
            for artifact in (DEB, TARBALL):
                with self.subTest(artifact=artifact.name):
                    self.assertEqual((pathlib.Path(again) / artifact.name).read_bytes(), artifact.read_bytes())


if __name__ == "__main__":
    unittest.main(verbosity=2)
