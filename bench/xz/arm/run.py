#!/usr/bin/env python3
"""XZ decoding benchmark: guest instructions per output byte on 32-bit ARM,
this decoder against liblzma, plus the host speed ratio.

    build/bench-xz                       # the whole table (after a build)
    build/bench-xz --payloads code       # one payload
    build/bench-xz --profile armv4:code  # where this decoder's instructions go

Each decoder runs as a guest program under qemu-arm (Linux user mode) with a
QEMU plugin that counts the guest instructions executed, which is exact and
repeatable. Every program runs twice, once decoding and once doing everything
but the decoding; the difference, divided by the payload size, is the count
per output byte. The outputs must equal the payload byte for byte.

Decoders:
  armv4    this decoder, the image's own libraries (ARMv4, ARM state)
  a15      the same sources compiled with -mcpu=cortex-a15
  liblzma  Debian's liblzma5 for armhf (ARMv7, Thumb-2), with Debian's armhf
           C library from libc6-armhf-cross

Payloads, each compressed as tools/make-boot-image compresses the kernel:
  code     16 MiB of ARM code: the executable sections of the toolchain's ARM
           libraries, repeated as the test kernel's code filler does
  mixed    8 MiB of whole library archives (code, data, symbol and string
           tables, relocations)
  random   4 MiB of random bytes

The host column is xz_bench's speed ratio on the same payload (the median of
the ratios of several timed pairs; timings vary with the machine's load).

The armhf parts are not needed by the tests, so they are installed on first
use: tools/install-deps --arm-bench (packages, and the armhf architecture for
apt), then liblzma5:armhf is fetched with apt-get download into the work
folder.
"""

import argparse
import ast
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "kernel"))

CROSS_ROOT = Path("/usr/arm-linux-gnueabihf")
PAYLOADS = {"code": 16 << 20, "mixed": 8 << 20, "random": 4 << 20}
DECODERS = ("armv4", "a15", "liblzma")


def fail(message):
    sys.exit("bench-xz: " + message)


def image_xz_settings():
    """The xz options of tools/make-boot-image, read from the tool itself."""
    text = (ROOT / "tools" / "make-boot-image").read_text()
    m = re.search(r"^XZ_SETTINGS = (\[.*?\])$", text, re.M | re.S)
    if not m:
        fail("XZ_SETTINGS not found in tools/make-boot-image")
    return ast.literal_eval(m.group(1))


def payload_bytes(kind, size):
    if kind == "code":
        import make_test_kernel
        corpus = make_test_kernel.code_corpus()
        return (corpus * (size // len(corpus) + 1))[:size]
    if kind == "mixed":
        out = bytearray()
        for flags in (["-marm"], ["-marm", "-march=armv5te+fp", "-mfloat-abi=softfp"]):
            for lib in ("libc.a", "libm.a", "libgcc.a"):
                path = subprocess.run(["arm-none-eabi-gcc", *flags, f"-print-file-name={lib}"],
                                      capture_output=True, text=True, check=True).stdout.strip()
                if Path(path).is_file():
                    out += Path(path).read_bytes()
                if len(out) >= size:
                    return bytes(out[:size])
        fail(f"only {len(out)} bytes of library archives found for the mixed payload")
    return random.Random(1).randbytes(size)


def make_payload(work, kind):
    """Returns (raw path, xz path), made once and kept in the work folder."""
    folder = work / "payloads"
    folder.mkdir(parents=True, exist_ok=True)
    raw, xz = folder / f"{kind}.bin", folder / f"{kind}.xz"
    settings = image_xz_settings()
    stamp = folder / f"{kind}.settings"
    if raw.exists() and xz.exists() and stamp.exists() and stamp.read_text() == " ".join(settings):
        return raw, xz
    print(f"making the {kind} payload ({PAYLOADS[kind] >> 20} MiB, compressing at the image's settings)...",
          flush=True)
    data = payload_bytes(kind, PAYLOADS[kind])
    raw.write_bytes(data)
    xz.write_bytes(subprocess.run(["xz", "-c"] + settings, input=data, capture_output=True,
                                  check=True).stdout)
    stamp.write_text(" ".join(settings))
    return raw, xz


def ensure_armhf(work):
    """Builds the liblzma guest program; returns (program, library folder)."""
    missing = [p for p in ("qemu-arm", "clang-14", "ld.lld-14") if shutil.which(p) is None]
    if missing or not (CROSS_ROOT / "lib" / "crt1.o").exists():
        print("bench-xz: the armhf C library, clang and lld are needed; installing them with "
              "tools/install-deps --arm-bench", flush=True)
        subprocess.run([str(ROOT / "tools" / "install-deps"), "--arm-bench"], check=True)
    armhf = work / "armhf"
    lib_dir = armhf / "root" / "lib" / "arm-linux-gnueabihf"
    if not (lib_dir / "liblzma.so.5").exists():
        print("bench-xz: fetching Debian's liblzma5:armhf (apt-get download)", flush=True)
        armhf.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory() as tmp:
            r = subprocess.run(["apt-get", "download", "liblzma5:armhf"], cwd=tmp, capture_output=True,
                               text=True)
            debs = list(Path(tmp).glob("liblzma5_*_armhf.deb"))
            if r.returncode != 0 or not debs:
                print("bench-xz: apt-get download failed; running tools/install-deps --arm-bench "
                      "(adds the armhf architecture to apt)", flush=True)
                subprocess.run([str(ROOT / "tools" / "install-deps"), "--arm-bench"], check=True)
                subprocess.run(["apt-get", "download", "liblzma5:armhf"], cwd=tmp, check=True,
                               capture_output=True)
                debs = list(Path(tmp).glob("liblzma5_*_armhf.deb"))
            subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(armhf / "root")], check=True)
            (armhf / "version").write_text(debs[0].name + "\n")
    program = armhf / "lzma-guest"
    source = Path(__file__).with_name("lzma_guest.c")
    if not program.exists() or program.stat().st_mtime < source.stat().st_mtime:
        include = armhf / "include"
        include.mkdir(exist_ok=True)
        for name in ("lzma.h", "lzma"):
            link = include / name
            if not link.exists():
                link.symlink_to(Path("/usr/include") / name)
        resource = subprocess.run(["clang-14", "-print-resource-dir"], capture_output=True, text=True,
                                  check=True).stdout.strip()
        obj = armhf / "lzma_guest.o"
        subprocess.run(["clang-14", "--target=armv7a-linux-gnueabihf", "-mfloat-abi=hard", "-O2",
                        "-nostdinc", "-isystem", f"{resource}/include", "-isystem",
                        str(CROSS_ROOT / "include"), "-I", str(include), "-c", str(source), "-o",
                        str(obj)], check=True)
        lib = CROSS_ROOT / "lib"
        subprocess.run(["ld.lld-14", "-m", "armelf_linux_eabi", "-dynamic-linker", "/lib/ld-linux-armhf.so.3",
                        "-o", str(program), str(lib / "crt1.o"), str(lib / "crti.o"), str(obj),
                        f"-L{lib}", "-lc", str(lib / "libc_nonshared.a"), str(lib_dir / "liblzma.so.5"),
                        str(lib / "crtn.o")], check=True)
    return program, lib_dir


class Runner:
    def __init__(self, args, work):
        self.plugin = args.plugin
        self.work = work
        self.programs = {
            "armv4": Path(args.arm_dir) / "bench" / "xz" / "xz-guest-armv4",
            "a15": Path(args.arm_dir) / "bench" / "xz" / "xz-guest-a15",
        }
        for p in self.programs.values():
            if not p.exists():
                fail(f"{p} is missing: build first (cmake --build build)")
        self.lzma_lib = None

    def command(self, decoder):
        if decoder == "liblzma":
            if self.lzma_lib is None:
                self.programs["liblzma"], self.lzma_lib = ensure_armhf(self.work)
            return ["qemu-arm", "-L", str(CROSS_ROOT), "-E", f"LD_LIBRARY_PATH={self.lzma_lib}",
                    str(self.programs["liblzma"])]
        return ["qemu-arm", str(self.programs[decoder])]

    def count(self, decoder, mode, raw, xz, profile=None):
        """Guest instructions of one run; mode 1 decodes, mode 0 does not."""
        with tempfile.TemporaryDirectory(dir=self.work) as tmp:
            out, counts = Path(tmp) / "out", Path(tmp) / "counts"
            plugin = f"{self.plugin},out={counts}" + (f",profile={profile}" if profile else "")
            cmd = self.command(decoder)
            cmd[1:1] = ["-plugin", plugin]
            r = subprocess.run(cmd + [str(mode), str(xz), str(out), str(raw.stat().st_size)],
                               capture_output=True, text=True)
            if r.returncode != 0:
                fail(f"{decoder} failed on {xz.name}: {r.stderr.strip()}")
            if mode == 1 and out.read_bytes() != raw.read_bytes():
                fail(f"{decoder}: the output of {xz.name} differs from the payload")
            return int(counts.read_text().split()[1])

    def per_byte(self, decoder, raw, xz):
        return (self.count(decoder, 1, raw, xz) - self.count(decoder, 0, raw, xz)) / raw.stat().st_size


def host_ratio(host_bench, raw, xz, runs):
    r = subprocess.run([host_bench, str(runs), str(raw), str(xz)], capture_output=True, text=True)
    m = re.search(r"ratio \(ours/liblzma\): ([0-9.]+)", r.stdout)
    if r.returncode != 0 or not m:
        fail(f"xz_bench failed on {xz.name}: {r.stderr.strip()}")
    return float(m.group(1))


def symbols(elf):
    """Sorted (address, name) of the functions of a guest program."""
    out = subprocess.run(["arm-none-eabi-nm", "-n", "-C", "--defined-only", str(elf)], capture_output=True,
                         text=True, check=True).stdout
    table = []
    for line in out.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) == 3 and parts[1] in "tTwW":
            table.append((int(parts[0], 16), parts[2]))
    return table


def source_lines(elf, addresses):
    """For each address, its chain of source lines, the innermost inlined one
    first and the line of the function it was inlined into last."""
    out = subprocess.run(["arm-none-eabi-addr2line", "-a", "-i", "-e", str(elf)],
                         input="\n".join(hex(a) for a in addresses), capture_output=True, text=True,
                         check=True).stdout
    chains, current = {}, None
    for line in out.splitlines():
        if line.startswith("0x"):
            current = chains.setdefault(int(line, 16), [])
        elif current is not None:
            current.append(Path(line.split(" (")[0]).name)
    return chains


def profile(runner, decoder, kind, top):
    if decoder == "liblzma":
        fail("--profile works for this decoder's programs (armv4, a15) only")
    raw, xz = make_payload(runner.work, kind)
    prof = runner.work / f"profile-{decoder}-{kind}.txt"
    total = runner.count(decoder, 1, raw, xz, profile=prof)
    elf = runner.programs[decoder]
    table = symbols(elf)
    addrs = [a for a, _ in table]
    import bisect
    per_function, per_insn, blocks = {}, {}, []
    for line in prof.read_text().splitlines():
        vaddr, insns, runs = line.split()
        vaddr, insns, runs = int(vaddr, 16), int(insns), int(runs)
        i = bisect.bisect_right(addrs, vaddr) - 1
        name = table[i][1] if i >= 0 else "?"
        per_function[name] = per_function.get(name, 0) + insns
        blocks.append((insns, vaddr, runs))
        # A block runs all its instructions (A32: four bytes each) every time.
        for k in range(insns // runs):
            per_insn[vaddr + 4 * k] = per_insn.get(vaddr + 4 * k, 0) + runs
    size = raw.stat().st_size
    print(f"{decoder} on {kind}: {total} instructions in the decoding run, {total / size:.2f} per byte")
    print("\nper function (instructions per output byte, share):")
    for name, insns in sorted(per_function.items(), key=lambda x: -x[1])[:top]:
        print(f"  {insns / size:8.3f}  {insns / total:6.1%}  {name}")
    print("\nhottest blocks (start address, instructions per output byte, runs, instructions):")
    for insns, vaddr, runs in sorted(blocks, reverse=True)[:top]:
        print(f"  {vaddr:08x} {insns / size:8.3f} {runs:12d} {insns // runs:4d}")
    # Each source line is charged with the instructions of its own code and
    # of everything inlined into it, so a call site shows its callee's cost.
    per_line = {}
    for addr, chain in source_lines(elf, sorted(per_insn)).items():
        for where in set(chain):
            per_line[where] = per_line.get(where, 0) + per_insn[addr]
    print("\nper source line, with what is inlined into it (instructions per output byte, share):")
    for where, insns in sorted(per_line.items(), key=lambda x: -x[1])[:top]:
        print(f"  {insns / size:8.3f}  {insns / total:6.1%}  {where}")

def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--arm-dir", required=True, help="the ARM sub-build (build/arm)")
    p.add_argument("--plugin", required=True, help="the instruction-counting plugin (insn_count.so)")
    p.add_argument("--host-bench", help="xz_bench, for the host column")
    p.add_argument("--work-dir", required=True, help="where payloads and the armhf parts are kept")
    p.add_argument("--payloads", default="code,mixed,random", help="comma-separated: code, mixed, random")
    p.add_argument("--decoders", default=",".join(DECODERS), help="comma-separated: armv4, a15, liblzma")
    p.add_argument("--host-runs", type=int, default=15, help="timed runs per decoder on the host (0: none)")
    p.add_argument("--profile", metavar="DECODER:PAYLOAD", help="per-function profile of one decoder instead")
    p.add_argument("--top", type=int, default=25, help="lines of the profile")
    args = p.parse_args()
    work = Path(args.work_dir).resolve()
    work.mkdir(parents=True, exist_ok=True)
    runner = Runner(args, work)

    if args.profile:
        decoder, _, kind = args.profile.partition(":")
        if decoder not in DECODERS or kind not in PAYLOADS:
            fail("--profile takes DECODER:PAYLOAD, e.g. armv4:code")
        profile(runner, decoder, kind, args.top)
        return

    kinds = [k for k in args.payloads.split(",") if k]
    decoders = [d for d in args.decoders.split(",") if d]
    for k in kinds:
        if k not in PAYLOADS:
            fail(f"unknown payload {k}")
    for d in decoders:
        if d not in DECODERS:
            fail(f"unknown decoder {d}")
    rows = []
    for kind in kinds:
        raw, xz = make_payload(work, kind)
        counts = {d: runner.per_byte(d, raw, xz) for d in decoders}
        host = host_ratio(args.host_bench, raw, xz, args.host_runs) if args.host_bench and args.host_runs else None
        rows.append((kind, raw.stat().st_size, xz.stat().st_size, counts, host))

    print("\nGuest instructions per output byte under qemu-arm (decoding only; lower is better)")
    header = f"{'payload':8} {'size':>9} {'xz':>9}" + "".join(f" {d:>8}" for d in decoders)
    ratios = [d for d in decoders if d != "liblzma"] if "liblzma" in decoders else []
    header += "".join(f" {d + '/lzma':>12}" for d in ratios)
    header += f" {'host speed':>11}" if any(r[4] is not None for r in rows) else ""
    print(header)
    for kind, size, xz_size, counts, host in rows:
        line = f"{kind:8} {size >> 20:>5} MiB {xz_size:>9}" + "".join(f" {counts[d]:8.2f}" for d in decoders)
        line += "".join(f" {counts[d] / counts['liblzma']:12.3f}" for d in ratios)
        if host is not None:
            line += f" {host:10.3f}x"
        print(line)
    if ratios:
        print("\nd/lzma: instructions of this decoder over liblzma's (below 1: fewer).")
    if any(r[4] is not None for r in rows):
        print("host speed: this decoder's speed over liblzma's on the host (above 1: faster).")


if __name__ == "__main__":
    main()
