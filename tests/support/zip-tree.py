#!/usr/bin/python3
"""Zips the current folder with Python's zipfile, links kept as links.

Usage: zip-tree.py zip64 FILE   deflated, with zip64 records on every file
       zip-tree.py pipe         stored, written to standard output: when that cannot seek,
                                each entry's sizes follow its data
"""

import os
import stat
import sys
import zipfile


def add_tree(z, zip64):
    for root, dirs, files in os.walk("."):
        for n in sorted(dirs + files):
            p = os.path.join(root, n)[2:]
            if os.path.islink(p):
                i = zipfile.ZipInfo(p)
                i.create_system = 3
                i.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(i, os.readlink(p))
            elif os.path.isdir(p) or not zip64:
                z.write(p)
            else:
                with open(p, "rb") as f, z.open(p, "w", force_zip64=True) as o:
                    o.write(f.read())


def main():
    if sys.argv[1] == "zip64":
        with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
            add_tree(z, True)
    else:
        with zipfile.ZipFile(sys.stdout.buffer, "w") as z:
            add_tree(z, False)


if __name__ == "__main__":
    main()
