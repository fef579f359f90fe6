#!/usr/bin/python3
"""Benchmarks: the bootstrapper against the plain tools, side by side, in one run.

Usage (as root, after scripts/build.sh): bench/run.py [--sizes 16,256,1024] [--runs 5] [--build DIR]
    [--resilience-mib 256] [--binaries-mib 256] [--against REV] [--only e2e]

--against REV builds commit REV in a worktree of its own (/work/wt/bench-REV, or beside the
source tree's parent when /work/wt is missing), with this build's signing key, and runs it
side by side with this build in every end-to-end measurement. --only e2e leaves out all but
the end-to-end measurements (sizes and real binaries).

For each archive size it serves a signed sample installer whose payload makes up the size
from the local update server over HTTPS on loopback, and measures with hyperfine and
/usr/bin/time: end to end (start to installer started) against curl + unzip +
ostrel-codesign verify + start; peak memory; CPU time per GiB against curl's. Then the
start-up to the first window, and verification against sha256sum. In the same run: a
download whose connection is dropped at 50 % and 90 % against an uninterrupted one (bytes
fetched over the archive's size, and time), the start-up while the server accepts
connections and never answers, and end to end on an installer of real, deflated binaries.
Writes a markdown table to bench/results/latest.md with the machine's description.
"""

import argparse
import datetime
import json
import os
import pathlib
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent
SCRIPTS = SOURCE / "scripts"
SERVER = SOURCE / "tools" / "update-server" / "ostrel-update-server"
URL = "https://localhost:8443/InstallerDownload.ashx?installer=HalviumOstrel&platform=Mac64"


def sh(*args, **kw):
    return subprocess.run([str(a) for a in args], check=True, text=True, stdout=subprocess.PIPE, **kw).stdout


def median(values):
    return statistics.median(values) if values else float("nan")


def app_in(build):
    return build / "Halvium Ostrel.app" / "Contents" / "MacOS" / "Halvium Ostrel"


def build_revision(rev, public_key):
    """The program of commit rev, built in a worktree of its own with this build's key."""
    commit = sh("git", "-C", SOURCE, "rev-parse", "--verify", rev + "^{commit}").strip()
    parent = pathlib.Path("/work/wt") if pathlib.Path("/work/wt").is_dir() else SOURCE.parent
    tree = parent / ("bench-" + commit[:7])
    if not tree.exists():
        sh("git", "-C", SOURCE, "worktree", "add", "--detach", tree, commit)
    elif sh("git", "-C", tree, "rev-parse", "HEAD").strip() != commit:
        sys.exit("%s holds another commit" % tree)
    build = tree / "build"
    # Only the program: its tests and tools are not measured.
    subprocess.run(["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DOSTREL_SIGNING_PUBLIC_KEY=%s" % public_key],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["nice", "cmake", "--build", build, "--target", "Bootstrapper"], check=True, stdout=subprocess.DEVNULL)
    return commit[:7], app_in(build)


class Env:
    def __init__(self, build, work):
        self.build, self.work = build, work
        self.app = app_in(build)
        self.codesign = build / "bin" / "ostrel-codesign"
        self.private = build / "dev-keys" / "private.pem"
        self.public = build / "dev-keys" / "public.pem"
        self.ca = pathlib.Path(sh(SCRIPTS / "test-ca.sh", work / "ca").strip().splitlines()[-1])
        self.bundle = self.ca / "ca-bundle.crt"
        self.home = work / "home"
        # A display number nobody else on the machine is using.
        number = next(n for n in range(171, 300)
                      if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n))
        self.xvfb = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                      "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.environ["DISPLAY"] = ":%d" % number
        os.environ["OSTREL_SAMPLE_QUIET"] = "1"
        time.sleep(1)

    def in_namespace(self, *command):
        return [str(SCRIPTS / "with-test-ca.sh"), "--home", str(self.home), str(self.bundle), "--"] + [str(c) for c in command]

    def close(self):
        self.xvfb.terminate()
        self.xvfb.wait()


def serve(env, root, *options):
    ready = env.work / "ready"
    if ready.exists():
        ready.unlink()
    proc = subprocess.Popen([str(SERVER), "--root", str(root), "--port", "8443", "--cert", str(env.ca / "server.pem"),
                             "--key", str(env.ca / "server.key"), "--ready-file", str(ready)] + [str(o) for o in options],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not ready.exists():
        if proc.poll() is not None:
            raise RuntimeError("update server did not start")
        time.sleep(0.05)
    return proc


def hyperfine(env, runs, name, commands):
    out = env.work / (name + ".json")
    args = ["hyperfine", "--runs", str(runs), "--warmup", "1", "--export-json", str(out), "--style", "basic"]
    for label, command in commands:
        args += ["-n", label, command]
    subprocess.run(args, check=True)
    results = json.loads(out.read_text())["results"]
    return {r["command"]: r for r in results}


def timed(env, runs, command):
    """Median peak RSS (KiB) and CPU seconds (user + system) of a command, by /usr/bin/time."""
    rss, cpu = [], []
    for _ in range(runs):
        report = env.work / "time.txt"
        subprocess.run(env.in_namespace("/usr/bin/time", "-f", "%M %U %S", "-o", report, *command), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        m, u, s = report.read_text().split()[-3:]
        rss.append(int(m))
        cpu.append(float(u) + float(s))
    return median(rss), median(cpu)


def stop(server):
    server.send_signal(signal.SIGTERM)
    server.wait()


def sample(env, name, *options):
    """A signed sample installer in work/name, made once; returns its archives folder."""
    folder = env.work / name
    archives = folder / "archives"
    if not (archives / "HalviumOstrel.zip").exists():
        sh(SCRIPTS / "make-sample-installer.sh", folder, env.private, env.codesign, *options)
    return archives


def resilience(env, runs, size):
    """A download dropped at 50 % and 90 %, against an uninterrupted one: median seconds end to
    end, and bytes the server sent over the archive's size."""
    archives = sample(env, "size-%d" % size, "--payload-mib", size)
    archive_bytes = (archives / "HalviumOstrel.zip").stat().st_size
    drops = ["--drop-at", archive_bytes // 2, "--drop-at", archive_bytes * 9 // 10]
    results = {"uninterrupted": ([], []), "dropped at 50 % and 90 %": ([], [])}
    for _ in range(runs):
        for label, options in (("uninterrupted", []), ("dropped at 50 % and 90 %", drops)):
            log = env.work / "requests.log"
            if log.exists():
                log.unlink()
            server = serve(env, archives, "--log", log, *options)
            try:
                began = time.monotonic()
                subprocess.run(env.in_namespace(env.app), check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                seconds = time.monotonic() - began
            finally:
                stop(server)
            sent = sum(int(line.split(" ")[5]) for line in log.read_text().splitlines())
            results[label][0].append(seconds)
            results[label][1].append(sent / archive_bytes)
    return size, archive_bytes, {label: (median(t), median(b)) for label, (t, b) in results.items()}


def side_by_side(env, runs, name, previous):
    """Median seconds end to end of this build, the baseline and (when given) the previous
    build, run by one hyperfine invocation so that they share the machine's state."""
    commands = [("bootstrapper", quote(env.in_namespace(env.app))),
                ("baseline", quote(env.in_namespace(HERE / "baseline.sh", URL, env.home, env.codesign, env.public)))]
    if previous:
        commands.append(("previous " + previous[0], quote(env.in_namespace(previous[1]))))
    result = hyperfine(env, runs, name, commands)
    p = result["previous " + previous[0]]["median"] if previous else None
    return result["bootstrapper"]["median"], result["baseline"]["median"], p


def last_byte_to_start(env, runs, app, archives):
    """Median seconds from the server's log line for the last byte sent (written once the last
    block is handed to the kernel) to the sample installer's record of its start."""
    record = env.home / "Halvium Ostrel Installer started.txt"
    values = []
    for _ in range(runs):
        log = env.work / "requests.log"
        for path in (log, record):
            if path.exists():
                path.unlink()
        server = serve(env, archives, "--log", log)
        try:
            subprocess.run(env.in_namespace(app), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.time() + 10
            while not record.exists() and time.time() < deadline:
                time.sleep(0.01)
        finally:
            stop(server)
        last = log.read_text().splitlines()[-1].split(" ")[0]
        sent = datetime.datetime.fromisoformat(last).timestamp()
        values.append(record.stat().st_mtime - sent)
    return (median(values),)


def binaries(env, options, previous):
    """End to end on an installer of real machine code, deflated: the unpack has work to do,
    unlike on random bytes."""
    archives = sample(env, "binaries-%d" % options.binaries_mib, "--binaries-mib", options.binaries_mib)
    archive_bytes = (archives / "HalviumOstrel.zip").stat().st_size
    unpacked = sum(p.stat().st_size for p in (archives.parent / "Halvium Ostrel Installer.app").rglob("*")
                   if p.is_file())
    server = serve(env, archives)
    try:
        b, c, p = side_by_side(env, options.runs, "binaries", previous)
        rss, _ = timed(env, 3, [env.app])
        return (options.binaries_mib, archive_bytes, unpacked, b, c, b / c, rss / 1024, p)
    finally:
        stop(server)


def quote(args):
    return " ".join("'%s'" % str(a).replace("'", "'\\''") for a in args)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="16,256,1024")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--build", default=str(SOURCE / "build"))
    parser.add_argument("--resilience-mib", type=int, default=256)
    parser.add_argument("--binaries-mib", type=int, default=256)
    parser.add_argument("--against", help="a commit to build and run side by side with this build")
    parser.add_argument("--only", choices=["e2e"], help="only the end-to-end measurements")
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench/run.py needs root (it runs the program in private mount namespaces)")

    work = SOURCE / "bench" / "work"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    env = Env(pathlib.Path(options.build), work)
    env.home.mkdir()
    previous = build_revision(options.against, env.public) if options.against else None
    rows, memory_rows, verify_row, startup, last_rows = [], [], None, None, []
    resilience_row, silent_startup, binaries_row = None, None, None
    try:
        for size in [int(s) for s in options.sizes.split(",")]:
            folder = work / ("size-%d" % size)
            # The payload makes up the size, less the few KiB of the rest of the bundle.
            sh(SCRIPTS / "make-sample-installer.sh", folder, env.private, env.codesign, "--payload-mib", size)
            archive_bytes = (folder / "archives" / "HalviumOstrel.zip").stat().st_size
            server = serve(env, folder / "archives")
            try:
                runs = options.runs if size < 1024 else max(3, options.runs - 2)
                b, c, p = side_by_side(env, runs, "e2e-%d" % size, previous)
                rows.append((size, archive_bytes, b, c, b / c, p))
                rss, cpu = timed(env, 3, [env.app])
                curl_rss, curl_cpu = timed(env, 3, ["curl", "-sS", "--fail", "-o", env.home / "curl.zip", URL])
                _, base_cpu = timed(env, 3, [HERE / "baseline.sh", URL, env.home, env.codesign, env.public])
                gib = archive_bytes / 2 ** 30
                previous_rss = timed(env, 3, [previous[1]])[0] / 1024 if previous else None
                memory_rows.append((size, rss / 1024, cpu / gib, curl_rss / 1024, curl_cpu / gib, base_cpu / gib,
                                    previous_rss))
                if options.only != "e2e" and size == max(int(s) for s in options.sizes.split(",")):
                    app = folder / "Halvium Ostrel Installer.app"
                    files = [str(p) for p in sorted(app.rglob("*")) if p.is_file() and not p.is_symlink()]
                    v = hyperfine(env, options.runs, "verify-%d" % size,
                                  [("ostrel-codesign verify", quote([env.codesign, "verify", "--key", env.public, app])),
                                   ("sha256sum", quote(["sha256sum"] + files) + " > /dev/null")])
                    verify_row = (size, v["ostrel-codesign verify"]["median"], v["sha256sum"]["median"])
            finally:
                server.send_signal(signal.SIGTERM)
                server.wait()
            # With a server of its own that logs when the last byte went out.
            last_rows.append((size,) + last_byte_to_start(env, 3, env.app, folder / "archives") +
                             (last_byte_to_start(env, 3, previous[1], folder / "archives") if previous else (None,)))
        if options.only == "e2e":
            binaries_row = binaries(env, options, previous)
            return
        # No server: the window appears and stays on "Failed...", which is what start-up needs.
        # startup.py runs inside the namespace, so only the program's own start is timed.
        out = sh(*env.in_namespace(HERE / "startup.py", "10", "Halvium Ostrel", "--", env.app))
        values = dict(line.split("=") for line in out.splitlines() if "=" in line)
        startup = (float(values["median_created_ms"]), float(values["median_shown_ms"]))

        # A server that takes the connection and never answers: the window must not wait for it.
        server = serve(env, env.work, "--silent")
        try:
            out = sh(*env.in_namespace(HERE / "startup.py", "10", "Halvium Ostrel", "--", env.app))
        finally:
            stop(server)
        values = dict(line.split("=") for line in out.splitlines() if "=" in line)
        silent_startup = (float(values["median_created_ms"]), float(values["median_shown_ms"]))

        resilience_row = resilience(env, 3, options.resilience_mib)

        binaries_row = binaries(env, options, previous)
    finally:
        env.close()
        write_report(options, rows, memory_rows, verify_row, startup, silent_startup, resilience_row, binaries_row,
                     last_rows, previous)


def machine():
    cpu = "unknown"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    mem = int(open("/proc/meminfo").readline().split()[1]) // 1024 // 1024
    return "%s; %d cores; %d GiB; Linux %s; %s" % (cpu, os.cpu_count(), mem, platform.release(),
                                                  sh("curl", "--version").splitlines()[0])


def write_report(options, rows, memory_rows, verify_row, startup, silent_startup=None, resilience_row=None,
                 binaries_row=None, last_rows=(), previous=None):
    lines = ["# Benchmark results", "", "Run %s on: %s" % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), machine()),
             "", "Load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]),
             "", "Medians of %d runs (3 for memory and CPU); archives served over HTTPS on loopback." % options.runs, "",
             "## End to end: start to installer started", "",
             "| archive | bytes | bootstrapper s | baseline s (curl+unzip+verify+start) | ratio | previous build s "
             "| previous / baseline |", "|---|---|---|---|---|---|---|"]
    if previous:
        lines[-2:-2] = ["The previous build is commit %s, built and run side by side in the same run." % previous[0], ""]
    for size, n, b, c, r, p in rows:
        lines.append("| %d MiB | %d | %.3f | %.3f | %.2f | %s | %s |" % (
            size, n, b, c, r, "%.3f" % p if p else "-", "%.2f" % (p / c) if p else "-"))
    if last_rows:
        lines += ["", "## From the last byte sent to the installer started", "",
                  "Median of 3; the server logs the last byte once it is handed to the kernel.", "",
                  "| archive | bootstrapper s | previous build s |", "|---|---|---|"]
        for size, b, p in last_rows:
            lines.append("| %d MiB | %.3f | %s |" % (size, b, "%.3f" % p if p is not None else "-"))
    lines += ["", "## Peak memory and CPU", "",
              "CPU is user + system time of the process and the children it waited for: the bootstrapper's "
              "includes its unzip and its in-process verification, so it compares with the whole baseline; "
              "curl's is the download alone.", "",
              "| archive | bootstrapper max RSS MiB | bootstrapper CPU s/GiB | baseline CPU s/GiB | curl max RSS MiB "
              "| curl CPU s/GiB | previous build max RSS MiB |",
              "|---|---|---|---|---|---|---|"]
    for size, rss, cpu, crss, ccpu, bcpu, prss in memory_rows:
        lines.append("| %d MiB | %.1f | %.2f | %.2f | %.1f | %.2f | %s |" % (
            size, rss, cpu, bcpu, crss, ccpu, "%.1f" % prss if prss else "-"))
    if startup:
        lines += ["", "## Start-up", "", "| window created ms | window on screen ms | share before the window exists |",
                  "|---|---|---|", "| %.1f | %.1f | %.0f%% |" % (startup[0], startup[1], 100 * startup[0] / startup[1])]
    if silent_startup:
        lines += ["", "## Start-up while the server never answers", "",
                  "The server accepts the connection and never answers the TLS handshake; the window must not wait.",
                  "", "| window created ms | window on screen ms |", "|---|---|",
                  "| %.1f | %.1f |" % silent_startup]
    if resilience_row:
        size, n, results = resilience_row
        plain = results["uninterrupted"][0]
        lines += ["", "## Dropped connections", "",
                  "%d MiB archive (%d bytes), end to end, median of 3 runs each; the installer waits about 1 s and "
                  "2 s (±20 %%) before its two retries." % (size, n), "",
                  "| run | seconds | against uninterrupted | bytes fetched / archive size |", "|---|---|---|---|"]
        for label, (seconds, fetched) in results.items():
            lines.append("| %s | %.3f | %.2f | %.4f |" % (label, seconds, seconds / plain, fetched))
    if binaries_row:
        size, n, unpacked, b, c, r, rss, p = binaries_row
        lines += ["", "## End to end on real binaries, deflated", "",
                  "| payload | archive bytes | unpacked bytes | bootstrapper s | baseline s | ratio | bootstrapper max RSS MiB "
                  "| previous build s | previous / baseline |",
                  "|---|---|---|---|---|---|---|---|---|",
                  "| %d MiB of programs and libraries | %d | %d | %.3f | %.3f | %.2f | %.1f | %s | %s |" % (
                      size, n, unpacked, b, c, r, rss, "%.3f" % p if p else "-", "%.2f" % (p / c) if p else "-")]
    if verify_row:
        size, v, s = verify_row
        lines += ["", "## Verification", "", "| bundle | ostrel-codesign verify s | sha256sum s | ratio |", "|---|---|---|---|",
                  "| %d MiB | %.3f | %.3f | %.2f |" % (size, v, s, v / s)]
    text = "\n".join(lines) + "\n"
    results = HERE / "results"
    results.mkdir(exist_ok=True)
    (results / "latest.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main()
