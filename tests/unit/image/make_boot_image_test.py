#!/usr/bin/env python3
"""tools/make-boot-image as a user meets it: every input it cannot make a
sound image from ends with one line "make-boot-image: ..." and a non-zero
status (never a Python traceback, never an image), and the kernel together
with its zero-fill must fit the room that the boot layout leaves above the
kernel address.

    make_boot_image_test.py ROOT ARM_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = ARM_DIR = None

# The UEFI stub reserves 32 MiB from 0x3000 above a 2 MiB boundary and puts
# the kernel at 0x8000 above it: 32 MiB - 20 KiB for the kernel and its
# zero-fill.
KERNEL_ROOM = 0x2000000 - 0x5000


def make(kernel, output, *extra):
    return subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make-boot-image"), "--kernel", kernel,
                           "--output", output, "--build-dir", ARM_DIR, *extra],
                          capture_output=True, text=True, timeout=300)


class Refusals(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.output = os.path.join(self.tmp, "out", "image.img")
        os.mkdir(os.path.dirname(self.output))
        self.kernel = self.file("kernel.bin", bytes(range(256)) * 16)

    def file(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def sparse(self, name, size):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.truncate(size)
        return path

    def assert_refused(self, result, *words):
        lines = result.stderr.splitlines()
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("make-boot-image: "), lines[0])
        for w in words:
            self.assertIn(w, lines[0])
        self.assertFalse(os.path.exists(self.output), "an image was written")

    def test_unusable_inputs_are_refused_in_one_line(self):
        directory = os.path.join(self.tmp, "a-directory")
        os.mkdir(directory)
        cases = [
            # what, kernel, output, extra arguments, words the message names
            ("empty kernel", self.file("empty.bin", b""), self.output, [], ["empty"]),
            ("missing kernel", os.path.join(self.tmp, "missing.bin"), self.output, [], ["missing.bin"]),
            ("kernel below a file", os.path.join(self.kernel, "x"), self.output, [], ["kernel.bin/x"]),
            ("kernel is a directory", directory, self.output, [], ["a-directory"]),
            ("zero-fill not a number", self.kernel, self.output, ["--zero-fill-size", "lots"], ["lots"]),
            ("zero-fill empty", self.kernel, self.output, ["--zero-fill-size", ""], ["--zero-fill-size"]),
            ("zero-fill negative", self.kernel, self.output, ["--zero-fill-size", "-1"], ["-1"]),
            ("zero-fill past 32 bits", self.kernel, self.output, ["--zero-fill-size", "0x100000000"],
             ["0x100000000"]),
            ("output directory missing", self.kernel, os.path.join(self.tmp, "nowhere", "image.img"), [],
             ["nowhere"]),
            ("output is a directory", self.kernel, directory, [], ["a-directory"]),
        ]
        for what, kernel, output, extra, words in cases:
            with self.subTest(what):
                self.assert_refused(make(kernel, output, *extra), *words)
        self.assertEqual(os.listdir(directory), [])

    @unittest.skipIf(os.geteuid() == 0, "root reads every file")
    def test_unreadable_kernel_is_refused(self):
        os.chmod(self.kernel, 0)
        self.assert_refused(make(self.kernel, self.output), "kernel.bin")

    def test_kernel_and_zero_fill_must_fit_the_room_above_the_kernel_address(self):
        limit = str(KERNEL_ROOM)
        cases = [
            ("kernel one byte over", self.sparse("big.bin", KERNEL_ROOM + 1), []),
            ("kernel far over", self.sparse("huge.bin", 0x3000000), []),
            ("zero-fill one byte over", self.kernel, ["--zero-fill-size", str(KERNEL_ROOM - 4096 + 1)]),
            ("zero-fill at 32 bits", self.kernel, ["--zero-fill-size", "0xFFFFFFFF"]),
        ]
        for what, kernel, extra in cases:
            with self.subTest(what):
                self.assert_refused(make(kernel, self.output, *extra), limit)

    def test_kernel_and_zero_fill_filling_the_room_exactly_are_accepted(self):
        result = make(self.kernel, self.output, "--zero-fill-size", str(KERNEL_ROOM - 4096))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.getsize(self.output) > 0x1000)


if __name__ == "__main__":
    ROOT, ARM_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
