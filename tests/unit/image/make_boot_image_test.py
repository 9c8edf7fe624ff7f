#!/usr/bin/env python3
"""tools/make-boot-image as a user meets it: every input it cannot make a
sound image from, and every failure on the way, ends with one line
"make-boot-image: ..." and a non-zero status (never a Python traceback), and
leaves every file as it was: no image, no half-written file, no temporary
file, an earlier image and ELF untouched, the kernel never overwritten. The
kernel together with its zero-fill must fit the room that the boot layout
leaves above the kernel address.

    make_boot_image_test.py ROOT ARM_DIR
"""
import dataclasses
import hashlib
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = ARM_DIR = None

# The UEFI stub reserves 32 MiB from 0x3000 above a 2 MiB boundary and puts
# the kernel at 0x8000 above it: 32 MiB - 20 KiB for the kernel and its
# zero-fill.
KERNEL_ROOM = 0x2000000 - 0x5000

# Every case starts from a directory holding the kernel, an earlier image with
# its ELF, and an empty directory for the tool's own temporary files; paths
# are relative to that directory, where the tool runs.
KERNEL = "kernel.bin"
OUTPUT = os.path.join("out", "image.img")
EARLIER_IMAGE, EARLIER_ELF = b"an earlier image\n", b"an earlier ELF\n"


def make(kernel, output, *extra, cwd=None, tool=None, build_dir=None, env=None, limits=()):
    """Runs the tool (or a copy of it, which then uses its own default build
    directory)."""
    def apply_limits():
        for which, value in limits:
            resource.setrlimit(which, (value, value))
    if tool is None:
        tool, extra = os.path.join(ROOT, "tools", "make-boot-image"), ("--build-dir", build_dir or ARM_DIR, *extra)
    return subprocess.run([sys.executable, tool, "--kernel", kernel, "--output", output, *extra],
                          capture_output=True, text=True, timeout=300, cwd=cwd, env=env, preexec_fn=apply_limits)


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def replace_by_link(path, target):
    if os.path.lexists(path):
        os.remove(path)
    os.symlink(target, path)


def replace_by_directory(path):
    os.remove(path)
    os.mkdir(path)


def private_build_dir(cache_is_a_file=False):
    """A build directory with the image's parts and an empty payload cache
    (or a file where the cache would be), so that the kernel is compressed
    and the cache written again."""
    def prepare(d):
        os.mkdir(os.path.join(d, "build"))
        shutil.copy(os.path.join(ARM_DIR, "image-parts.txt"), os.path.join(d, "build"))
        cache = os.path.join(d, "build", "payload-cache")
        if cache_is_a_file:
            write(cache, b"not a directory\n")
        else:
            os.mkdir(cache)
    return prepare


def tool_copy_with_build_blocked(d):
    """A copy of the tool whose default build directory cannot be made."""
    os.makedirs(os.path.join(d, "copy", "tools"))
    shutil.copy(os.path.join(ROOT, "tools", "make-boot-image"), os.path.join(d, "copy", "tools", "make-boot-image"))
    write(os.path.join(d, "copy", "build"), b"not a directory\n")


def snapshot(top):
    """Every entry below top: what it is, and for a file its inode, time and
    contents, so that a file created, removed, replaced or rewritten shows."""
    entries = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if os.path.islink(path):
                entries[path] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                entries[path] = ("directory",)
            else:
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                entries[path] = ("file", info.st_ino, info.st_mtime_ns, info.st_size, digest)
    return entries


@dataclasses.dataclass
class Case:
    what: str
    words: list              # what the message line must name
    kernel: str = KERNEL
    output: str = OUTPUT
    extra: list = dataclasses.field(default_factory=list)
    prepare: object = None   # called with the case's directory before the run
    build_dir: str = None    # relative to the case's directory; the ARM build if None
    tool: str = None         # a copy of the tool, relative to the case's directory, run without --build-dir
    path: str = None         # an empty directory made as the tool's PATH, relative to the case's directory
    limits: tuple = ()       # (resource, value) set for the tool and what it runs


class Refusals(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def case_directory(self, name):
        d = os.path.join(self.tmp, name)
        write(os.path.join(d, KERNEL), bytes(range(256)) * 16)
        write(os.path.join(d, OUTPUT), EARLIER_IMAGE)
        write(os.path.join(d, OUTPUT + ".elf"), EARLIER_ELF)
        os.mkdir(os.path.join(d, "tmp"))
        return d

    def assert_refused(self, result, words):
        lines = result.stderr.splitlines()
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("make-boot-image: "), lines[0])
        for w in words:
            self.assertIn(w, lines[0])

    def test_every_refusal_is_one_line_and_leaves_every_file_as_it_was(self):
        cases = [
            Case("empty kernel", ["empty"], kernel="empty.bin", prepare=lambda d: write(f"{d}/empty.bin", b"")),
            Case("missing kernel", ["missing.bin"], kernel="missing.bin"),
            Case("kernel below a file", ["kernel.bin/x"], kernel="kernel.bin/x"),
            Case("kernel is a directory", ["a-directory"], kernel="a-directory",
                 prepare=lambda d: os.mkdir(f"{d}/a-directory")),
            # The kernel together with its zero-fill must fit the room above
            # the kernel address.
            Case("kernel one byte over", [str(KERNEL_ROOM)], kernel="big.bin",
                 prepare=lambda d: sparse(f"{d}/big.bin", KERNEL_ROOM + 1)),
            Case("kernel far over", [str(KERNEL_ROOM)], kernel="huge.bin",
                 prepare=lambda d: sparse(f"{d}/huge.bin", 0x3000000)),
            Case("zero-fill one byte over", [str(KERNEL_ROOM)],
                 extra=["--zero-fill-size", str(KERNEL_ROOM - 4096 + 1)]),
            Case("zero-fill at 32 bits", [str(KERNEL_ROOM)], extra=["--zero-fill-size", "0xFFFFFFFF"]),
            # --zero-fill-size: decimal, or hexadecimal with 0x, nothing else.
            Case("zero-fill not a number", ["lots"], extra=["--zero-fill-size", "lots"]),
            Case("zero-fill empty", ["--zero-fill-size"], extra=["--zero-fill-size", ""]),
            Case("zero-fill negative", ["-1"], extra=["--zero-fill-size", "-1"]),
            Case("zero-fill past 32 bits", ["0x100000000"], extra=["--zero-fill-size", "0x100000000"]),
            Case("zero-fill with an underscore", ["1_0"], extra=["--zero-fill-size", "1_0"]),
            Case("zero-fill in binary", ["0b1"], extra=["--zero-fill-size", "0b1"]),
            Case("zero-fill in octal", ["0o7"], extra=["--zero-fill-size", "0o7"]),
            Case("zero-fill with a sign", ["+1"], extra=["--zero-fill-size", "+1"]),
            Case("zero-fill with a space", ["' 1'"], extra=["--zero-fill-size", " 1"]),
            # Where the output goes.
            Case("output directory missing", ["nowhere"], output=os.path.join("nowhere", "image.img")),
            Case("output is a directory", ["a-directory"], output="a-directory",
                 prepare=lambda d: os.mkdir(f"{d}/a-directory")),
            Case("output names a directory that does not exist", ["new-directory/"], output="new-directory/"),
            Case("ELF beside the output is a directory", [OUTPUT + ".elf"],
                 prepare=lambda d: replace_by_directory(f"{d}/{OUTPUT}.elf")),
            # The image and its ELF must be two files: one would replace the
            # other.
            Case("ELF beside the output is a link to the output", [OUTPUT, OUTPUT + ".elf"],
                 prepare=lambda d: replace_by_link(f"{d}/{OUTPUT}.elf", "image.img")),
            Case("output is a link to the ELF beside it", [OUTPUT, OUTPUT + ".elf"],
                 prepare=lambda d: replace_by_link(f"{d}/{OUTPUT}", "image.img.elf")),
            # The output must not replace the kernel.
            Case("output is the kernel", [KERNEL], output=KERNEL),
            Case("output is a hard link to the kernel", ["out/kernel.img", KERNEL], output="out/kernel.img",
                 prepare=lambda d: os.link(f"{d}/{KERNEL}", f"{d}/out/kernel.img")),
            Case("output is a symbolic link to the kernel", ["out/kernel.img", KERNEL], output="out/kernel.img",
                 prepare=lambda d: os.symlink(f"../{KERNEL}", f"{d}/out/kernel.img")),
            Case("ELF beside the output is the kernel", [OUTPUT + ".elf"], kernel=OUTPUT + ".elf"),
            # A full disk: the message names the output, and no new file is
            # left beside the earlier ones.
            Case("image cannot be written", [OUTPUT + ":"],
                 prepare=lambda d: replace_by_link(f"{d}/{OUTPUT}", "/dev/full")),
            Case("ELF cannot be written", [OUTPUT + ".elf:"],
                 prepare=lambda d: replace_by_link(f"{d}/{OUTPUT}.elf", "/dev/full")),
            # The build directory, the payload cache and the compressor.
            Case("build directory cannot be made", ["copy/build/arm"], tool="copy/tools/make-boot-image",
                 prepare=tool_copy_with_build_blocked),
            Case("payload cache cannot be made", ["payload-cache"], build_dir="build",
                 prepare=private_build_dir(cache_is_a_file=True)),
            Case("payload cache cannot be written", ["payload-cache"], build_dir="build",
                 prepare=private_build_dir(), limits=((resource.RLIMIT_FSIZE, 0),)),
            Case("compressor runs out of memory", ["xz"], build_dir="build", prepare=private_build_dir(),
                 limits=((resource.RLIMIT_AS, 128 << 20),)),
            Case("compressor missing", ["xz"], build_dir="build", prepare=private_build_dir(), path="no-tools"),
        ]
        for number, case in enumerate(cases):
            with self.subTest(case.what):
                d = self.case_directory(f"case{number}")
                if case.prepare:
                    case.prepare(d)
                env = dict(os.environ, TMPDIR=os.path.join(d, "tmp"))
                if case.path is not None:
                    os.mkdir(os.path.join(d, case.path))
                    env["PATH"] = os.path.join(d, case.path)
                before = snapshot(d)
                result = make(case.kernel, case.output, *case.extra, cwd=d, env=env, limits=case.limits,
                              tool=case.tool and os.path.join(d, case.tool),
                              build_dir=case.build_dir and os.path.join(d, case.build_dir))
                self.assert_refused(result, case.words)
                self.assertEqual(snapshot(d), before, "a file was created, removed or changed")

    def test_image_that_cannot_be_replaced_leaves_the_earlier_elf(self):
        """The ELF is renamed into place before the image: when the image's
        rename is then refused (an immutable earlier image), the earlier ELF
        comes back, or the new one goes when there was none."""
        for with_elf in (True, False):
            with self.subTest(earlier_elf=with_elf):
                d = self.case_directory(f"immutable{with_elf}")
                if not with_elf:
                    os.remove(os.path.join(d, OUTPUT + ".elf"))
                image = os.path.join(d, OUTPUT)
                if subprocess.run(["chattr", "+i", image], capture_output=True).returncode != 0:
                    self.skipTest("this file system or user cannot make a file immutable")
                self.addCleanup(subprocess.run, ["chattr", "-i", image], capture_output=True)
                before = snapshot(d)
                result = make(KERNEL, OUTPUT, cwd=d, env=dict(os.environ, TMPDIR=os.path.join(d, "tmp")))
                self.assert_refused(result, [OUTPUT + ":"])
                self.assertEqual(snapshot(d), before, "a file was created, removed or changed")

    @unittest.skipIf(os.geteuid() == 0, "root reads every file")
    def test_unreadable_kernel_is_refused(self):
        d = self.case_directory("unreadable")
        before = snapshot(d)
        os.chmod(os.path.join(d, KERNEL), 0)
        result = make(KERNEL, OUTPUT, cwd=d)
        os.chmod(os.path.join(d, KERNEL), 0o644)
        self.assert_refused(result, [KERNEL])
        self.assertEqual(snapshot(d), before)

    def test_kernel_and_zero_fill_filling_the_room_exactly_are_accepted(self):
        d = self.case_directory("exact")
        result = make(KERNEL, OUTPUT, "--zero-fill-size", str(KERNEL_ROOM - 4096), cwd=d)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.getsize(os.path.join(d, OUTPUT)) > 0x1000)

    def test_zero_fill_is_decimal_or_hexadecimal_and_replaces_the_earlier_image(self):
        cases = [
            # spelling, value in the loader information table
            ("4096", 4096),
            ("0100", 100),
            ("0x391C8", 0x391C8),
            ("0X1f", 0x1F),
        ]
        for spelling, value in cases:
            with self.subTest(spelling):
                d = self.case_directory("spelling" + spelling)
                result = make(KERNEL, OUTPUT, "--zero-fill-size", spelling, cwd=d)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(os.path.join(d, OUTPUT), "rb") as f:
                    image = f.read()
                table = struct.unpack_from("<I", image, 0x38)[0]
                self.assertEqual(struct.unpack_from("<4I", image, table)[3], value)
                with open(os.path.join(d, OUTPUT + ".elf"), "rb") as f:
                    self.assertEqual(f.read(4), b"\x7fELF")
                self.assertEqual(sorted(os.listdir(os.path.join(d, "out"))), ["image.img", "image.img.elf"])


if __name__ == "__main__":
    ROOT, ARM_DIR = sys.argv[1], os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1])
