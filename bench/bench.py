#!/usr/bin/env python3
"""Times whole bvdbconf conversions against a durable copy of the same data.

Two suites:

- served: databases shaped as a running server leaves them (`bvdb make
  --as-served`: every text area and copied slice full, headline tables and
  link areas mostly never written, so holes; and the same with the files
  allocated before they were written, so allocated but unwritten), at
  32 -> 36 and 128 -> 120 packs, each with a warm and a cold page cache;
  then `bvdb verify` of a conversion against reading both databases once.
- dense: the copied files written whole and, in every pack slot, the
  offset map and the story text area written, the headline table a hole;
  at 32 -> 36 and 128 -> 120 packs, warm and cold.
- full: every region written (`bvdb make --full`), at the sizes given,
  growing and shrinking by a few packs, warm.

Each case runs as interleaved pairs against the baseline: `cp -r` of the
old data directories followed by `sync`. Every figure comes from the same
run, so that the ratio holds even when the machine's absolute speed drifts.

Run it through bench/run.sh, which builds the programs first.
"""

import argparse
import ctypes
import os
import platform
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import time

STEP = 4                      # packs added or removed: "a few"
MIN_PACKS, MAX_PACKS = 4, 128
BYTES_PER_PACK = 15 << 20     # a full sample pack is a little under this
MIB = 1 << 20
GB = 1e9

TIME = "/usr/bin/time"        # GNU time, for the peak resident memory

TARGET_RATIO = 1.0
TARGET_RSS_MIB = 16
TARGET_PLAN_SECONDS = 2.0     # bvdb plan of 128 packs, warm page cache
# The server-shaped cases and their targets (conversion / copy).
SERVED_CASES = ((32, 36, 1.0), (128, 120, 0.95))
SERVED_SHAPES = (("holes", ["--as-served"]), ("allocated", ["--as-served", "--allocated"]))
# The densely written cases and their target (conversion / copy).
DENSE_CASES = ((32, 36), (128, 120))
TARGET_DENSE = 0.85
PACK_SLOT_SIZE = 8888322      # a pack's slot in its pack file
SLOT_HDLINE_AT = 16386        # the headline table, after the offset map
SLOT_TEXT_AT = 2596866        # the story text area, after the headline table
PACK_FILES = ("np0", "np1", "np2", "np3")
FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE = 1, 2
TARGET_VERIFY = 1.5           # bvdb verify / reading both databases once
MIN_SERVED_PAIRS = 7
DROP_CACHES = "/proc/sys/vm/drop_caches"


# --- processes ------------------------------------------------------------

class Run:
    """One finished child: wall time, I/O counters, peak resident memory."""

    def __init__(self, seconds, io, peak_kib, status):
        self.seconds = seconds
        self.io = io
        self.peak_kib = peak_kib
        self.status = status


def Spawn(argv, env=None, cwd=None, stdout=None):
    pid = os.fork()
    if pid == 0:
        try:
            if cwd:
                os.chdir(cwd)
            if stdout is not None:
                os.dup2(stdout, 1)
            os.execvpe(argv[0], argv, env if env is not None else os.environ)
        finally:
            os._exit(127)
    return pid


def ReadIo(pid):
    """/proc/PID/io of a child that has ended but is not yet reaped."""
    io = {}
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            key, value = line.split(":")
            io[key.strip()] = int(value)
    return io


def Measure(argv, env=None, cwd=None, stdout=None, peak_file=None):
    """Runs argv to its end. With peak_file, runs it under /usr/bin/time,
    which reports its peak resident memory there: a child forked from this
    interpreter would count the interpreter's memory as its own."""
    if peak_file:
        argv = [TIME, "-f", "%M", "-o", peak_file] + argv
    start = time.perf_counter()
    pid = Spawn(argv, env, cwd, stdout)
    # Wait without reaping, so that the I/O counters can still be read;
    # those of /usr/bin/time include the child's, which it has reaped.
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    seconds = time.perf_counter() - start
    io = ReadIo(pid)
    _, status, _ = os.wait4(pid, 0)
    peak_kib = None
    if peak_file:
        with open(peak_file) as f:
            peak_kib = int(f.read().split()[-1])
    return Run(seconds, io, peak_kib, os.waitstatus_to_exitcode(status))


def Check(run, what):
    if run.status != 0:
        sys.exit(f"bench: {what} failed with status {run.status}")


# --- the sample world -----------------------------------------------------

class World:
    """A sample database made by `bvdb make`, read from what the tool prints:
    its environment, the old server directory and data directories, and the
    command that converts it."""

    def __init__(self, bvdb, folder, packs, make_args=("--full",)):
        self.folder = folder
        self.bvdb = bvdb
        out = subprocess.run([bvdb, "make", folder, "--packs", str(packs)] + list(make_args),
                             check=True, capture_output=True, text=True).stdout
        self.env = dict(os.environ)
        drives = {}
        self.data_dirs = []
        command = None
        for line in out.splitlines():
            if line.startswith("export "):
                name, value = shlex.split(line)[1].split("=", 1)
                self.env[name] = value
                m = re.fullmatch(r"BRISVANE_DRIVE_([A-Z])", name)
                if m:
                    drives[m.group(1)] = value
            elif line.startswith("cd ") and "&&" in line:
                command = shlex.split(line)
            m = re.match(r"\s+([A-Z]:\\\S*): data director", line)
            if m:
                self.data_dirs.append(m.group(1))
        if command is None or not self.data_dirs:
            sys.exit("bench: cannot read the output of bvdb make:\n" + out)
        self.drives = drives
        self.cwd = command[1]
        self.program = command[-4]
        self.new_srv, self.new_data = command[-3], command[-2]
        self.data_dirs = [self.Host(d) for d in self.data_dirs]
        self.copy_dir = os.path.join(folder, "copy")

    def Host(self, dos_path):
        rest = dos_path[2:].replace("\\", "/").strip("/")
        return os.path.join(self.drives[dos_path[0]], rest)

    def Clean(self):
        """Removes what earlier runs made and lets the disk settle."""
        for dos in (self.new_srv, self.new_data):
            d = self.Host(dos)
            for name in os.listdir(d):
                p = os.path.join(d, name)
                if os.path.isfile(p):
                    os.unlink(p)
        shutil.rmtree(self.copy_dir, ignore_errors=True)
        os.sync()

    def Convert(self, new_packs, log):
        with open(log, "w") as f:
            run = Measure([self.program, self.new_srv, self.new_data, str(new_packs)],
                          env=self.env, cwd=self.cwd, stdout=f.fileno(), peak_file=log + ".peak")
        Check(run, f"bvdbconf to {new_packs} packs (see {log})")
        return run

    def Plan(self, new_packs):
        """bvdb plan with the conversion's arguments: the dry run, which moves
        none of the bulk bytes and leaves the world as it was."""
        with open(os.devnull, "w") as null:
            run = Measure([self.bvdb, "plan", self.new_srv, self.new_data, str(new_packs)],
                          env=self.env, cwd=self.cwd, stdout=null.fileno())
        Check(run, f"bvdb plan to {new_packs} packs")
        return run

    def Verify(self, log):
        """bvdb verify of the conversion in the new directories."""
        with open(log, "w") as f:
            run = Measure([self.bvdb, "verify", self.new_srv, self.new_data],
                          env=self.env, cwd=self.cwd, stdout=f.fileno(), peak_file=log + ".peak")
        Check(run, f"bvdb verify (see {log})")
        return run

    def ReadBoth(self):
        """Every file of both databases read once: the old data and server
        directories, the new data and server directories."""
        files = []
        for d in self.data_dirs + [self.cwd, self.Host(self.new_data), self.Host(self.new_srv)]:
            files += sorted(os.path.join(d, n) for n in os.listdir(d)
                            if os.path.isfile(os.path.join(d, n)))
        with open(os.devnull, "w") as null:
            run = Measure(["cat"] + files, stdout=null.fileno())
        Check(run, "cat")
        return run

    def Copy(self):
        """cp -r of every old data directory, then sync: the baseline."""
        os.mkdir(self.copy_dir)
        start = time.perf_counter()
        io = {}
        for i, d in enumerate(self.data_dirs):
            # Never a clone where the filesystem could make one (btrfs, XFS):
            # the new files must own their blocks, as the conversion's do.
            run = Measure(["cp", "-r", "--reflink=never", d, os.path.join(self.copy_dir, str(i))])
            Check(run, "cp -r")
            for k, v in run.io.items():
                io[k] = io.get(k, 0) + v
        Check(Measure(["sync"]), "sync")
        return Run(time.perf_counter() - start, io, None, 0)


def PunchHole(fd, off, length):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
    if libc.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, length) != 0:
        err = ctypes.get_errno()
        sys.exit(f"bench: cannot punch a hole: {os.strerror(err)}")


def MakeDense(world):
    """Turns a fully written sample into the dense shape: the headline table
    of every pack slot becomes a hole, the offset map and the story text
    area stay written, and so does every other file."""
    for d in world.data_dirs:
        for name in os.listdir(d):
            if name.lower() not in PACK_FILES:
                continue
            path = os.path.join(d, name)
            fd = os.open(path, os.O_RDWR)
            try:
                size = os.fstat(fd).st_size
                for base in range(0, size - SLOT_TEXT_AT + 1, PACK_SLOT_SIZE):
                    PunchHole(fd, base + SLOT_HDLINE_AT, SLOT_TEXT_AT - SLOT_HDLINE_AT)
                os.fsync(fd)
            finally:
                os.close(fd)


# --- one case: interleaved pairs -------------------------------------------

class Case:
    def __init__(self, packs, new_packs, shape="full", cold=False, target=None):
        self.packs = packs
        self.new_packs = new_packs
        self.shape = shape
        self.cold = cold
        self.target = target
        self.conv = []
        self.copy = []
        self.conv_disk = []           # bytes the disk was sent during each run
        self.copy_disk = []
        self.plan = []                # bvdb plan with the same arguments (full cases)

    @property
    def name(self):
        if self.shape == "full":
            kind = "grow" if self.new_packs > self.packs else "shrink"
            return f"{self.packs} -> {self.new_packs} {kind}"
        return (f"{self.packs} -> {self.new_packs} {self.shape}"
                f" {'cold' if self.cold else 'warm'}")

    def PlanSeconds(self):
        return statistics.median(r.seconds for r in self.plan)

    def DiskMb(self, which):
        return statistics.median(which) / 1e6

    def Ratio(self):
        """Median of the pairs' ratios."""
        return statistics.median(c.seconds / b.seconds for c, b in zip(self.conv, self.copy))

    def RatioRange(self):
        ratios = [c.seconds / b.seconds for c, b in zip(self.conv, self.copy)]
        return f"{min(ratios):.2f}-{max(ratios):.2f}"

    def ConvSeconds(self):
        return statistics.median(r.seconds for r in self.conv)

    def CopySeconds(self):
        return statistics.median(r.seconds for r in self.copy)

    def PeakRssMib(self):
        return max(r.peak_kib for r in self.conv) / 1024


class DiskCounter:
    """Bytes written to the block device that holds the work folder, from
    /proc/diskstats (sectors of 512 bytes, whatever the device's own)."""

    def __init__(self, work):
        self.name = None
        st = os.stat(work)
        major, minor = os.major(st.st_dev), os.minor(st.st_dev)
        with open("/proc/diskstats") as f:
            for line in f:
                fields = line.split()
                if int(fields[0]) == major and int(fields[1]) == minor:
                    self.name = fields[2]
        if self.name is None:
            # btrfs numbers its filesystems apart from their devices: the
            # device is the one the folder's mount names.
            self.name = MountDeviceName(work)
        if self.name is None:
            sys.exit("bench: the work folder's device is not in /proc/diskstats")

    def Written(self):
        with open("/proc/diskstats") as f:
            for line in f:
                fields = line.split()
                if fields[2] == self.name:
                    return int(fields[9]) * 512
        return 0


def MountDeviceName(path):
    """The block device name (as /proc/diskstats has it) of the mount that
    holds path, or None."""
    real = os.path.realpath(path)
    best, device = "", None
    with open("/proc/mounts") as f:
        for line in f:
            source, point = line.split()[:2]
            if (real == point or real.startswith(point.rstrip("/") + "/")) and len(point) > len(best):
                best, device = point, source
    if device is None or not device.startswith("/dev/"):
        return None
    return os.path.basename(os.path.realpath(device))


def DropCaches():
    """Writes back and then drops the page cache, so the next run reads
    the old database from the disk (root only)."""
    os.sync()
    with open(DROP_CACHES, "w") as f:
        f.write("3\n")


def RunCase(world, case, runs, log, disk=None):
    for i in range(runs):
        # Alternate which of the pair goes first, so neither always meets
        # the disk in the state the other left it in.
        order = ("conv", "copy") if i % 2 == 0 else ("copy", "conv")
        for what in order:
            world.Clean()
            if case.cold:
                DropCaches()
            before = disk.Written() if disk else 0
            if what == "conv":
                case.conv.append(world.Convert(case.new_packs, log))
                if disk:
                    case.conv_disk.append(disk.Written() - before)
            else:
                case.copy.append(world.Copy())
                if disk:
                    case.copy_disk.append(disk.Written() - before)
        print(f"  {case.name}: pair {i + 1}/{runs}: conversion {case.conv[-1].seconds:.3f} s,"
              f" copy {case.copy[-1].seconds:.3f} s", flush=True)
    world.Clean()


class VerifyCase:
    """bvdb verify of one conversion against reading both databases once."""

    def __init__(self, packs, new_packs, shape, cold):
        self.packs, self.new_packs, self.shape, self.cold = packs, new_packs, shape, cold
        self.verify = []
        self.read = []

    @property
    def name(self):
        return (f"{self.packs} -> {self.new_packs} {self.shape}"
                f" {'cold' if self.cold else 'warm'}")

    def Ratios(self):
        return [v.seconds / r.seconds for v, r in zip(self.verify, self.read)]


def RunVerifyCase(world, case, runs, log):
    world.Clean()
    world.Convert(case.new_packs, log)
    for i in range(runs):
        order = ("verify", "read") if i % 2 == 0 else ("read", "verify")
        for what in order:
            if case.cold:
                DropCaches()
            if what == "verify":
                case.verify.append(world.Verify(log + ".verify"))
            else:
                case.read.append(world.ReadBoth())
        print(f"  verify {case.name}: pair {i + 1}/{runs}: verify {case.verify[-1].seconds:.3f} s,"
              f" read {case.read[-1].seconds:.3f} s", flush=True)
    world.Clean()


# --- report ------------------------------------------------------------------

def MachineDescription(work):
    lines = []
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    lines.append(f"cpu: {cpu}, {os.cpu_count()} logical cpus")
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    lines.append(f"memory: {mem_kib / (1 << 20):.1f} GiB")
    lines.append(f"kernel: {platform.system()} {platform.release()}")
    lines.append("load average at the start: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    mount, best = None, ""
    real = os.path.realpath(work)
    with open("/proc/mounts") as f:
        for line in f:
            dev, point, fstype, opts = line.split()[:4]
            if (real == point or real.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                best, mount = point, (dev, point, fstype, opts)
    if mount:
        dev, point, fstype, opts = mount
        lines.append(f"work folder: {real} on {dev} ({fstype}, {opts}) mounted at {point}")
        name = os.path.basename(dev)
        queue = f"/sys/block/{name}/queue"
        if os.path.isdir(queue):
            def Q(key):
                try:
                    with open(os.path.join(queue, key)) as q:
                        return q.read().strip()
                except OSError:
                    return "?"
            kind = "rotational" if Q("rotational") == "1" else "non-rotational"
            lines.append(f"disk: {name}, reported {kind}, scheduler {Q('scheduler')}")
    cp = subprocess.run(["cp", "--version"], capture_output=True, text=True).stdout.splitlines()
    lines.append(f"baseline: {cp[0] if cp else 'cp'} -r, then sync")
    return lines


def Mb(n):
    return n / 1e6


def PrintHead(head):
    """A table's column heads and the rule under them."""
    print(head)
    print("-" * len(head))


def PrintTables(cases):
    print()
    print("Medians of the interleaved pairs (ratio: median of conversion / copy per pair;")
    print("pair ratios: the lowest and the highest of them).")
    print("Bytes: read and written by the program's transfers, and written to the disk;")
    print("throughput: bytes written per second of wall time.")
    head = (f"{'case':<18} {'pairs':>5} {'conv s':>8} {'copy s':>8} {'ratio':>6} {'pair ratios':>11}"
            f" {'read MB':>9} {'written MB':>10} {'disk MB':>9}"
            f" {'conv MB/s':>9} {'copy MB/s':>9} {'copy MB':>9} {'peak RSS':>9}")
    PrintHead(head)
    for c in cases:
        cv, cb = c.conv[-1].io, c.copy[-1].io
        print(f"{c.name:<18} {len(c.conv):>5} {c.ConvSeconds():>8.3f} {c.CopySeconds():>8.3f}"
              f" {c.Ratio():>6.2f} {c.RatioRange():>11} {Mb(cv['rchar']):>9.1f} {Mb(cv['wchar']):>10.1f}"
              f" {Mb(cv['write_bytes']):>9.1f} {Mb(cv['wchar']) / c.ConvSeconds():>9.0f}"
              f" {Mb(cb['wchar']) / c.CopySeconds():>9.0f} {Mb(cb['wchar']):>9.1f}"
              f" {c.PeakRssMib():>6.1f} MiB")
    print()
    print("Cost per gigabyte carried over (bytes the conversion read from the old database):")
    head = f"{'case':<18} {'carried GB':>10} {'conv s/GB':>10} {'copy s/GB':>10}"
    PrintHead(head)
    for c in cases:
        carried = c.conv[-1].io["rchar"] / GB
        copied = c.copy[-1].io["rchar"] / GB
        print(f"{c.name:<18} {carried:>10.3f} {c.ConvSeconds() / carried:>10.3f}"
              f" {c.CopySeconds() / copied:>10.3f}")
    planned = [c for c in cases if c.plan]
    if planned:
        print()
        print("The dry run (bvdb plan with the same arguments, warm page cache): median seconds,")
        print("and the bytes it read and wrote.")
        head = f"{'case':<18} {'plan s':>8} {'read MB':>9} {'written MB':>10}"
        PrintHead(head)
        for c in planned:
            pv = c.plan[-1].io
            print(f"{c.name:<18} {c.PlanSeconds():>8.3f} {Mb(pv['rchar']):>9.1f}"
                  f" {Mb(pv['wchar']):>10.3f}")


SERVED_HEADING = (
    "Databases shaped as a server leaves them (holes: never-written regions are holes;",
    "allocated: they are allocated but unwritten). Cold: the page cache dropped before",
    "every run of either side. Disk MB: median bytes sent to the block device during a",
    "run (/proc/diskstats, the whole device: other writers count too).")
DENSE_HEADING = (
    "Databases written densely (the copied files whole; in every pack slot the offset map",
    "and the story text area, the headline table a hole). Cold: the page cache dropped",
    "before every run of either side. Disk MB: median bytes sent to the block device",
    "during a run (/proc/diskstats, the whole device: other writers count too).")


def PrintServedTables(cases, verify_cases, heading=SERVED_HEADING):
    print()
    for line in heading:
        print(line)
    head = (f"{'case':<28} {'pairs':>5} {'conv s':>8} {'copy s':>8} {'ratio':>6} {'pair ratios':>11}"
            f" {'conv disk MB':>12} {'copy disk MB':>12} {'peak RSS':>9} {'target':>7}")
    PrintHead(head)
    for c in cases:
        print(f"{c.name:<28} {len(c.conv):>5} {c.ConvSeconds():>8.3f} {c.CopySeconds():>8.3f}"
              f" {c.Ratio():>6.2f} {c.RatioRange():>11} {c.DiskMb(c.conv_disk):>12.1f}"
              f" {c.DiskMb(c.copy_disk):>12.1f} {c.PeakRssMib():>6.1f} MiB {c.target:>7.2f}")
    if verify_cases:
        print()
        print("bvdb verify of the conversion against reading both databases once (cat):")
        head = (f"{'case':<28} {'pairs':>5} {'verify s':>9} {'read s':>8} {'ratio':>6}"
                f" {'pair ratios':>11} {'peak RSS':>9}")
        PrintHead(head)
        for v in verify_cases:
            r = v.Ratios()
            print(f"{v.name:<28} {len(r):>5} {statistics.median(x.seconds for x in v.verify):>9.3f}"
                  f" {statistics.median(x.seconds for x in v.read):>8.3f}"
                  f" {statistics.median(r):>6.2f} {min(r):>5.2f}-{max(r):<5.2f}"
                  f" {max(x.peak_kib for x in v.verify) / 1024:>6.1f} MiB")


def PrintServedTargets(cases, verify_cases, shape="server-shaped"):
    print()
    print(f"Targets ({shape} databases):")
    for c in cases:
        ok = c.Ratio() <= c.target
        print(f"  {'met ' if ok else 'MISS'}  ratio at {c.name} <= {c.target:.2f}: {c.Ratio():.2f}")
    if cases:
        rss = max(c.PeakRssMib() for c in cases)
        print(f"  {'met ' if rss <= TARGET_RSS_MIB else 'MISS'}  peak RSS <= {TARGET_RSS_MIB} MiB:"
              f" {rss:.1f} MiB")
    for v in verify_cases:
        ratio = statistics.median(v.Ratios())
        print(f"  {'met ' if ratio <= TARGET_VERIFY else 'MISS'}  verify at {v.name}"
              f" <= {TARGET_VERIFY:.1f} x reading both: {ratio:.2f}")


def PrintTargets(cases):
    by = {(c.packs, c.new_packs): c for c in cases}
    checks = []
    grow = by.get((32, 32 + STEP))
    if grow:
        checks.append((f"ratio at {grow.name} <= {TARGET_RATIO:.1f}", grow.Ratio() <= TARGET_RATIO,
                       f"{grow.Ratio():.2f}"))
    shrink = by.get((128, 128 - STEP))
    if shrink:
        checks.append((f"ratio at {shrink.name} < {TARGET_RATIO:.1f}",
                       shrink.Ratio() < TARGET_RATIO, f"{shrink.Ratio():.2f}"))
    big = [c for c in cases if c.packs == 128]
    if big:
        rss = max(c.PeakRssMib() for c in big)
        checks.append((f"peak RSS at 128 packs <= {TARGET_RSS_MIB} MiB", rss <= TARGET_RSS_MIB,
                       f"{rss:.1f} MiB"))
        planned = [c for c in big if c.plan]
        if planned:
            plan = max(c.PlanSeconds() for c in planned)
            checks.append((f"bvdb plan at 128 packs < {TARGET_PLAN_SECONDS:.0f} s",
                           plan < TARGET_PLAN_SECONDS, f"{plan:.3f} s"))
    if not checks:
        return
    print()
    print("Targets:")
    for what, ok, value in checks:
        print(f"  {'met ' if ok else 'MISS'}  {what}: {value}")


# --- main --------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("sizes", nargs="*", type=int, default=[8, 32, 128],
                    help="sample database sizes in packs (default 8 32 128)")
    ap.add_argument("--build", required=True, help="build folder holding bvdbconf and bvdb")
    ap.add_argument("--work", required=True, help="work folder on the disk to measure")
    ap.add_argument("--runs", type=int, default=9, help="interleaved pairs per case (>= 5)")
    ap.add_argument("--suites", default="served,dense,full",
                    help="comma-separated: served (server-shaped, warm and cold), dense"
                         " (densely written, warm and cold), full")
    args = ap.parse_args()
    suites = set(args.suites.split(","))
    if not suites <= {"served", "dense", "full"}:
        sys.exit("bench: the suites are served, dense and full")
    if args.runs < 5:
        sys.exit("bench: at least 5 pairs per case are needed for a median")
    for n in args.sizes:
        if not MIN_PACKS <= n <= MAX_PACKS:
            sys.exit(f"bench: a database has {MIN_PACKS} to {MAX_PACKS} packs, not {n}")
    bvdb = os.path.abspath(os.path.join(args.build, "bvdb"))
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)

    # One sample database at a time, with its conversion and its copy.
    largest = max(([n for n, _, _ in SERVED_CASES] if "served" in suites else [])
                  + ([n for n, _ in DENSE_CASES] if "dense" in suites else [])
                  + (args.sizes if "full" in suites else [4]))
    need = 3 * largest * BYTES_PER_PACK + (1 << 30)
    free = shutil.disk_usage(work).free
    if free < need:
        sys.exit(f"bench: {work} has {free / GB:.1f} GB free, {need / GB:.1f} GB needed")

    print("bvdbconf conversion benchmark")
    settings = []
    if args.runs != 9:
        settings.append(f"BV_BENCH_RUNS={args.runs}")
    if args.suites != "served,dense,full":
        settings.append(f"BV_BENCH_SUITES={args.suites}")
    print("command: bench/run.sh" + ("".join(f" {n}" for n in args.sizes) if "full" in suites else "")
          + (f"  ({', '.join(settings)})" if settings else ""))
    for line in MachineDescription(work):
        print(line)
    print(flush=True)

    cold = os.geteuid() == 0 and os.access(DROP_CACHES, os.W_OK)
    if not cold and suites & {"served", "dense"}:
        print("cold cases skipped: dropping the page cache needs root")
    served, verify_cases = [], []
    if "served" in suites:
        disk = DiskCounter(work)
        runs = max(args.runs, MIN_SERVED_PAIRS)
        for packs, new_packs, target in SERVED_CASES:
            for shape, make_args in SERVED_SHAPES:
                folder = os.path.join(work, f"served{packs}")
                shutil.rmtree(folder, ignore_errors=True)
                print(f"making a database of {packs} packs as a server leaves it ({shape})",
                      flush=True)
                world = World(bvdb, folder, packs, make_args)
                log = os.path.join(work, f"bvdbconf-served-{packs}.out")
                for is_cold in ((False, True) if cold else (False,)):
                    case = Case(packs, new_packs, shape, is_cold, target)
                    RunCase(world, case, runs, log, disk)
                    served.append(case)
                if shape == "holes":
                    for is_cold in ((False, True) if cold else (False,)):
                        v = VerifyCase(packs, new_packs, shape, is_cold)
                        RunVerifyCase(world, v, runs, log)
                        verify_cases.append(v)
                shutil.rmtree(folder)
                os.sync()
        PrintServedTables(served, verify_cases)
        PrintServedTargets(served, verify_cases)

    if "dense" in suites:
        dense = []
        disk = DiskCounter(work)
        runs = max(args.runs, MIN_SERVED_PAIRS)
        for packs, new_packs in DENSE_CASES:
            folder = os.path.join(work, f"dense{packs}")
            shutil.rmtree(folder, ignore_errors=True)
            print(f"making a densely written database of {packs} packs", flush=True)
            world = World(bvdb, folder, packs)
            MakeDense(world)
            log = os.path.join(work, f"bvdbconf-dense-{packs}.out")
            for is_cold in ((False, True) if cold else (False,)):
                case = Case(packs, new_packs, "dense", is_cold, TARGET_DENSE)
                RunCase(world, case, runs, log, disk)
                dense.append(case)
            shutil.rmtree(folder)
            os.sync()
        PrintServedTables(dense, [], DENSE_HEADING)
        PrintServedTargets(dense, [], "densely written")

    cases = []
    for packs in (args.sizes if "full" in suites else []):
        folder = os.path.join(work, f"db{packs}")
        shutil.rmtree(folder, ignore_errors=True)
        print(f"making a full sample database of {packs} packs", flush=True)
        world = World(bvdb, folder, packs)
        log = os.path.join(work, f"bvdbconf-{packs}.out")
        targets = [n for n in (packs + STEP, packs - STEP) if MIN_PACKS <= n <= MAX_PACKS]
        for new_packs in targets:
            case = Case(packs, new_packs)
            # The dry run first, on the old database alone: one run to warm
            # the page cache, then the timed ones.
            world.Clean()
            world.Plan(new_packs)
            case.plan = [world.Plan(new_packs) for _ in range(args.runs)]
            print(f"  {case.name}: bvdb plan {case.PlanSeconds():.3f} s", flush=True)
            RunCase(world, case, args.runs, log)
            cases.append(case)
        shutil.rmtree(folder)
        os.sync()

    if cases:
        PrintTables(cases)
        PrintTargets(cases)
    print()
    print("load average at the end: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
