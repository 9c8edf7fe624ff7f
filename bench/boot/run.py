#!/usr/bin/env python3
"""Boot benchmark: guest instructions from image entry to kernel entry.

Runs on virt (cortex-a15) under `-icount shift=0`, where the virtual counter
CNTVCT advances once every 16 guest instructions, exactly and on every run.
The test loader reads CNTVCT just before it jumps to the image and the test
kernel reads it at its entry; the difference, less the same path measured
with the kernel started directly (no image), is the boot in instructions.

Cases (the kernel of --size bytes, memory start 0x48000000):
  no move     image at 0x4A000000: the kernel ends below the image
  move        image at 0x48008000: the image moves above the kernel, caches
              turned on before the move
  move, late  image at 0x48000000: the image moves with caches off and turns
              them on afterwards

Each is printed in instructions and as a ratio to a plain word-copy loop of
the kernel's size (4 instructions per word), which the loader measures in a
separate run. Run by hand, after a build:

    bench/boot/run.py --arm-dir build/arm
"""
import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RUN_BOOT = ROOT / "tests" / "boot" / "run_boot.py"
MAKE_KERNEL = ROOT / "tests" / "kernel" / "make_test_kernel.py"
TICK = 16  # guest instructions per CNTVCT step under -icount shift=0

CASES = [
    ("no move", 0x4A000000),
    ("move", 0x48008000),
    ("move, late caches", 0x48000000),
]


def boot(arm_dir: Path, work: Path, extra: list[str]) -> str:
    cmd = [sys.executable, str(RUN_BOOT), "--arm-dir", str(arm_dir), "--work-dir", str(work),
           "--machine", "virt", "--icount", "--use-loader", "--loader-counter",
           "--timeout", "600"] + extra
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"run failed: {' '.join(extra)}\n{r.stdout}{r.stderr}")
    return r.stdout


def counter(text: str, pattern: str) -> int:
    m = re.search(pattern, text)
    if not m:
        sys.exit(f"no counter matching {pattern!r} in:\n{text}")
    return int(m.group(1), 16)


def entry_to_kernel(text: str) -> int:
    """Instructions from the loader's counter read to the kernel's."""
    start = counter(text, r"TALIX-LOADER cntvct=([0-9a-f]+)")
    end = counter(text, r" cntvct=([0-9a-f]+) pt=")
    return (end - start) * TICK


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--arm-dir", type=Path, default=ROOT / "build" / "arm")
    p.add_argument("--size", type=lambda s: int(s, 0), default=16 << 20, help="kernel size in bytes")
    p.add_argument("--fill", choices=("code", "random", "zero"), default="code")
    p.add_argument("--work-dir", type=Path, help="keep the files here (default: a temporary directory)")
    args = p.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        work = args.work_dir or Path(tmp)
        work.mkdir(parents=True, exist_ok=True)
        kernel = work / "kernel.bin"
        image = work / "image.bin"
        subprocess.run([sys.executable, str(MAKE_KERNEL), "--base",
                        str(args.arm_dir / "tests" / "kernel" / "test-kernel.bin"),
                        "--size", str(args.size), "--fill", args.fill, "--counter",
                        "--output", str(kernel)], check=True)
        subprocess.run([str(ROOT / "tools" / "make-boot-image"), "--kernel", str(kernel),
                        "--output", str(image), "--build-dir", str(args.arm_dir)], check=True)

        # The loader's own path (counter read, printing, jump) and the
        # kernel's up to its counter read: the same in every run.
        base = entry_to_kernel(boot(args.arm_dir, work / "direct",
                                    ["--bare", "--kernel", str(kernel), "--image-addr", "0x48008000"]))
        copy_text = boot(args.arm_dir, work / "copy", ["--image-addr", "0x4A000000", "--copy-bytes",
                                                       str(args.size), "--copy-dst", "0x48008000"])
        copy = (counter(copy_text, r" t1=([0-9a-f]+)") - counter(copy_text, r" t0=([0-9a-f]+)")) * TICK

        print(f"kernel {args.size} bytes ({args.fill}), image {image.stat().st_size} bytes")
        print(f"plain word copy of {args.size} bytes: {copy} instructions")
        print(f"{'case':<20} {'instructions':>14} {'ratio to copy':>14}")
        for name, addr in CASES:
            text = boot(args.arm_dir, work / name.replace(" ", "-").replace(",", ""),
                        ["--kernel", str(kernel), "--image", str(image), "--image-addr", hex(addr),
                         "--expect", "entry=0x48008000", "--expect", "intact"])
            n = entry_to_kernel(text) - base
            print(f"{name:<20} {n:>14} {n / copy:>14.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
