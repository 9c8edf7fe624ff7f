#!/usr/bin/env python3
"""Pads the built test kernel to a chosen size and fills in its header.

The test kernel (test-kernel.bin) checks its own bytes at entry against two
checksum words in its header. This tool appends filler up to --size bytes,
writes the size, the flags and the checksum, and writes the result.

Filler kinds:
  random  bytes of a seeded pseudo-random generator (the same on every run);
          they do not compress at all
  code    the executable sections of the ARM-state objects of the toolchain's
          own libraries, repeated: compresses and goes through the BCJ filter
          much like a real kernel's code
  zero    zero bytes
"""
import argparse
import random
import struct
import subprocess
import sys
from pathlib import Path

HDR_MAGIC, HDR_SIZE, HDR_SUM_A, HDR_FLAGS, HDR_SUM_B = 0x04, 0x08, 0x0C, 0x10, 0x14
KERNEL_MAGIC = 0x4E524B54
FLAG_COUNTER = 0x1
MAX_SIZE = 0x3000000
DEFAULT_BASE = Path(__file__).resolve().parents[2] / "build" / "arm" / "tests" / "kernel" / "test-kernel.bin"


def checksum(data: bytes) -> tuple[int, int]:
    """The kernel's sum: running sums a and b over little-endian words, with the
    two header words that hold them counted as 0."""
    words = list(struct.unpack(f"<{len(data) // 4}I", data))
    words[HDR_SUM_A // 4] = 0
    words[HDR_SUM_B // 4] = 0
    mask = 0xFFFFFFFF
    # b is the sum of the prefix sums, that is the sum of w[i] * (n - i);
    # both are taken modulo 2^32 at the end.
    n = len(words)
    a = sum(words) & mask
    b = sum(w * (n - i) for i, w in enumerate(words)) & mask
    return a, b


def elf_exec_sections(blob: bytes):
    """Yields the contents of the executable PROGBITS sections of a 32-bit
    little-endian ARM relocatable object."""
    if blob[:4] != b"\x7fELF" or blob[4] != 1 or blob[5] != 1:
        return
    e_machine = struct.unpack_from("<H", blob, 18)[0]
    if e_machine != 40:  # EM_ARM
        return
    e_shoff, = struct.unpack_from("<I", blob, 32)
    e_shentsize, e_shnum = struct.unpack_from("<HH", blob, 46)
    for i in range(e_shnum):
        off = e_shoff + i * e_shentsize
        _, sh_type, sh_flags, _, sh_offset, sh_size = struct.unpack_from("<IIIIII", blob, off)
        if sh_type == 1 and sh_flags & 0x4 and sh_size:  # SHT_PROGBITS, SHF_EXECINSTR
            yield blob[sh_offset:sh_offset + sh_size]


def ar_members(archive: bytes):
    """Yields the members of a Unix ar archive (GNU format)."""
    if archive[:8] != b"!<arch>\n":
        return
    pos = 8
    while pos + 60 <= len(archive):
        size = int(archive[pos + 48:pos + 58].decode().strip())
        yield archive[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)


# The toolchain's ARM-state library variants (the default one is ARMv4T).
ARM_MULTILIBS = (["-marm"],
                 ["-marm", "-march=armv5te+fp", "-mfloat-abi=softfp"],
                 ["-marm", "-march=armv5te+fp", "-mfloat-abi=hard"])


def code_corpus() -> bytes:
    """ARM-state code of the toolchain's C, maths and compiler libraries."""
    corpus = bytearray()
    for flags in ARM_MULTILIBS:
        for lib in ("libc.a", "libm.a", "libgcc.a"):
            path = subprocess.run(["arm-none-eabi-gcc", *flags, f"-print-file-name={lib}"],
                                  capture_output=True, text=True, check=True).stdout.strip()
            if not Path(path).is_file():
                continue
            for member in ar_members(Path(path).read_bytes()):
                for text in elf_exec_sections(member):
                    corpus += text
    if not corpus:
        sys.exit("make_test_kernel: no ARM library code found for --fill code")
    return bytes(corpus)


def filler(kind: str, length: int, seed: int) -> bytes:
    if length <= 0:
        return b""
    if kind == "zero":
        return bytes(length)
    if kind == "random":
        return random.Random(seed).randbytes(length)
    corpus = code_corpus()
    reps = length // len(corpus) + 1
    return (corpus * reps)[:length]


def make_kernel(base: bytes, size: int, fill: str, counter: bool, seed: int = 1) -> bytes:
    if struct.unpack_from("<I", base, HDR_MAGIC)[0] != KERNEL_MAGIC:
        raise ValueError("not a test kernel (magic missing)")
    if size == 0:
        size = len(base)
    if size < len(base) or size % 4 or size > MAX_SIZE:
        raise ValueError(f"size must be a multiple of 4 between {len(base)} and {MAX_SIZE}")
    data = bytearray(base + filler(fill, size - len(base), seed))
    struct.pack_into("<I", data, HDR_SIZE, size)
    struct.pack_into("<I", data, HDR_FLAGS, FLAG_COUNTER if counter else 0)
    a, b = checksum(bytes(data))
    struct.pack_into("<I", data, HDR_SUM_A, a)
    struct.pack_into("<I", data, HDR_SUM_B, b)
    return bytes(data)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--base", type=Path, default=DEFAULT_BASE, help="built test-kernel.bin")
    p.add_argument("--size", type=lambda s: int(s, 0), default=0, help="total size in bytes (0: as built)")
    p.add_argument("--fill", choices=("random", "code", "zero"), default="random")
    p.add_argument("--seed", type=int, default=1, help="seed of the random filler")
    p.add_argument("--counter", action="store_true", help="read CNTVCT at entry (benchmark)")
    p.add_argument("--output", type=Path, required=True)
    args = p.parse_args()
    try:
        data = make_kernel(args.base.read_bytes(), args.size, args.fill, args.counter, args.seed)
    except ValueError as e:
        sys.exit(f"make_test_kernel: {e}")
    args.output.write_bytes(data)


if __name__ == "__main__":
    main()
