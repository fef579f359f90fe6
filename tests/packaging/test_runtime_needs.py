#!/usr/bin/python3
"""What the shipped program needs at run time must already be on every Debian 12 desktop:
each library it loads, and each tool it starts, comes from a package on the desktop list
(packaging/desktop-packages.txt)."""

import os
import pathlib
import re
import shutil
import subprocess
import unittest

SOURCE_DIR = pathlib.Path(os.environ.get("OSTREL_SOURCE_DIR") or pathlib.Path(__file__).resolve().parents[2])
BINARY_DIR = pathlib.Path(os.environ.get("OSTREL_BINARY_DIR", SOURCE_DIR / "build"))
PROGRAM = pathlib.Path(os.environ.get("OSTREL_PROGRAM",
                                      BINARY_DIR / "Halvium Ostrel.app" / "Contents" / "MacOS" / "Halvium Ostrel"))
PACKAGING = SOURCE_DIR / "packaging"


def names(path):
    return {line.split()[0] for line in path.read_text().splitlines() if line.strip() and not line.startswith("#")}


def desktop_packages():
    return names(PACKAGING / "desktop-packages.txt")


def runtime_tools():
    rows = []
    for line in (PACKAGING / "runtime-tools.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            tool, package = line.split()
            rows.append((tool, package))
    return rows


def spellings(path):
    """path and its other spelling on a merged /usr."""
    path = str(path)
    if path.startswith(("/usr/lib/", "/usr/bin/")):
        return [path, path[len("/usr"):]]
    if path.startswith(("/lib/", "/bin/")):
        return [path, "/usr" + path]
    return [path]


def owners(paths):
    """The package that installed each path (None where none did), in one dpkg query."""
    asked = sorted({s for p in paths for s in spellings(p)})
    done = subprocess.run(["dpkg-query", "-S"] + asked, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    found = {}
    for line in done.stdout.splitlines():
        package, _, path = line.partition(": ")
        if "," not in package and "diversion" not in line:
            found[path.strip()] = package.split(":")[0].strip()
    return {p: next((found[s] for s in spellings(p) if s in found), None) for p in paths}


def needed(program):
    dynamic = subprocess.run(["readelf", "-d", str(program)], check=True, stdout=subprocess.PIPE, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)


def loaded(program):
    """Every library the dynamic loader maps for the program, with its path."""
    out = subprocess.run(["ldd", str(program)], check=True, stdout=subprocess.PIPE, text=True).stdout
    libraries = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (\S+) \(", line)
        if m:
            libraries[m.group(1)] = m.group(2)
        elif "not found" in line:
            libraries[line.split()[0]] = None
    return libraries


class RuntimeNeeds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM.exists():
            raise RuntimeError("missing %s: build the project first" % PROGRAM)
        cls.listed = desktop_packages()
        cls.loaded = loaded(PROGRAM)
        tools = [t if t.startswith("/") else shutil.which(t, path="/usr/bin:/bin") for t, _ in runtime_tools()]
        cls.owner = owners([p for p in list(cls.loaded.values()) + tools if p])

    def test_the_list_keeps_its_header(self):
        header = [line for line in (PACKAGING / "desktop-packages.txt").read_text().splitlines()
                  if line.startswith("#")]
        self.assertTrue(any("task-gnome-desktop" in line for line in header), header)

    def test_every_needed_library_comes_from_a_listed_package(self):
        entries = needed(PROGRAM)
        self.assertTrue(entries)
        for soname in entries:
            with self.subTest(library=soname):
                path = self.loaded.get(soname)
                self.assertIsNotNone(path, "%s is not found by the loader" % soname)
                package = self.owner[path]
                self.assertIsNotNone(package, "no package owns %s" % path)
                self.assertTrue(package in self.listed, "%s (%s) is not on every desktop" % (soname, package))

    def test_every_loaded_library_comes_from_a_listed_package(self):
        for soname, path in self.loaded.items():
            with self.subTest(library=soname):
                self.assertIsNotNone(path, "%s is not found by the loader" % soname)
                package = self.owner[path]
                self.assertIsNotNone(package, "no package owns %s" % path)
                self.assertTrue(package in self.listed, "%s (%s) is not on every desktop" % (soname, package))

    def test_logging_libraries_are_built_in(self):
        for soname in needed(PROGRAM):
            self.assertNotRegex(soname, r"^lib(spdlog|fmt)\.so")

    def test_every_tool_comes_from_a_listed_package(self):
        for tool, package in runtime_tools():
            with self.subTest(tool=tool):
                self.assertTrue(package in self.listed, "%s is not on every desktop" % package)
                found = tool if tool.startswith("/") else shutil.which(tool, path="/usr/bin:/bin")
                if found and os.path.exists(found):
                    self.assertEqual(self.owner[found], package, "%s is not the one %s installs" % (found, package))


if __name__ == "__main__":
    unittest.main()
