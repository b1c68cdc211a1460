#!/usr/bin/env python3
"""bvdb plan against the real bvdbconf, on databases made for the occasion.

Each case makes a world with `bvdb make` (drives, an old server directory,
an old database), changes it, then, in the old server directory:

  1. runs `bvdb plan --json` and `bvdb plan` with bvdbconf's three arguments,
     and checks that nothing under the world changed: the same files and
     folders, each with the same content, size, mode and modification and
     change times;
  2. runs the real bvdbconf with the same arguments and demands that its
     standard output and status are the predicted ones byte for byte, that
     plan's exit status says the same (0 success, 1 stop), that the human
     report ends with the same lines, and that the files the plan said it
     would create are on the host with the predicted lengths and the ones it
     said it would remove are gone.

Cases that need a small real filesystem mount a tmpfs, and are skipped
unless run as root.

Each case's cause (the plan's, which the real run's terminal must repeat;
"(none)" for a success) must also be the one tests/expected_causes.txt
records for "plan_vs_real/CASE": the causes are fixed texts that no change
may alter by accident. With BV_RECORD_CAUSES=FILE each case appends its
line to FILE instead (tests/record_causes.sh makes the whole file anew).

  plan_vs_real.py --build BUILD_DIR [-j JOBS] [--shard K/N] [--large] [--keep]
                  [--list] [CASE...]

CASE names select cases (a prefix selects all that start with it); --large
adds the databases of 128 packs; --shard K/N runs every Nth case from the
Kth (ctest runs the cases in shards side by side). Exit status 0 when every case agreed, 1
when one did not, 2 for a wrong command line.
"""

import argparse
import concurrent.futures
import fcntl
import hashlib
import json
import os
import re
import pty
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import threading

CAUSES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "expected_causes.txt")
CAUSES_LOCK = threading.Lock()

SKIP = object()
STOP = threading.Event()  # set by a signal: cases end at their next command


class Stopped(Exception):
    pass


def call(argv, **kwargs):
    """subprocess.run, unless the run is being stopped."""
    if STOP.is_set():
        raise Stopped()
    return subprocess.run(argv, **kwargs)


class World:
    """A folder with drives and an old database made by bvdb make."""

    def __init__(self, build, root):
        self.build = build
        self.root = root
        self.env = {}
        self.mounts = []
        self.cwd_dos = "C:\\SRV"
        self.user = None  # uid the programs run as; None: this process's
        self.images = []
        self.cwd_host = None       # where the programs start, when not at cwd_dos
        self.process_table = None  # printf text of a /dev/shm/BVPID20 to run with
        self.untouched = []  # host paths whose type, size, time and content the run must keep
        self.held = []       # descriptors of directories locked as another run locks them

    def make(self, *options):
        res = call([os.path.join(self.build, "bvdb"), "make", self.root, *options],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        if res.returncode != 0:
            raise RuntimeError("bvdb make failed: " + res.stderr.decode(errors="replace"))
        for line in res.stdout.decode().splitlines():
            if line.startswith("export "):
                name, _, value = line[len("export "):].partition("=")
                self.env[name] = value.strip("'")
        return self

    def drive_dir(self, letter):
        name = "BRISVANE_DRIVE_" + letter.upper()
        if name not in self.env:
            self.env[name] = os.path.join(self.root, letter.lower())
            os.makedirs(self.env[name], exist_ok=True)
        value = self.env[name]
        if not os.path.isabs(value) and letter.upper() != self.cwd_dos[0]:
            value = os.path.normpath(os.path.join(self.host(self.cwd_dos), value))
        return value

    def host(self, dos):
        """The host path of a DOS path on a drive (exact names)."""
        assert len(dos) >= 2 and dos[1] == ":", dos
        path = self.drive_dir(dos[0])
        parts = []
        for part in dos[2:].replace("\\", "/").split("/"):
            if part in ("", "."):
                continue
            if part == "..":
                parts = parts[:-1]
                continue
            # Names are found regardless of ASCII case, an exact match first.
            here = os.path.join(path, *parts)
            if not os.path.lexists(os.path.join(here, part)) and os.path.isdir(here):
                for name in sorted(os.listdir(here)):
                    if name.lower() == part.lower():
                        part = name
                        break
            parts.append(part)
        return os.path.join(path, *parts)

    def mkdir(self, dos):
        os.makedirs(self.host(dos), exist_ok=True)

    def write(self, dos, data):
        path = self.host(dos)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode("latin-1") if isinstance(data, str) else data)

    def truncate(self, dos, length):
        os.truncate(self.host(dos), length)

    def size(self, dos):
        return os.path.getsize(self.host(dos))

    def poke(self, dos, offset, data):
        with open(self.host(dos), "r+b") as f:
            f.seek(offset)
            f.write(data)

    def old_file(self, name):
        """The DOS path of an old database file, in whichever old directory holds it."""
        for i in range(8):
            for drive in "DE":
                d = drive + ":\\DB" + (str(i) if i else "")
                if os.path.exists(self.host(d + "\\" + name)):
                    return d + "\\" + name
        raise KeyError(name)

    def mount_tmpfs(self, letter, mib, inodes=None):
        """Drive letter on a tmpfs of mib MiB (and at most inodes files and
        directories); False when that cannot be done."""
        if os.geteuid() != 0:
            return False
        path = os.path.join(self.root, "tmpfs-" + letter.lower())
        os.makedirs(path, exist_ok=True)
        options = "size=%dm" % mib + ("" if inodes is None else ",nr_inodes=%d" % inodes)
        res = call(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        if res.returncode != 0:
            return False
        self.mounts.append(path)
        self.env["BRISVANE_DRIVE_" + letter.upper()] = path
        return True

    def mount_image(self, letter, mib, mkfs):
        """Drive letter on a loop-mounted filesystem image made by the mkfs command line."""
        if os.geteuid() != 0 or shutil.which(mkfs[0]) is None:
            return False
        # Outside the world's root: the kernel writes the image as it pleases
        # (access times), and what it holds is compared through its mount.
        image = os.path.join(os.path.dirname(self.root),
                             os.path.basename(self.root) + ".image-" + letter.lower())
        self.images.append(image)
        path = os.path.join(self.root, "fs-" + letter.lower())
        os.makedirs(path, exist_ok=True)
        with open(image, "wb") as f:
            f.truncate(mib << 20)
        if call([*mkfs, image], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          check=False).returncode != 0:
            return False
        if call(["mount", "-o", "loop", image, path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, check=False).returncode != 0:
            return False
        self.mounts.append(path)
        self.env["BRISVANE_DRIVE_" + letter.upper()] = path
        return True

    def fill(self, letter, leave):
        """Takes the free space of a drive down to leave bytes with a filler file."""
        path = os.path.join(self.drive_dir(letter), "filler")
        st = os.statvfs(self.drive_dir(letter))
        free = st.f_bavail * st.f_frsize
        if free > leave:
            with open(path, "ab") as f:
                os.posix_fallocate(f.fileno(), os.path.getsize(path), free - leave)

    def run_as(self, uid):
        """The programs run as uid, which owns the world (False unless root)."""
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            return False
        self.user = uid
        for dirpath, dirnames, filenames in os.walk(self.root):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                os.lchown(name, uid, uid)
        return True

    def hold(self, dos, exclusive):
        """Another run's lock on a directory, held until the world is closed."""
        fd = os.open(self.host(dos), os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(fd, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)
        self.held.append(fd)

    def close(self):
        for fd in self.held:
            os.close(fd)
        self.held = []
        for path in reversed(self.mounts):
            subprocess.run(["umount", path], check=False)
        self.mounts = []
        for image in self.images:
            if os.path.exists(image):
                os.remove(image)
        self.images = []


# ---- The comparison -----------------------------------------------------------


def snapshot(root):
    """Every file and folder below root, with what plan must not change."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in [""] + dirnames + filenames:
            path = os.path.join(dirpath, name) if name else dirpath
            if path in out:
                continue
            st = os.lstat(path)
            entry = [stat.S_IFMT(st.st_mode), st.st_mode, st.st_size, st.st_mtime_ns,
                     st.st_ctime_ns, st.st_nlink]
            if stat.S_ISREG(st.st_mode):
                h = hashlib.sha1()
                with open(path, "rb") as f:
                    for chunk in iter(lambda: f.read(1 << 20), b""):
                        h.update(chunk)
                entry.append(h.hexdigest())
            elif stat.S_ISLNK(st.st_mode):
                entry.append(os.readlink(path))
            out[path] = entry
    return out


def differences(before, after):
    lines = []
    for path in sorted(set(before) | set(after)):
        if path not in after:
            lines.append("gone: " + path)
        elif path not in before:
            lines.append("new: " + path)
        elif before[path] != after[path]:
            what = ["type", "mode", "size", "mtime", "ctime", "links", "content"]
            changed = [w for w, a, b in zip(what, before[path], after[path]) if a != b]
            lines.append("changed (%s): %s" % (", ".join(changed), path))
    return lines


def run(world, argv, error_terminal=False):
    """Status, standard output and standard error of a program run in the
    old server directory; with error_terminal, standard error is a pseudo
    terminal (and the progress display off), its line ends as written."""
    env = dict(os.environ)
    for name in list(env):
        if name.startswith("BRISVANE") or name == "NPDIR":
            del env[name]
    env.update(world.env)
    if world.user is not None:
        argv = ["setpriv", "--reuid=%d" % world.user, "--regid=%d" % world.user,
                "--clear-groups", *argv]
    if world.process_table is not None:
        # A process table of the server's, in a /dev/shm of this run's own.
        argv = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs tmpfs /dev/shm && printf "$0" > /dev/shm/BVPID20 && '
                'for s in BVBMF20 USERBMF USERBMPID; do printf "\\000" > /dev/shm/$s; done && '
                'exec "$@"',
                world.process_table, *argv]
    cwd = world.cwd_host or world.host(world.cwd_dos)
    if not error_terminal:
        res = call(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, check=False)
        return res.returncode, res.stdout, res.stderr
    env["BVDB_PROGRESS"] = "0"
    master, slave = pty.openpty()
    mode = termios.tcgetattr(slave)
    mode[1] &= ~termios.OPOST  # the terminal shows the bytes as written
    termios.tcsetattr(slave, termios.TCSANOW, mode)
    try:
        res = call(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=slave,
                   stdin=subprocess.DEVNULL, check=False)
        os.close(slave)
        slave = -1
        err = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the other end is closed and drained
                break
            if not chunk:
                break
            err += chunk
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)
    return res.returncode, res.stdout, err


# The cause held for a world whose plan warns that a drive's free space is
# an estimate the run may land either side of.
ESTIMATED_CAUSE = "(either side of an estimate of free space)"


def cause_text(cause, world):
    """A cause as the file of expected causes holds it: the world's folder
    as {ROOT}, each byte outside printable ASCII as \\xHH; "(none)" for none."""
    if cause is None:
        return "(none)"
    if cause == ESTIMATED_CAUSE:
        return cause
    data = cause.encode("latin-1", errors="replace").replace(
        os.fsencode(world.root), b"{ROOT}")
    return "".join(chr(b) if 0x20 <= b < 0x7f else "\\x%02x" % b for b in data)


def expected_causes():
    """Case name -> recorded cause, from the file of expected causes."""
    causes = {}
    with open(CAUSES_FILE, encoding="ascii") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, _, cause = line.rstrip("\n").partition("\t")
            causes[name] = cause
    return causes


def check_cause(name, cause):
    """The disagreement of a case's cause with the one recorded (empty when
    none); with BV_RECORD_CAUSES set, records it instead."""
    key = "plan_vs_real/" + name
    record = os.environ.get("BV_RECORD_CAUSES")
    if record:
        with CAUSES_LOCK, open(record, "a", encoding="ascii") as f:
            f.write("%s\t%s\n" % (key, cause))
        return []
    expected = expected_causes().get(key)
    if expected is None:
        return ["no cause recorded for %s in %s; actual cause: %s" % (key, CAUSES_FILE, cause)]
    if expected != cause:
        return ["cause of %s:\n  expected: %s\n  actual:   %s" % (key, expected, cause)]
    return []


def compare(world, args):
    """Plan, then the real run; the list of disagreements (empty when none)."""
    problems = []
    bvdb = os.path.join(world.build, "bvdb")
    before = snapshot(world.root)

    # An argument that looks like an option of plan's own (other than a
    # negative number) is passed after "--", as a command line must.
    dash = ["--"] if any(a.startswith("-") and not a[1:].isdigit() for a in args) else []
    status_json, out_json, err_json = run(world, [bvdb, "plan", "--json", *dash, *args])
    problems += ["plan --json changed " + d for d in differences(before, snapshot(world.root))]
    status_text, out_text, _ = run(world, [bvdb, "plan", *dash, *args])
    problems += ["plan changed " + d for d in differences(before, snapshot(world.root))]
    try:
        report = json.loads(out_json.decode("utf-8"))
        predicted = report["bvdbconf_output"].encode("latin-1")
        predicted_status = report["bvdbconf_status"]
    except (ValueError, KeyError, UnicodeError) as e:
        return ["plan --json gave no report (status %d, %s): %s" %
                (status_json, e, err_json.decode(errors="replace"))], "", None

    if not report.get("exact", False):
        problems.append("plan says its prediction may be inexact")
    # Every stop has its cause, in the plan and on the real run's terminal
    # in one line; a success has none.
    cause = report.get("bvdbconf_cause", "missing")
    if predicted_status == 0 and cause is not None:
        problems.append("plan gives a cause for a success: %r" % (cause,))
    if predicted_status != 0 and not (isinstance(cause, str) and cause):
        problems.append("plan gives no cause for a stop: %r" % (cause,))
    if isinstance(cause, str) and cause:
        cause_line = ("cause: " + cause + "\n").encode("latin-1", errors="replace")
        if cause_line + b"bvdbconf would print:\n" not in out_text:
            problems.append("the human report does not give the cause before bvdbconf's lines")
    real_status, real_out, real_err = run(world, [os.path.join(world.build, "bvdbconf"), *args],
                                          error_terminal=True)
    # A drive whose free space is an estimate (btrfs), with the run's margin
    # there within its error: the plan says the run may land either side.
    # Its figures move from one making of the world to the next, so its
    # cause is held as that of an estimate.
    warned = any(w.get("kind") == "free-space-estimate" for w in report.get("warnings", []))
    if warned:
        cause = ESTIMATED_CAUSE
    if warned and (predicted != real_out or predicted_status != real_status):
        lines = real_out.decode("latin-1").splitlines()
        return problems, "%d, predicted %d as an estimate: %s" % (
            real_status, predicted_status, lines[-1].strip() if lines else ""), cause
    told = [line for line in real_err.split(b"\n") if line.startswith(b"bvdbconf: ")]
    if real_status == 0 and real_err:
        problems.append("a success wrote on the terminal: %r" % real_err)
    if real_status != 0 and len(told) != 1:
        problems.append("the terminal was told %d cause lines: %r" % (len(told), real_err))
    elif real_status != 0 and isinstance(cause, str) and cause:
        expected_line = b"bvdbconf: " + cause.encode("latin-1", errors="replace")
        if told[0] != expected_line:
            problems.append("the terminal was told %r where the plan said %r" %
                            (told[0], expected_line))
    if predicted != real_out:
        problems.append("output differs\n--- predicted\n%s--- real\n%s" %
                        (predicted.decode("latin-1"), real_out.decode("latin-1")))
    if predicted_status != real_status:
        problems.append("status: predicted %d, real %d" % (predicted_status, real_status))
    if world.untouched:
        after = snapshot(world.root)
        for path in world.untouched:
            # Type, size, modification time and content; a name the run
            # removed elsewhere may change the links and the change time.
            kept = [before[path][i] for i in (0, 2, 3)] + before[path][6:]
            now = [after[path][i] for i in (0, 2, 3)] + after[path][6:] if path in after else None
            if kept != now:
                problems.append("the run changed " + path)
    expected_exit = 0 if real_status == 0 else 1
    if status_json != expected_exit:
        problems.append("plan --json exit status %d, real run %d" % (status_json, real_status))
    if status_text != expected_exit:
        problems.append("plan exit status %d, real run %d" % (status_text, real_status))
    tail = b"bvdbconf would print:\n" + real_out
    if real_out and not real_out.endswith(b"\n"):
        tail += b"\n"
    tail += b"bvdbconf would end with status %d\n" % real_status
    if not out_text.endswith(tail):
        problems.append("the human report does not end with the real run's lines and status")

    # What the plan said about files is what the host now holds. Its texts
    # carry each byte as the character of the same code point.
    def dos_path(f):
        return os.fsdecode((f["dir"] + f["name"]).encode("latin-1"))

    for f in report.get("created", []):
        path = dos_path(f)
        try:
            host = world.host(path)
        except AssertionError:
            continue
        if f["kept"]:
            if not os.path.isfile(host):
                problems.append("predicted file missing: " + path)
            elif os.path.getsize(host) != f["length"]:
                problems.append("predicted %s of %d bytes, is %d" %
                                (path, f["length"], os.path.getsize(host)))
        elif os.path.exists(host):
            problems.append("predicted removed again, still there: " + path)
    for f in report.get("removed", []):
        path = dos_path(f)
        remade = any(c["kept"] and dos_path(c).lower() == path.lower()
                     for c in report.get("created", []))
        try:
            host = world.host(path)
        except AssertionError:
            continue
        if not f["replaced"] and not remade and os.path.lexists(host):
            problems.append("predicted removed, still there: " + path)
    lines = real_out.decode("latin-1").splitlines()
    return problems, "%d: %s" % (real_status, lines[-1].strip() if lines else ""), cause


# ---- The cases -----------------------------------------------------------------

CASES = []


def case(name, large=False):
    def wrap(fn):
        CASES.append((name, fn, large))
        return fn
    return wrap


NEW = ["C:\\NEWSRV", "D:\\NEWDB"]


def shapes():
    table = [
        ("4-to-4", ["--packs", "4"], "4"),
        ("4-to-128", ["--packs", "4", "--current", "0"], "128"),
        ("5-to-4-current-2", ["--packs", "5", "--current", "2"], "4"),
        ("7-to-13-oldest-3", ["--packs", "7", "--current", "1", "--oldest", "3"], "13"),
        ("8-to-5-three-dirs", ["--packs", "8", "--dirs", "3", "--current", "4"], "5"),
        ("13-to-9-eight-dirs", ["--packs", "13", "--dirs", "8", "--seed", "7"], "9"),
        ("9-to-9-as-served", ["--packs", "9", "--as-served", "--current", "3"], "9"),
        ("6-to-11-full", ["--packs", "6", "--full"], "11"),
        ("6-to-7-allocated", ["--packs", "6", "--allocated", "--as-served"], "7"),
        ("32-to-17-as-served", ["--packs", "32", "--as-served", "--current", "20"], "17"),
    ]
    for name, options, npacks in table:
        def fn(w, options=options, npacks=npacks):
            w.make(*options)
            return NEW + [npacks]
        case("shape-" + name)(fn)
    for name, options, npacks in [("128-to-128-as-served", ["--packs", "128", "--as-served"], "128"),
                                  ("128-to-4-full", ["--packs", "128", "--full"], "4"),
                                  ("4-to-128-full", ["--packs", "4", "--full"], "128")]:
        def fn(w, options=options, npacks=npacks):
            w.make(*options)
            return NEW + [npacks]
        case("large-" + name, large=True)(fn)


shapes()


def pack_counts():
    for text in ["012", "12x", "0x10", "-5", "0", " 8", "+8", "", "4", "128", "129", "3",
                 "4294967304", "99999999999999999999", "\t12", "8 ", "1e1", "--8", "-0"]:
        def fn(w, text=text):
            w.make("--packs", "6")
            return NEW + [text]
        case("npacks-%r" % text)(fn)


pack_counts()


# Old files cut short: each file at half its length, the pack files also at
# a few points around their headers and headline tables. The files are the
# format's own (the build's db_file_names names them), known once the build
# is: main makes the cases that take them.
OLD_FILES = []
CASES_OF_OLD_FILES = []


def database_file_names(build):
    """The names of a database's files, in the order of their ids."""
    res = subprocess.run([os.path.join(build, "db_file_names")], stdout=subprocess.PIPE,
                         check=True)
    return res.stdout.decode().split()


def cuts():
    for name in OLD_FILES:
        for share in (0.5,):
            def fn(w, name=name, share=share):
                w.make("--packs", "8", "--current", "5", "--as-served")
                path = w.old_file(name)
                w.truncate(path, int(w.size(path) * share))
                return NEW + ["6"]
            case("cut-%s-%g" % (name, share))(fn)
    for name in ["np0", "np1", "np2", "np3"]:
        for cut in [0, 1, 100, 4096, 16384, 16385, 65536, -1, -4096]:
            def fn(w, name=name, cut=cut):
                w.make("--packs", "8", "--current", "2")
                path = w.old_file(name)
                w.truncate(path, cut if cut >= 0 else w.size(path) + cut)
                return NEW + ["12"]
            case("cut-%s-at-%d" % (name, cut))(fn)
    for name in ["curperm.np", "header.np", "linkhdr.np", "glob0.dic"]:
        for cut in [0, 1, 17, 18, 19, 100]:
            def fn(w, name=name, cut=cut):
                w.make("--packs", "8", "--current", "2")
                w.truncate(w.old_file(name), cut)
                return NEW + ["9"]
            case("cut-%s-at-%d" % (name, cut))(fn)


CASES_OF_OLD_FILES.append(cuts)


def damage():
    # Bytes of the dictionary and ring head set to what a damaged file holds.
    table = [
        ("glob0-head-ff", "glob0.dic", 0, b"\xff" * 18),
        ("glob0-head-zero", "glob0.dic", 0, b"\x00" * 18),
        ("glob1-head-ff", "glob1.dic", 0, b"\xff" * 18),
        ("glob0-count-ff", "glob0.dic", 4, b"\xff\xff\xff\x7f"),
        ("glob0-body", "glob0.dic", 4096, b"\xff" * 512),
        ("curperm-head-ff", "curperm.np", 0, b"\xff" * 8),
        ("curperm-current-200", "curperm.np", 0, b"\xc8\x00"),
        ("curperm-current-7", "curperm.np", 0, b"\x07\x00"),
        ("header-ff", "header.np", 0, b"\xff" * 64),
        ("linkhdr-ff", "linkhdr.np", 0, b"\xff" * 64),
        ("np1-head-ff", "np1", 0, b"\xff" * 64),
        ("np2-headlines-ff", "np2", 16384, b"\xff" * 4096),
        ("srcbms-ff", "srcbms.knt", 0, b"\xff" * 64),
    ]
    for name, f, off, data in table:
        def fn(w, f=f, off=off, data=data):
            w.make("--packs", "6", "--current", "4")
            path = w.old_file(f)
            if off < w.size(path):
                w.poke(path, off, data[:max(0, w.size(path) - off)])
            return NEW + ["10"]
        case("damaged-" + name)(fn)


damage()


@case("in-place")
def _(w):
    w.make("--packs", "8")
    return ["C:\\SRV", "D:\\NEWDB", "12"]


@case("in-place-lower-case")
def _(w):
    w.make("--packs", "8")
    return ["c:\\srv", "d:\\newdb", "6"]


@case("in-place-same-data-dir")
def _(w):
    w.make("--packs", "8")
    return ["C:\\SRV", "C:\\SRV", "6"]


# The record gives another pack count than the old files' lengths: the
# in-place command run again, growing and shrinking, and a record put beside
# data of more packs.
for _name, _packs, _record, _args in [
        ("in-place-again-growing", "8", b"\x07\x0c\x00", ["C:\\SRV", "D:\\NEWDB", "12"]),
        ("in-place-again-shrinking", "12", b"\x07\x05\x00", ["C:\\SRV", "D:\\NEWDB", "5"]),
        ("record-of-fewer-packs", "9", b"\x07\x06\x00", NEW + ["7"])]:
    def _fn(w, packs=_packs, record=_record, args=_args):
        w.make("--packs", packs)
        w.write("C:\\SRV\\config.np", record)
        return args
    case(_name)(_fn)


@case("in-place-climbing")
def _(w):
    w.make("--packs", "8")
    return ["C:\\NEWSRV\\..\\SRV", "D:\\NEWDB", "12"]


@case("server-dir-is-data-dir")
def _(w):
    w.make("--packs", "8")
    return ["D:\\NEWDB", "D:\\NEWDB", "12"]


@case("old-data-dir-as-new")
def _(w):
    w.make("--packs", "8")
    return ["C:\\NEWSRV", "D:\\DB", "12"]


@case("old-data-dir-climbing-as-new")
def _(w):
    w.make("--packs", "8")
    return ["C:\\NEWSRV", "D:\\NEWDB\\..\\DB", "12"]


@case("climbing-new-dirs")
def _(w):
    w.make("--packs", "8")
    w.mkdir("D:\\X\\Y")
    return ["C:\\NEWSRV\\..\\NEWSRV\\", "D:\\X\\Y\\..\\..\\NEWDB", "6"]


@case("climbing-above-drive-root")
def _(w):
    w.make("--packs", "8")
    return ["C:\\..\\..\\NEWSRV", "D:\\..\\NEWDB", "6"]


@case("relative-npdir")
def _(w):
    w.make("--packs", "8")
    w.write("C:\\SRV\\BRISVANE.INI", "[DB]\r\nNPDIR=..\\..\\d\\DB\r\n")
    return NEW + ["12"]


@case("relative-npdir-down")
def _(w):
    w.make("--packs", "8")
    os.rename(w.host("D:\\DB"), w.host("C:\\SRV\\OLD"))
    w.write("C:\\SRV\\BRISVANE.INI", "[DB]\r\nNPDIR=OLD\\\r\n")
    return NEW + ["12"]


@case("relative-new-data-dir")
def _(w):
    w.make("--packs", "8")
    return ["C:\\NEWSRV", "..\\NEWDB", "12"]


@case("slash-paths")
def _(w):
    w.make("--packs", "8")
    return ["C:/NEWSRV", "D:/NEWDB/", "12"]


@case("npdir-from-environment")
def _(w):
    w.make("--packs", "8")
    os.remove(w.host("C:\\SRV\\BRISVANE.INI"))
    w.env["BRISVANE"] = "C:\\NOWHERE"
    w.env["NPDIR"] = "D:\\DB"
    return NEW + ["12"]


def foreign():
    table = [
        ("text", lambda w: w.write("D:\\NEWDB\\notes.txt", "keep me")),
        ("old-database", lambda w: [shutil.copy(w.host(w.old_file(n)), w.host("D:\\NEWDB\\" + n))
                                    for n in ("np0", "glob0.dic", "header.np", "curperm.np")]),
        ("upper-case-names", lambda w: [w.write("D:\\NEWDB\\NP0", "x" * 5000),
                                        w.write("D:\\NEWDB\\Glob1.DIC", "y")]),
        ("subfolder", lambda w: [w.mkdir("D:\\NEWDB\\sub"), w.write("D:\\NEWDB\\sub\\f", "z")]),
        ("folder-named-np2", lambda w: w.mkdir("D:\\NEWDB\\np2")),
        ("folder-named-glob0", lambda w: w.mkdir("D:\\NEWDB\\glob0.dic")),
        ("folder-named-query0", lambda w: w.mkdir("C:\\NEWSRV\\query0.bms")),
        ("folder-named-dummy", lambda w: w.mkdir("C:\\NEWSRV\\dummy.db")),
        ("folder-named-config", lambda w: w.mkdir("C:\\NEWSRV\\config.np")),
        ("symlink-to-old-file", lambda w: os.symlink(w.host(w.old_file("np1")),
                                                     w.host("D:\\NEWDB\\np1"))),
        ("symlink-to-old-dir", lambda w: os.symlink(w.host("D:\\DB"), w.host("D:\\NEWDB\\old"))),
        ("dangling-symlink", lambda w: os.symlink("/nonexistent", w.host("D:\\NEWDB\\cdict.np"))),
        ("hard-link-to-old-file", lambda w: os.link(w.host(w.old_file("np0")),
                                                    w.host("D:\\NEWDB\\np0"))),
        ("hard-link-to-old-file-other-name",
         lambda w: os.link(w.host(w.old_file("cdict.np")), w.host("D:\\NEWDB\\keep.bin"))),
        ("old-config-in-new-server-dir", lambda w: w.write("C:\\NEWSRV\\config.np", b"\x07\x04\x00")),
        ("server-files", lambda w: [w.write("C:\\NEWSRV\\Query0.BMS", "q" * 70000),
                                    w.write("C:\\NEWSRV\\dummy.db", "d" * 100),
                                    w.write("C:\\NEWSRV\\CVIEW1.bms", "")]),
        ("fifo", lambda w: os.mkfifo(w.host("D:\\NEWDB\\pipe"))),
        ("fifo-named-np3", lambda w: os.mkfifo(w.host("D:\\NEWDB\\np3"))),
        ("data-dir-copy-in-cwd", lambda w: w.write("C:\\SRV\\data.dir", "garbage")),
    ]
    for name, change in table:
        def fn(w, change=change):
            w.make("--packs", "8", "--current", "6")
            change(w)
            return NEW + ["6"]
        case("foreign-" + name)(fn)


foreign()


def new_dir_lists():
    table = [
        ("two", "D:\\NEW1\r\n", ["D:\\NEW1"]),
        ("three-with-stale", "D:\\NEW1\r\nE:\\NEW2\r\n", ["D:\\NEW1", "E:\\NEW2"]),
        ("seven", "".join("D:\\N%d\r\n" % i for i in range(7)), ["D:\\N%d" % i for i in range(7)]),
        ("eight", "".join("D:\\N%d\r\n" % i for i in range(8)), ["D:\\N%d" % i for i in range(8)]),
        ("missing-dir", "D:\\NEW1\r\nD:\\NOPE\r\n", ["D:\\NEW1"]),
        ("no-crlf", "D:\\NEW1", ["D:\\NEW1"]),
        ("lf-only", "D:\\NEW1\n", ["D:\\NEW1"]),
        ("empty", "", []),
        ("blank-lines", "\r\n\r\nD:\\NEW1\r\n", ["D:\\NEW1"]),
        ("itself", "D:\\NEWDB\r\n", []),
        ("twice", "D:\\NEW1\r\nD:\\NEW1\r\n", ["D:\\NEW1"]),
        ("old-dir", "D:\\DB\r\n", []),
        ("current-dir", "C:\\SRV\r\n", []),
        ("relative", "NEW1\r\n", []),
        ("drive-z", "Z:\\NEW1\r\n", []),
        ("drive-a", "A:\\NEW1\r\n", []),
        ("drive-b-mapped", "B:\\NEW1\r\n", ["B:\\NEW1"]),
        ("drive-z-mapped", "Z:\\NEW1\r\n", ["Z:\\NEW1"]),
        ("long", "D:\\" + "L" * 70 + "\r\n", []),
        ("with-server-dir", "C:\\NEWSRV\r\n", []),
    ]
    for name, text, dirs in table:
        def fn(w, text=text, dirs=dirs):
            w.make("--packs", "8", "--current", "3")
            for d in dirs:
                w.mkdir(d)
                w.write(d + "\\stale.bin", "s" * 3000)
            w.write("D:\\NEWDB\\data.dir", text)
            return NEW + ["10"]
        case("new-data-dir-list-" + name)(fn)


new_dir_lists()


def drives():
    table = [
        ("z-data", ["C:\\NEWSRV", "Z:\\NEWDB", "8"], ["Z:\\NEWDB"]),
        ("z-server", ["Z:\\NEWSRV", "D:\\NEWDB", "8"], ["Z:\\NEWSRV"]),
        ("a-data", ["C:\\NEWSRV", "A:\\NEWDB", "8"], ["A:\\NEWDB"]),
        ("b-data", ["C:\\NEWSRV", "B:\\NEWDB", "8"], ["B:\\NEWDB"]),
        ("y-data", ["C:\\NEWSRV", "Y:\\NEWDB", "8"], ["Y:\\NEWDB"]),
        ("unmapped-data", ["C:\\NEWSRV", "Q:\\NEWDB", "8"], []),
        ("unmapped-server", ["Q:\\NEWSRV", "D:\\NEWDB", "8"], []),
        ("lower-z", ["C:\\NEWSRV", "z:\\NEWDB", "8"], ["Z:\\NEWDB"]),
        ("digit-drive", ["C:\\NEWSRV", "1:\\NEWDB", "8"], []),
        ("no-drive", ["C:\\NEWSRV", "\\NEWDB", "8"], []),
        ("colon-only", ["C:\\NEWSRV", "D:NEWDB", "8"], []),
    ]
    for name, args, dirs in table:
        def fn(w, args=args, dirs=dirs):
            w.make("--packs", "8")
            for d in dirs:
                w.mkdir(d)
            return args
        case("drive-" + name)(fn)


drives()


def names_and_links():
    """Names the run makes that lead elsewhere, files it reads that are no
    files, directories placed by links or held by another run."""
    server_names = ("query0.bms", "query1.bms", "query.dat", "cview0.bms", "cview1.bms")

    def victim(w):
        path = os.path.join(w.root, "outside", "victim")
        if not os.path.exists(path):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"not the run's to write\n")
            w.untouched.append(path)
        return path

    def server_files(w, kept=True):
        """The old server's own files; a run not in place, or one that
        fails, keeps them."""
        for name in server_names:
            w.write("C:\\SRV\\" + name, name * 50)
        if kept:
            w.untouched += [w.host("C:\\SRV\\" + n) for n in server_names + ("config.np",)]

    def hard_linked_server_dir(w):
        server_files(w)
        for name in os.listdir(w.host("C:\\SRV")):
            os.link(os.path.join(w.host("C:\\SRV"), name), os.path.join(w.host("C:\\NEWSRV"), name))

    def placed_by_link(w, dos, elsewhere):
        real = os.path.join(w.root, elsewhere)
        shutil.move(w.host(dos), real)
        os.symlink(real, w.host(dos))

    def fifo(w, dos):
        if os.path.lexists(w.host(dos)):
            os.remove(w.host(dos))
        os.mkfifo(w.host(dos))

    in_place = ["C:\\SRV", "D:\\NEWDB"]
    table = [
        ("hard-linked-server-dir", hard_linked_server_dir, NEW),
        ("link-at-query-dat", lambda w: os.symlink(victim(w), w.host("C:\\NEWSRV\\query.dat")), NEW),
        ("link-at-dummy", lambda w: os.symlink(victim(w), w.host("C:\\NEWSRV\\dummy.db")), NEW),
        ("dangling-link-at-cview1", lambda w: os.symlink("/nonexistent",
                                                          w.host("C:\\NEWSRV\\cview1.bms")), NEW),
        ("hard-link-at-cview0", lambda w: os.link(victim(w), w.host("C:\\NEWSRV\\cview0.bms")), NEW),
        ("fifo-at-query1", lambda w: fifo(w, "C:\\NEWSRV\\query1.bms"), NEW),
        ("in-place-with-server-files", lambda w: server_files(w, kept=False), in_place),
        ("in-place-failing-with-server-files",
         lambda w: [server_files(w), os.rmdir(w.host("D:\\NEWDB"))], in_place),
        ("in-place-link-at-temp-record",
         lambda w: [server_files(w, kept=False),
                    os.symlink(victim(w), w.host("C:\\SRV\\config.np.tmp"))],
         in_place),
        ("in-place-link-at-temp-reserve",
         lambda w: [server_files(w, kept=False),
                    os.symlink(victim(w), w.host("C:\\SRV\\query.dat.tmp"))],
         in_place),
        ("fifo-at-old-np2", lambda w: fifo(w, w.old_file("np2")), NEW),
        ("fifo-at-old-config", lambda w: fifo(w, "C:\\SRV\\config.np"), NEW),
        ("fifo-at-settings", lambda w: fifo(w, "C:\\SRV\\BRISVANE.INI"), NEW),
        ("fifo-at-new-data-dir-list", lambda w: fifo(w, "D:\\NEWDB\\data.dir"), NEW),
        ("new-data-dir-placed-by-link", lambda w: placed_by_link(w, "D:\\NEWDB", "disk2"), NEW),
        ("old-data-dir-placed-by-link", lambda w: placed_by_link(w, "D:\\DB", "disk3"), NEW),
        ("new-server-dir-placed-by-link", lambda w: placed_by_link(w, "C:\\NEWSRV", "disk4"), NEW),
        ("held-new-data-dir", lambda w: w.hold("D:\\NEWDB", True), NEW),
        ("held-new-server-dir-shared", lambda w: w.hold("C:\\NEWSRV", False), NEW),
        ("held-old-data-dir-exclusive", lambda w: w.hold("D:\\DB", True), NEW),
        ("held-old-data-dir-shared", lambda w: w.hold("D:\\DB", False), NEW),
        ("held-old-server-dir-shared", lambda w: w.hold("C:\\SRV", False), NEW),
        ("held-old-server-dir-in-place", lambda w: w.hold("C:\\SRV", False), in_place),
    ]
    for name, change, dirs in table:
        def fn(w, change=change, dirs=dirs):
            w.make("--packs", "8", "--current", "3")
            change(w)
            return dirs + ["12"]
        case("names-" + name)(fn)


names_and_links()


def full_disks():
    # Small real filesystems: the new data directory, the new server
    # directory, or both on one; sizes around what the 4-pack sample needs.
    table = [
        ("data-64m", 64, ["C:\\NEWSRV", "G:\\NEWDB", "4"], ["G:\\NEWDB"], None),
        ("data-4m", 4, ["C:\\NEWSRV", "G:\\NEWDB", "4"], ["G:\\NEWDB"], None),
        ("data-200m", 200, ["C:\\NEWSRV", "G:\\NEWDB", "4"], ["G:\\NEWDB"], None),
        ("server-4m", 4, ["G:\\NEWSRV", "D:\\NEWDB", "4"], ["G:\\NEWSRV"], None),
        ("server-30m", 30, ["G:\\NEWSRV", "D:\\NEWDB", "4"], ["G:\\NEWSRV"], None),
        ("server-38m", 38, ["G:\\NEWSRV", "D:\\NEWDB", "4"], ["G:\\NEWSRV"], None),
        ("both-100m", 100, ["G:\\NEWSRV", "G:\\NEWDB", "4"], ["G:\\NEWSRV", "G:\\NEWDB"], None),
        ("both-140m", 140, ["G:\\NEWSRV", "G:\\NEWDB", "4"], ["G:\\NEWSRV", "G:\\NEWDB"], None),
        ("overflow-24m", 24, ["C:\\NEWSRV", "G:\\NEWDB", "4"], ["G:\\NEWDB"], "D:\\NEWDB\r\n"),
        ("overflow-48m", 48, ["C:\\NEWSRV", "G:\\NEWDB", "4"], ["G:\\NEWDB"], "D:\\NEWDB\r\n"),
        ("second-small-40m", 40, ["C:\\NEWSRV", "D:\\NEWDB", "4"], ["G:\\NEWDB"], "G:\\NEWDB\r\n"),
    ]
    for name, mib, args, dirs, listing in table:
        def fn(w, mib=mib, args=args, dirs=dirs, listing=listing):
            w.make("--packs", "4", "--current", "3")
            if not w.mount_tmpfs("G", mib):
                return SKIP
            for d in dirs:
                w.mkdir(d)
            if listing is not None:
                w.write(args[1] + "\\data.dir", listing)
            # Something to erase first, that gives space back.
            w.write(args[1] + "\\old.bin", b"\x01" * (1 << 20))
            return args
        case("full-disk-" + name)(fn)

    # Free space left around the space check's threshold: the run is
    # planned first with each amount left, then made for real.
    for leave_kib in [66975 + 64, 66975 + 4, 66975, 66975 - 4, 66975 - 5000, 50000, 30000, 10000,
                      4, 0]:
        def fn(w, leave_kib=leave_kib):
            w.make("--packs", "4", "--current", "3")
            if not w.mount_tmpfs("G", 80):
                return SKIP
            w.mkdir("G:\\NEWDB")
            w.fill("G", leave_kib * 1024)
            return ["C:\\NEWSRV", "G:\\NEWDB", "4"]
        case("full-disk-leave-%dk" % leave_kib)(fn)
    for leave_kib in [36000, 34000, 33000, 32000, 31000, 20000, 4, 0]:
        def fn(w, leave_kib=leave_kib):
            w.make("--packs", "4", "--current", "3")
            if not w.mount_tmpfs("G", 60):
                return SKIP
            w.mkdir("G:\\NEWSRV")
            w.fill("G", leave_kib * 1024)
            return ["G:\\NEWSRV", "D:\\NEWDB", "4"]
        case("full-disk-server-leave-%dk" % leave_kib)(fn)


full_disks()


def inode_limits():
    # Filesystems with free space but few free files: the new data
    # directory (with a file to erase first, whose file comes back), the new
    # server directory, or both on one. Each count is the filesystem's in
    # all, its root directory and the new directories included.
    table = [("data", ["C:\\NEWSRV", "G:\\NEWDB", "4"], ["G:\\NEWDB"], [3, 20, 30, 31, 33]),
             ("server", ["G:\\NEWSRV", "D:\\NEWDB", "4"], ["G:\\NEWSRV"], [3, 4, 6, 8, 9, 10]),
             ("both", ["G:\\NEWSRV", "G:\\NEWDB", "4"], ["G:\\NEWSRV", "G:\\NEWDB"],
              [36, 38, 40])]
    for name, args, dirs, counts in table:
        for inodes in counts:
            def fn(w, args=args, dirs=dirs, inodes=inodes):
                w.make("--packs", "4", "--current", "3")
                if not w.mount_tmpfs("G", 100, inodes):
                    return SKIP
                for d in dirs:
                    w.mkdir(d)
                w.write(dirs[-1] + "\\old.bin", b"\x01")
                return args
            case("inodes-%s-%d" % (name, inodes))(fn)


inode_limits()



@case("server-dir-is-old-data-dir")
def _(w):
    w.make("--packs", "8")
    return ["D:\\DB", "D:\\NEWDB", "12"]


@case("two-letters-one-folder")
def _(w):
    w.make("--packs", "8")
    w.env["BRISVANE_DRIVE_F"] = w.drive_dir("D")
    w.mkdir("D:\\NEW1")
    w.write("D:\\NEWDB\\data.dir", "F:\\NEW1\r\nF:\\NEWDB\r\n")
    return ["C:\\NEWSRV", "D:\\NEWDB", "12"]


def new_dirs_named_twice():
    table = [
        ("itself", "D:\\NEWDB\r\n", None),
        ("a-link-to-itself", "D:\\LINK\r\n", ("D:\\NEWDB", "D:\\LINK")),
        ("one-twice", "D:\\NEW1\r\nd:\\new1\r\n", ("D:\\NEW1", None)),
        ("a-missing-one-twice", "D:\\NONE\r\nD:\\NONE\r\n", None),
    ]
    for name, listed, made in table:
        def fn(w, listed=listed, made=made):
            w.make("--packs", "8")
            if made is not None:
                w.mkdir(made[0])
                if made[1] is not None:
                    os.symlink(w.host(made[0]), w.host(made[1]))
            w.write("D:\\NEWDB\\data.dir", listed)
            return ["C:\\NEWSRV", "D:\\NEWDB", "12"]
        case("new-data-dir-list-names-" + name)(fn)


new_dirs_named_twice()


@case("old-data-dir-by-another-letter")
def _(w):
    w.make("--packs", "8")
    w.env["BRISVANE_DRIVE_F"] = w.drive_dir("D")
    return ["C:\\NEWSRV", "F:\\DB", "12"]


@case("new-data-dir-symlink-to-old")
def _(w):
    w.make("--packs", "8")
    os.symlink(w.host("D:\\DB"), w.host("D:\\LINK"))
    return ["C:\\NEWSRV", "D:\\LINK", "12"]


@case("new-data-dir-list-symlink-to-old")
def _(w):
    w.make("--packs", "8")
    os.symlink(w.host("D:\\DB"), w.host("D:\\LINK"))
    w.write("D:\\NEWDB\\data.dir", "D:\\LINK\r\n")
    return ["C:\\NEWSRV", "D:\\NEWDB", "12"]


@case("new-data-dir-is-a-file")
def _(w):
    w.make("--packs", "8")
    w.write("D:\\FILE", "x")
    return ["C:\\NEWSRV", "D:\\FILE", "12"]


@case("new-server-dir-is-a-file")
def _(w):
    w.make("--packs", "8")
    w.write("C:\\FILE", "x")
    return ["C:\\FILE", "D:\\NEWDB", "12"]


# PLAN_VS_REAL_RANDOM=N makes N cases of each random kind instead of 60.
RANDOM_COUNT = int(os.environ.get("PLAN_VS_REAL_RANDOM", "60"))


def random_cuts(count=RANDOM_COUNT, seed=20261222):
    import random
    rng = random.Random(seed)
    picks = [(rng.choice(OLD_FILES), rng.random()) for _ in range(count)]
    for k, (name, share) in enumerate(picks):
        def fn(w, name=name, share=share, k=k):
            w.make("--packs", str(4 + k % 9), "--current", str(k % 4), "--seed", str(k),
                   *(["--as-served"] if k % 3 == 0 else []))
            path = w.old_file(name)
            w.truncate(path, int(w.size(path) * share))
            return NEW + [str(4 + (k * 7) % 20)]
        case("random-cut-%03d-%s" % (k, name))(fn)


CASES_OF_OLD_FILES.append(random_cuts)


def random_damage(count=RANDOM_COUNT, seed=7):
    import random
    rng = random.Random(seed)
    targets = ["glob0.dic", "glob1.dic", "curperm.np", "header.np", "linkhdr.np", "np0", "np1",
               "np2", "np3", "srcbms.knt", "prfbms.knt", "fldbms.knt"]
    for k in range(count):
        name = rng.choice(targets)
        near_start = rng.random() < 0.5
        spots = [(rng.random(), near_start, rng.randrange(1, 9), rng.randrange(256))
                 for _ in range(rng.randrange(1, 6))]
        def fn(w, name=name, spots=spots, k=k):
            w.make("--packs", str(4 + k % 6), "--current", str(k % 4), "--seed", str(100 + k))
            path = w.old_file(name)
            size = w.size(path)
            for where, start, n, value in spots:
                off = int(where * min(size, 70000)) if start else int(where * size)
                w.poke(path, min(off, max(0, size - n)), bytes([value]) * n)
            return NEW + [str(4 + (k * 5) % 12)]
        case("random-damage-%03d-%s" % (k, name))(fn)


random_damage()


def spread_disks():
    # Two small filesystems for the new data directories: together they have
    # room, each alone not; the files go where the free space of each says.
    for a, b, npacks in [(40, 40, "4"), (30, 60, "4"), (70, 20, "4"), (50, 30, "5"),
                         (36, 36, "4"), (45, 45, "6")]:
        def fn(w, a=a, b=b, npacks=npacks):
            w.make("--packs", "4", "--current", "1")
            if not (w.mount_tmpfs("G", a) and w.mount_tmpfs("H", b)):
                return SKIP
            w.mkdir("G:\\NEWDB")
            w.mkdir("H:\\NEW1")
            w.write("G:\\NEWDB\\data.dir", "H:\\NEW1\r\n")
            return ["C:\\NEWSRV", "G:\\NEWDB", npacks]
        case("spread-%dm-%dm-%s" % (a, b, npacks))(fn)
    # Odd tmpfs sizes, in KiB, for the new server directory and data together.
    for kib in [70001, 75003, 80017, 90000, 110000]:
        def fn(w, kib=kib):
            w.make("--packs", "4", "--current", "2")
            if not w.mount_tmpfs("G", 1):
                return SKIP
            call(["mount", "-o", "remount,size=%dk" % kib, w.drive_dir("G")], check=True)
            w.mkdir("G:\\NEWSRV")
            w.mkdir("G:\\NEWDB")
            w.write("G:\\NEWDB\\old.bin", b"\x02" * 12345)
            return ["G:\\NEWSRV", "G:\\NEWDB", "4"]
        case("odd-tmpfs-%dk" % kib)(fn)


spread_disks()


def read_only():
    # A new directory on a filesystem mounted read-only, holding files.
    for name, args, ro in [("data", NEW + ["8"], "D:\\NEWDB"),
                           ("server", NEW + ["8"], "C:\\NEWSRV"),
                           ("second-data", NEW + ["8"], "D:\\NEW1")]:
        def fn(w, args=args, ro=ro):
            w.make("--packs", "4")
            if not w.mount_tmpfs("G", 16):
                return SKIP
            w.mkdir("D:\\NEW1")
            w.write("D:\\NEWDB\\data.dir", "D:\\NEW1\r\n")
            target = w.host(ro)
            shutil.copytree(target, w.drive_dir("G"), dirs_exist_ok=True)
            open(os.path.join(w.drive_dir("G"), "np0"), "wb").write(b"\x05" * 9000)
            call(["mount", "--bind", w.drive_dir("G"), target], check=True)
            w.mounts.append(target)
            call(["mount", "-o", "remount,bind,ro", target], check=True)
            return args
        case("read-only-" + name)(fn)


read_only()


OTHER_USER = 4242


def as_user():
    # The programs run as an unprivileged user who owns the world, with
    # some files and folders it may not read, write or remove.
    NOBODY = 65534

    def chmod(w, dos, mode):
        os.chmod(w.host(dos), mode)

    def chown_root(w, dos):
        os.lchown(w.host(dos), 0, 0)

    # A third user's, neither the run's nor its directories' owner's.
    def chown_other(w, dos):
        os.lchown(w.host(dos), OTHER_USER, OTHER_USER)

    table = [
        ("plain", lambda w: None),
        ("data-dir-read-only", lambda w: [w.write("D:\\NEWDB\\np0", "x"),
                                          chmod(w, "D:\\NEWDB", 0o555)]),
        ("empty-data-dir-read-only", lambda w: chmod(w, "D:\\NEWDB", 0o555)),
        ("server-dir-read-only", lambda w: chmod(w, "C:\\NEWSRV", 0o555)),
        ("current-dir-read-only", lambda w: chmod(w, "C:\\SRV", 0o555)),
        ("foreign-file-read-only", lambda w: [w.write("D:\\NEWDB\\glob0.dic", "x"),
                                              chmod(w, "D:\\NEWDB\\glob0.dic", 0o444)]),
        ("sticky-data-dir", lambda w: [w.write("D:\\NEWDB\\notes.txt", "x"),
                                       chown_root(w, "D:\\NEWDB\\notes.txt"),
                                       chmod(w, "D:\\NEWDB", 0o1777),
                                       chown_root(w, "D:\\NEWDB")]),
        ("sticky-data-dir-db-name", lambda w: [w.write("D:\\NEWDB\\np1", "x" * 100),
                                               chown_root(w, "D:\\NEWDB\\np1"),
                                               chmod(w, "D:\\NEWDB\\np1", 0o644),
                                               chmod(w, "D:\\NEWDB", 0o1777),
                                               chown_root(w, "D:\\NEWDB")]),
        ("sticky-data-dir-writable-file", lambda w: [w.write("D:\\NEWDB\\np1", "x" * 100),
                                                     chown_root(w, "D:\\NEWDB\\np1"),
                                                     chmod(w, "D:\\NEWDB\\np1", 0o666),
                                                     chmod(w, "D:\\NEWDB", 0o1777),
                                                     chown_root(w, "D:\\NEWDB")]),
        ("sticky-server-dir-config", lambda w: [w.write("C:\\NEWSRV\\config.np", b"\x07\x04\x00"),
                                                chown_root(w, "C:\\NEWSRV\\config.np"),
                                                chmod(w, "C:\\NEWSRV", 0o1777),
                                                chown_root(w, "C:\\NEWSRV")]),
        ("sticky-server-dir-reserve", lambda w: [w.write("C:\\NEWSRV\\query1.bms", "q"),
                                                 chown_root(w, "C:\\NEWSRV\\query1.bms"),
                                                 chmod(w, "C:\\NEWSRV\\query1.bms", 0o666),
                                                 chmod(w, "C:\\NEWSRV", 0o1777),
                                                 chown_root(w, "C:\\NEWSRV")]),
        ("sticky-data-dir-other-users-files",
         lambda w: [[w.write("D:\\NEWDB\\" + n, "x"), chown_other(w, "D:\\NEWDB\\" + n),
                     chmod(w, "D:\\NEWDB\\" + n, 0o666)] for n in ("glob0.dic", "np0")]
         + [chmod(w, "D:\\NEWDB", 0o1777), chown_root(w, "D:\\NEWDB")]),
        ("sticky-data-dir-other-users-note",
         lambda w: [w.write("D:\\NEWDB\\notes.txt", "x"), chown_other(w, "D:\\NEWDB\\notes.txt"),
                    chmod(w, "D:\\NEWDB", 0o1777), chown_root(w, "D:\\NEWDB")]),
        ("sticky-server-dir-other-users-reserve",
         lambda w: [w.write("C:\\NEWSRV\\query0.bms", "q"), chown_other(w, "C:\\NEWSRV\\query0.bms"),
                    chmod(w, "C:\\NEWSRV\\query0.bms", 0o666), chmod(w, "C:\\NEWSRV", 0o1777),
                    chown_root(w, "C:\\NEWSRV")]),
        ("old-file-unreadable", lambda w: chmod(w, w.old_file("cdict.np"), 0o000)),
        ("old-np2-unreadable", lambda w: chmod(w, w.old_file("np2"), 0o200)),
        ("old-prfinfo-unreadable", lambda w: chmod(w, w.old_file("prfinfo.dat"), 0o000)),
        ("old-dir-unlistable", lambda w: chmod(w, "D:\\DB", 0o311)),
        ("old-dir-unsearchable", lambda w: chmod(w, "D:\\DB", 0o644)),
        ("config-unreadable", lambda w: chmod(w, "C:\\SRV\\config.np", 0o000)),
        ("settings-unreadable", lambda w: chmod(w, "C:\\SRV\\BRISVANE.INI", 0o000)),
        ("new-data-dir-list-unreadable", lambda w: [w.mkdir("D:\\NEW1"),
                                                    w.write("D:\\NEWDB\\data.dir", "D:\\NEW1\r\n"),
                                                    chmod(w, "D:\\NEWDB\\data.dir", 0o000)]),
        ("second-data-dir-read-only", lambda w: [w.mkdir("D:\\NEW1"),
                                                 w.write("D:\\NEW1\\x", "x"),
                                                 w.write("D:\\NEWDB\\data.dir", "D:\\NEW1\r\n"),
                                                 chmod(w, "D:\\NEW1", 0o555)]),
    ]
    for name, change in table:
        def fn(w, change=change):
            w.make("--packs", "6", "--current", "2")
            if not w.run_as(NOBODY):
                return SKIP
            change(w)
            return NEW + ["9"]
        case("user-" + name)(fn)


as_user()


def other_users_files_as_root():
    # A root run into directories of the server's user (4243 here): that
    # user's files are its directory's owner's and truncated in place,
    # another user's are refused before anything is written.
    SERVER_USER = 4243
    table = [
        ("server-users-reserve", "C:\\NEWSRV\\query0.bms", SERVER_USER),
        ("other-users-reserve", "C:\\NEWSRV\\query0.bms", OTHER_USER),
        ("server-users-db-file", "D:\\NEWDB\\np0", SERVER_USER),
        ("other-users-db-file", "D:\\NEWDB\\np0", OTHER_USER),
    ]
    for name, dos, owner in table:
        def fn(w, dos=dos, owner=owner):
            if os.geteuid() != 0:
                return SKIP
            w.make("--packs", "6", "--current", "2")
            w.write(dos, "x")
            os.lchown(w.host(dos), owner, owner)
            for d in ("C:\\NEWSRV", "D:\\NEWDB"):
                os.lchown(w.host(d), SERVER_USER, SERVER_USER)
            return NEW + ["9"]
        case("root-" + name)(fn)


other_users_files_as_root()


def in_place_other_users_record():
    # Converting in place as an unprivileged user, the old record another
    # user's: the new one could not be given its owner, so the run refuses
    # before it writes anything.
    def fn(w):
        w.make("--packs", "6", "--current", "2")
        if not w.run_as(65534):
            return SKIP
        os.lchown(w.host("C:\\SRV\\config.np"), OTHER_USER, OTHER_USER)
        os.chmod(w.host("C:\\SRV\\config.np"), 0o666)
        return ["C:\\SRV", "D:\\NEWDB", "9"]
    case("user-in-place-other-users-record")(fn)

    # The user's own record, but of a group the user is not in: the new one
    # could not be given it either.
    def fn(w):
        w.make("--packs", "6", "--current", "2")
        if not w.run_as(65534):
            return SKIP
        os.lchown(w.host("C:\\SRV\\config.np"), 65534, OTHER_USER)
        return ["C:\\SRV", "D:\\NEWDB", "9"]
    case("user-in-place-other-groups-record")(fn)


in_place_other_users_record()



def settings():
    # The old database as the settings and config.np describe it.
    table = [
        ("config-says-4", lambda w: w.write("C:\\SRV\\config.np", b"\x07\x04\x00")),
        ("config-says-6", lambda w: w.write("C:\\SRV\\config.np", b"\x07\x06\x00")),
        ("config-says-12", lambda w: w.write("C:\\SRV\\config.np", b"\x07\x0c\x00")),
        ("config-says-128", lambda w: w.write("C:\\SRV\\config.np", b"\x07\x80\x00")),
        ("config-says-3", lambda w: w.write("C:\\SRV\\config.np", b"\x07\x03\x00")),
        ("config-says-256", lambda w: w.write("C:\\SRV\\config.np", b"\x07\x00\x01")),
        ("config-longer", lambda w: w.write("C:\\SRV\\config.np", b"\x07\x08\x00\x09\x09")),
        ("config-upper-case-name", lambda w: os.rename(w.host("C:\\SRV\\config.np"),
                                                        w.host("C:\\SRV\\CONFIG.NP"))),
        ("ini-lower-case", lambda w: w.write("C:\\SRV\\BRISVANE.INI", "[db]\r\nnpdir=D:\\DB\r\n")),
        ("ini-spaces", lambda w: w.write("C:\\SRV\\BRISVANE.INI", "[DB]\r\nNPDIR = D:\\DB \r\n")),
        ("ini-no-section", lambda w: w.write("C:\\SRV\\BRISVANE.INI", "NPDIR=D:\\DB\r\n")),
        ("ini-lf", lambda w: w.write("C:\\SRV\\BRISVANE.INI", "[DB]\nNPDIR=D:\\DB\n")),
        ("ini-no-backslash", lambda w: w.write("C:\\SRV\\BRISVANE.INI", "[DB]\r\nNPDIR=D:\\DB\\\r\n")),
        ("ini-other-section-first", lambda w: w.write(
            "C:\\SRV\\BRISVANE.INI", "[X]\r\nNPDIR=E:\\NONE\r\n[DB]\r\nNPDIR=D:\\DB\r\n")),
        ("old-data-dir-list-extra", lambda w: w.write("D:\\DB\\data.dir", "D:\\EMPTY\r\n")),
        ("drive-relative-variable", lambda w: w.env.__setitem__("BRISVANE_DRIVE_D", "../../d")),
        ("drive-variable-nonexistent", lambda w: w.env.__setitem__("BRISVANE_DRIVE_E",
                                                                   "/nonexistent/e")),
        ("drive-variable-is-a-file", lambda w: [w.write("C:\\EFILE", "x"),
                                                w.env.__setitem__("BRISVANE_DRIVE_E",
                                                                  w.host("C:\\EFILE"))]),
        ("drive-variable-trailing-slash", lambda w: w.env.__setitem__(
            "BRISVANE_DRIVE_D", w.env["BRISVANE_DRIVE_D"] + "//")),
    ]
    for name, change in table:
        def fn(w, change=change, name=name):
            w.make("--packs", "8", "--current", "2", *(["--dirs", "2"] if "list" in name else []))
            if "list" in name:
                w.mkdir("D:\\EMPTY")
            change(w)
            return ["C:\\NEWSRV", "D:\\NEWDB", "10"] if "drive-variable-is" not in name else \
                   ["C:\\NEWSRV", "E:\\NEWDB", "10"]
        case("settings-" + name)(fn)


settings()



def images():
    # Disk filesystems, whose blocks a file may need beyond its data (extent
    # and indirect blocks, directory blocks); the superuser's reserve. ext2
    # and ext3 keep indirect blocks besides a file's data (one for every few
    # hundred), which the dry run does not count: their cases leave room
    # enough for that.
    kinds = [("ext4-4k", ["mkfs.ext4", "-q", "-F", "-b", "4096"]),
             ("ext4-1k", ["mkfs.ext4", "-q", "-F", "-b", "1024"]),
             ("ext2-1k", ["mkfs.ext2", "-q", "-F", "-b", "1024"]),
             ("ext3-4k", ["mkfs.ext3", "-q", "-F", "-b", "4096"]),
             ("ext4-no-reserve", ["mkfs.ext4", "-q", "-F", "-m", "0"])]
    for kind, mkfs in kinds:
        for mib, npacks in [(90, "4"), (96, "4"), (110, "5"), (200, "8")]:
            if kind.startswith(("ext2", "ext3")) and mib in (90, 110):
                continue
            def fn(w, mkfs=mkfs, mib=mib, npacks=npacks):
                w.make("--packs", "4", "--current", "2")
                if not w.mount_image("G", mib, mkfs):
                    return SKIP
                w.mkdir("G:\\NEWSRV")
                w.mkdir("G:\\NEWDB")
                w.write("G:\\NEWDB\\old.bin", b"\x03" * 300000)
                return ["G:\\NEWSRV", "G:\\NEWDB", npacks]
            case("image-%s-%dm-%s" % (kind, mib, npacks))(fn)

    # The superuser's reserve is not an unprivileged user's.
    for mib in [90, 98, 100, 101, 102, 104]:
        def fn(w, mib=mib):
            w.make("--packs", "4", "--current", "2")
            if not w.mount_image("G", mib, ["mkfs.ext4", "-q", "-F", "-m", "10"]):
                return SKIP
            w.mkdir("G:\\NEWSRV")
            w.mkdir("G:\\NEWDB")
            if not w.run_as(65534):
                return SKIP
            return ["G:\\NEWSRV", "G:\\NEWDB", "4"]
        case("image-ext4-reserve-as-user-%dm" % mib)(fn)


images()


def earlier_conversion_images():
    # XFS and btrfs, the old database beside the new directories, which hold
    # an earlier conversion: the erase frees what they held before the space
    # check measures the drive (XFS gives the blocks of removed files back
    # only once the removal is written out), and a filler leaves the check a
    # margin of a few MiB either way. btrfs tells its free space as an
    # estimate: where the plan warns so, the run may land either side.
    kinds = [("xfs", ["mkfs.xfs", "-q", "-f"]), ("btrfs", ["mkfs.btrfs", "-q", "-f"])]
    margins = [64 << 20, 16 << 20, 8 << 20, 1 << 20, 64 << 10, 4 << 10, -(4 << 10),
               -(64 << 10), -(4 << 20)]
    # On a larger XFS image the kernel's copies there are clones, which the
    # new files must not outgrow while they are given blocks of their own.
    worlds = [(kind, mkfs, 1024, margin, "", "--as-served")
              for kind, mkfs in kinds for margin in margins]
    worlds += [("xfs", kinds[0][1], 1200, mib << 20, "-1200m", "--as-served")
               for mib in [2, 4, 8, 16, 24, 32]]
    # Every slice and text area full: the files the converters write grow
    # by many writes, which XFS meets with blocks set aside past their ends.
    full_margins = [32 << 20, 16 << 20, 8 << 20, 4 << 20, 2 << 20, 1 << 20, 256 << 10,
                    64 << 10, 4 << 10, -(4 << 10), -(64 << 10), -(1 << 20)]
    worlds += [("xfs", kinds[0][1], 1200, margin, "-1200m-full", "--full")
               for margin in full_margins]
    for kind, mkfs, image_mib, margin, label, content in worlds:
            def fn(w, kind=kind, mkfs=mkfs, margin=margin, image_mib=image_mib, content=content):
                w.make("--packs", "8", "--current", "2", content)
                if not w.mount_image("G", image_mib, mkfs):
                    return SKIP
                shutil.copytree(w.host("D:\\DB"), os.path.join(w.drive_dir("G"), "DB"))
                w.write("C:\\SRV\\BRISVANE.INI", "[DB]\r\nNPDIR=G:\\DB\r\n")
                w.mkdir("G:\\NEWSRV")
                w.mkdir("G:\\NEWDB")
                args = ["G:\\NEWSRV", "G:\\NEWDB", "12"]
                status, out, err = run(w, [os.path.join(w.build, "bvdbconf"), *args])
                if status != 0:
                    raise RuntimeError("the earlier conversion failed: %r" % out[-200:])
                # XFS gives back the blocks the earlier run's copies set aside
                # in the background, at random: taken back at once, the world
                # is the same each time.
                if kind == "xfs" and shutil.which("xfs_spaceman"):
                    os.sync()
                    call(["xfs_spaceman", "-c", "prealloc -s", w.drive_dir("G")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
                sectors = int(re.search(rb"The num of sectors in DB is (\d+)", out).group(1))
                required = (sectors + 10240) * 512
                newdb = w.host("G:\\NEWDB")
                freed = sum(os.stat(os.path.join(newdb, n)).st_blocks * 512
                            for n in os.listdir(newdb))
                # The run makes dummy.db again (its reserve) before the check.
                dummy = (5 << 20) + 4096
                os.sync()
                w.fill("G", required + margin - freed + dummy)
                os.sync()
                return args
            case("earlier-conversion-%s%s-margin-%+dk" % (kind, label, margin >> 10))(fn)


earlier_conversion_images()



@case("current-dir-on-no-drive")
def _(w):
    w.make("--packs", "8")
    outside = os.path.join(w.root, "outside")
    os.makedirs(outside)
    for name in ("config.np", "BRISVANE.INI"):
        shutil.copy(w.host("C:\\SRV\\" + name), outside)
    del w.env["BRISVANE"]
    w.cwd_host = outside
    return NEW + ["12"]


@case("current-dir-on-no-drive-relative-new")
def _(w):
    w.make("--packs", "8")
    outside = os.path.join(w.root, "outside")
    os.makedirs(os.path.join(outside, "NEWDB"))
    for name in ("config.np", "BRISVANE.INI"):
        shutil.copy(w.host("C:\\SRV\\" + name), outside)
    del w.env["BRISVANE"]
    w.cwd_host = outside
    return ["C:\\NEWSRV", "NEWDB", "12"]


@case("new-data-dir-inside-old")
def _(w):
    w.make("--packs", "8")
    w.mkdir("D:\\DB\\NEW")
    return ["C:\\NEWSRV", "D:\\DB\\NEW", "12"]


@case("old-data-dir-inside-new")
def _(w):
    w.make("--packs", "8")
    w.write("D:\\stray.txt", "s")
    return ["C:\\NEWSRV", "D:\\", "12"]


@case("old-data-dir-inside-new-4-chars")
def _(w):
    w.make("--packs", "8")
    os.rename(w.host("D:\\DB"), w.host("D:\\NEWDB\\DB"))
    w.write("C:\\SRV\\BRISVANE.INI", "[DB]\r\nNPDIR=D:\\NEWDB\\DB\r\n")
    return ["C:\\NEWSRV", "D:\\NEWDB", "12"]


@case("process-table-empty")
def _(w):
    w.make("--packs", "8")
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return SKIP
    w.process_table = "\\000" * 64
    return NEW + ["12"]



def tight_sweeps():
    # One filesystem shared by the old database, the new one and what the
    # new directories held, swept over its size so that every turn (the
    # space check, a file that goes to the next directory, a file that no
    # longer fits) falls between two cases.
    def old_on_g(w):
        shutil.copytree(w.host("D:\\DB"), os.path.join(w.drive_dir("G"), "DB"))
        w.write("C:\\SRV\\BRISVANE.INI", "[DB]\r\nNPDIR=G:\\DB\r\n")

    def hard_links(w):
        old_on_g(w)
        w.mkdir("G:\\NEWDB")
        for name in ("np0", "np1", "cdict.np"):
            os.link(w.host("G:\\DB\\" + name), w.host("G:\\NEWDB\\" + name))
        w.write("G:\\NEWDB\\data.dir", "D:\\NEWDB\r\n")

    def sparse_and_server_files(w):
        w.mkdir("G:\\NEWDB")
        w.mkdir("G:\\NEWSRV")
        with open(w.host("G:\\NEWDB\\sparse.bin"), "wb") as f:
            f.truncate(1 << 30)
            f.seek(12345)
            f.write(b"x" * 70000)
        w.write("G:\\NEWSRV\\Query0.BMS", b"q" * 3000000)
        w.write("G:\\NEWSRV\\dummy.db", b"d" * 100000)

    def two_dirs_on_g(w):
        w.mkdir("G:\\NEWDB")
        w.mkdir("G:\\NEW1")
        w.write("G:\\NEW1\\old.bin", b"o" * 5000000)
        w.write("G:\\NEWDB\\data.dir", "G:\\NEW1\r\nD:\\NEWDB\r\n")

    layouts = [
        ("hard-links", hard_links, ["C:\\NEWSRV", "G:\\NEWDB", "4"], range(62, 130, 5)),
        ("sparse-server", sparse_and_server_files, ["G:\\NEWSRV", "G:\\NEWDB", "4"],
         range(60, 110, 4)),
        ("two-dirs", two_dirs_on_g, ["C:\\NEWSRV", "G:\\NEWDB", "5"], range(20, 110, 7)),
    ]
    for name, setup, args, sizes in layouts:
        for mib in sizes:
            def fn(w, setup=setup, args=args, mib=mib):
                w.make("--packs", "4", "--current", "1")
                if not w.mount_tmpfs("G", mib):
                    return SKIP
                setup(w)
                return args
            case("tight-%s-%dm" % (name, mib))(fn)


tight_sweeps()



def odd_files():
    def replace_with_dir(name):
        def change(w):
            path = w.host(w.old_file(name))
            os.remove(path)
            os.mkdir(path)
        return change

    def replace_with_link(name, target):
        def change(w):
            path = w.host(w.old_file(name))
            os.remove(path)
            os.symlink(target, path)
        return change

    def case_twin(name):
        def change(w):
            shutil.copy(w.host(w.old_file(name)), os.path.join(w.host("D:\\DB"), name.upper()))
        return change

    table = [
        ("old-np1-is-a-folder", replace_with_dir("np1")),
        ("old-glob0-is-a-folder", replace_with_dir("glob0.dic")),
        ("old-cdict-is-dev-zero", replace_with_link("cdict.np", "/dev/zero")),
        ("old-glob1-is-dev-null", replace_with_link("glob1.dic", "/dev/null")),
        ("old-np3-is-dev-null", replace_with_link("np3", "/dev/null")),
        ("old-header-dangling-link", replace_with_link("header.np", "/nonexistent")),
        ("old-np0-case-twin", case_twin("np0")),
        ("old-curperm-case-twin", case_twin("curperm.np")),
        ("config-is-a-folder", lambda w: [os.remove(w.host("C:\\SRV\\config.np")),
                                          os.mkdir(w.host("C:\\SRV\\config.np"))]),
        ("settings-is-a-folder", lambda w: [os.remove(w.host("C:\\SRV\\BRISVANE.INI")),
                                            os.mkdir(w.host("C:\\SRV\\BRISVANE.INI"))]),
        ("new-data-dir-list-is-a-folder", lambda w: os.mkdir(w.host("D:\\NEWDB\\data.dir"))),
    ]
    for name, change in table:
        def fn(w, change=change):
            w.make("--packs", "8", "--current", "3")
            change(w)
            return NEW + ["6"]
        case("odd-" + name)(fn)


odd_files()


def odd_names():
    # Directory names at the length limits, and names whose bytes are not
    # UTF-8 (they reach the output as they are).
    table = [
        ("data-dir-66", "D:\\" + "N" * 63, None),
        ("data-dir-67", "D:\\" + "N" * 64, None),
        ("data-dir-66-trailing-backslash", "D:\\" + "N" * 62 + "\\", None),
        ("listed-dir-66", "D:\\NEWDB", "D:\\" + "L" * 63),
        ("listed-dir-67", "D:\\NEWDB", "D:\\" + "L" * 64),
        ("latin1-data-dir", "D:\\NEW\udce9", None),
        ("latin1-listed-dir", "D:\\NEWDB", "D:\\L\udcff\udc80"),
        ("space-in-data-dir", "D:\\NEW DB", None),
        ("quote-in-data-dir", "D:\\NEW'\"DB", None),
        ("percent-in-data-dir", "D:\\NEW%sDB%n", None),
    ]
    for name, data_dir, listed in table:
        def fn(w, data_dir=data_dir, listed=listed):
            w.make("--packs", "8", "--current", "3")
            w.mkdir(data_dir)
            if listed is not None:
                w.mkdir(listed)
                w.write(data_dir + "\\data.dir", os.fsencode(listed) + b"\r\n")
            return ["C:\\NEWSRV", data_dir, "6"]
        case("name-" + name)(fn)
    for name, server_dir in [("server-dir-66", "C:\\" + "S" * 63),
                             ("server-dir-67", "C:\\" + "S" * 64),
                             ("latin1-server-dir", "C:\\S\udce9RV")]:
        def fn(w, server_dir=server_dir):
            w.make("--packs", "8", "--current", "3")
            w.mkdir(server_dir)
            return [server_dir, "D:\\NEWDB", "6"]
        case("name-" + name)(fn)


odd_names()



def old_database_in_current_dir():
    for name, npdir, args in [("in-place", "C:\\SRV", ["C:\\SRV", "D:\\NEWDB", "12"]),
                              ("dot", ".", ["C:\\NEWSRV", "D:\\NEWDB", "12"]),
                              ("dot-in-place", ".\\", ["C:\\SRV", "D:\\NEWDB", "5"]),
                              ("new-data-dir-is-cwd", "C:\\SRV", ["C:\\NEWSRV", "C:\\SRV", "5"])]:
        def fn(w, npdir=npdir, args=args):
            w.make("--packs", "8", "--current", "5")
            for entry in os.listdir(w.host("D:\\DB")):
                shutil.move(os.path.join(w.host("D:\\DB"), entry), w.host("C:\\SRV"))
            w.write("C:\\SRV\\BRISVANE.INI", "[DB]\r\nNPDIR=%s\r\n" % npdir)
            return args
        case("old-database-in-current-dir-" + name)(fn)


old_database_in_current_dir()


# ---- Driver --------------------------------------------------------------------


def run_case(build, base, name, fn, keep):
    """Makes, plans and runs one case; (name, verdict, lines)."""
    root = os.path.join(base, "world-" + hashlib.sha1(name.encode()).hexdigest()[:12])
    world = World(build, root)
    kept = False
    try:
        args = fn(world)
        if args is SKIP:
            return name, "skip", ["needs root (a tmpfs, or another user)"]
        problems, last, cause = compare(world, args)
        problems += check_cause(name, cause_text(cause, world))
        if not problems:
            return name, "ok", [last]
        kept = keep
        lines = ["bvdbconf " + " ".join(repr(a) for a in args)] + problems
        if kept:
            lines.append("kept in " + root)
        return name, "FAIL", lines
    except Stopped:
        return name, "stopped", []
    except Exception as e:  # a case that cannot be made is a failure of its own
        return name, "FAIL", ["cannot make the case: %r" % e]
    finally:
        world.close()
        if not kept and os.path.exists(root):
            shutil.rmtree(root)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build folder with bvdb and bvdbconf")
    parser.add_argument("--large", action="store_true", help="add the databases of 128 packs")
    parser.add_argument("--keep", action="store_true", help="keep the worlds of failed cases")
    parser.add_argument("--list", action="store_true", help="list the cases and stop")
    parser.add_argument("-j", "--jobs", type=int, default=1, help="cases run side by side")
    parser.add_argument("--shard", metavar="K/N",
                        help="only the cases whose number is K modulo N (0 <= K < N)")
    parser.add_argument("cases", nargs="*")
    opts = parser.parse_args()
    build = os.path.abspath(opts.build)
    OLD_FILES[:] = database_file_names(build)
    for make_cases in CASES_OF_OLD_FILES:
        make_cases()
    sys.stdout.reconfigure(errors="backslashreplace")  # names whose bytes are not UTF-8

    chosen = [c for c in CASES
              if (opts.large or not c[2] or opts.cases) and
              (not opts.cases or any(c[0].startswith(p) for p in opts.cases))]
    if opts.shard:
        k, _, n = opts.shard.partition("/")
        if not (k.isdigit() and n.isdigit() and int(k) < int(n)):
            parser.error("--shard takes K/N with 0 <= K < N")
        chosen = chosen[int(k)::int(n)]
    if opts.list:
        for name, _, _ in chosen:
            print(name)
        return 0
    if not chosen:
        print("no case matches", file=sys.stderr)
        return 2

    base = tempfile.mkdtemp(prefix="plan-vs-real.")
    os.chmod(base, 0o755)  # cases that run as another user reach their worlds

    # A run that is stopped ends its cases at their next command, so that
    # each takes its mounts and its world away, and then ends.
    stopped_by = []

    def ended(signum, _frame):
        stopped_by.append(signum)
        STOP.set()

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, ended)
    verdicts = {}

    def report(done):
        for future in done:
            if future.cancelled():
                continue
            name, verdict, lines = future.result()
            if verdict == "stopped":
                continue
            verdicts[name] = verdict
            print("%-5s %s" % (verdict, name) + ("  " + lines[0] if verdict != "FAIL" else ""))
            if verdict == "FAIL":
                for line in lines:
                    print("      " + line.replace("\n", "\n      "))
            sys.stdout.flush()

    try:
        with concurrent.futures.ThreadPoolExecutor(max(1, opts.jobs)) as pool:
            pending = {pool.submit(run_case, build, base, name, fn, opts.keep)
                       for name, fn, _ in chosen}
            while pending and not STOP.is_set():
                done, pending = concurrent.futures.wait(
                    pending, timeout=1, return_when=concurrent.futures.FIRST_COMPLETED)
                report(done)
            for future in pending:
                future.cancel()
            # Leaving the pool waits for the cases under way, which end at
            # their next command once the run is being stopped.
    finally:
        if not any(os.scandir(base)):
            os.rmdir(base)
    if stopped_by:
        print("stopped by signal %d" % stopped_by[0])
        return 128 + stopped_by[0]
    failed = [n for n, v in verdicts.items() if v == "FAIL"]
    print("%d cases, %d failed, %d skipped" %
          (len(chosen), len(failed), sum(v == "skip" for v in verdicts.values())))
    for name in sorted(failed):
        print("failed: " + name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
