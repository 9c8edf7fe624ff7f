#!/usr/bin/env python3
"""The image build must refuse code that holds absolute addresses.

Links the image once as it is (must succeed) and once with an extra object
that keeps a table of string pointers reachable from the entry code (must fail
naming the relocation). Also checks that --zero-fill-size reaches the loader
information table.
"""
import os
import struct
import subprocess
import sys
import tempfile

root, arm_dir = sys.argv[1], sys.argv[2]
tool = os.path.join(root, "tools", "make-boot-image")

POINTER_TABLE = r'''
extern "C" const char *const greetings[] = {"hello", "world"};
extern "C" __attribute__((section(".text.entry"))) const char *pick(int i) { return greetings[i]; }
'''


def make(tmp, kernel, *extra):
    out = os.path.join(tmp, "image.img")
    return subprocess.run(["python3", tool, "--kernel", kernel, "--output", out, "--build-dir", arm_dir, *extra],
                          capture_output=True, text=True), out


with tempfile.TemporaryDirectory() as tmp:
    kernel = os.path.join(tmp, "kernel.bin")
    with open(kernel, "wb") as f:
        f.write(bytes(range(256)) * 64)

    result, out = make(tmp, kernel, "--zero-fill-size", "0x391C8")
    if result.returncode != 0:
        sys.exit("a clean image failed to link:\n" + result.stderr)
    image = open(out, "rb").read()
    table = struct.unpack_from("<I", image, 0x38)[0]
    record = struct.unpack_from("<7I", image, table)
    if record[3] != 0x391C8 or record[0] != 6:
        sys.exit(f"--zero-fill-size did not reach the table: {record}")

    src = os.path.join(tmp, "table.cpp")
    obj = os.path.join(tmp, "table.o")
    with open(src, "w") as f:
        f.write(POINTER_TABLE)
    subprocess.run(["arm-none-eabi-g++", "-march=armv4", "-marm", "-fpic", "-ffreestanding", "-fno-exceptions",
                    "-fno-rtti", "-O2", "-c", src, "-o", obj], check=True)
    result, _ = make(tmp, kernel, "--extra-object", obj)
    if result.returncode == 0:
        sys.exit("an image holding a pointer table was accepted")
    if "R_ARM_ABS32" not in result.stderr:
        sys.exit("the refusal does not name the relocation:\n" + result.stderr)
print("relocation check ok")
