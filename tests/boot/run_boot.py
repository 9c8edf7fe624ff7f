#!/usr/bin/env python3
"""Boots a test kernel under QEMU and checks what it reports.

One run: pad the test kernel (tests/kernel/make_test_kernel.py), wrap it in a
boot image (tools/make-boot-image) unless --bare, optionally damage the
image's payload, start it under qemu-system-arm (always under `timeout`)
either as QEMU's -kernel or through the project's test loader with chosen
address, registers and processor mode, then check the kernel's report lines
against the --expect arguments: TALIX-KERNEL always, and after a UEFI handover
(r1 0xFFFFFFFF, a tree in r2 naming a UEFI system table) TALIX-UEFI and
TALIX-BOOTARGS. --fake-uefi loads a made-up handover (tests/boot/fake_uefi.py)
so that the handover check can be run on the classic route. With --expect-halt the kernel must not report,
and the program counter, read through the QEMU monitor, must lie inside the
image's halt_with_message (at the image's load address or in its moved copy).
With --handover the loader calls the image's UEFI handover entry instead of
its classic entry, with the kernel address and a device tree; with
--check-tree-clean QEMU runs under its gdb stub, which records the lines that
the handover cleans from the data cache for the tree.

Exit status 0 when every expectation holds; otherwise the reasons are printed.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "kernel"))
sys.path.insert(0, str(ROOT / "tests" / "boot"))
import fake_uefi  # noqa: E402
import make_test_kernel  # noqa: E402

KERNEL_TEXT_OFFSET = 0x8000


@dataclass(frozen=True)
class Machine:
    ram_base: int
    loader_addr: int        # test loader and its parameter page: 8 KiB nobody else uses
    cpu: str = ""
    memory: str = ""
    v7: bool = True          # has VBAR (vectors need not be at address 0)


MACHINES = {
    # virt writes its own tree at 0x40000000 (up to 1 MiB) even without -kernel.
    "virt": Machine(0x40000000, 0x40100000, "cortex-a15", "1024"),
    "vexpress-a9": Machine(0x60000000, 0x67F00000, memory="1024"),
    "vexpress-a15": Machine(0x80000000, 0x87F00000, memory="1024"),
    "versatilepb": Machine(0x00000000, 0x07F00000, "arm926", "256", v7=False),
    "realview-eb": Machine(0x00000000, 0x07F00000, "arm1176", "256", v7=False),
    "integratorcp": Machine(0x00000000, 0x07F00000, "arm926", "256", v7=False),
    "realview-pb-a8": Machine(0x70000000, 0x77F00000, memory="256"),
    "collie": Machine(0xC0000000, 0xC3F00000, v7=False),
    "mainstone": Machine(0xA0000000, 0xA3F00000, v7=False),
}

MODES = {"usr": 0x10, "fiq": 0x11, "irq": 0x12, "svc": 0x13, "abt": 0x17,
         "hyp": 0x1A, "und": 0x1B, "sys": 0x1F}

# Test loader parameter block (tests/loader/loader.h).
LOADER_PARAMS = 0x1000
LOADER_MAGIC = 0x52444C54
P_MAGIC, P_IMAGE, P_R1, P_R2, P_CPSR, P_FLAGS, P_COPY_SRC, P_COPY_DST, P_COPY_LEN, P_R0 = range(0, 0x28, 4)
FLAG_COUNTER, FLAG_COPY, FLAG_LOW_VECTORS, FLAG_HANDOVER, FLAG_MMU = 0x1, 0x2, 0x4, 0x8, 0x10

EXIT_MEANING = {
    0: "kernel intact", 1: "kernel header damaged (or QEMU error)", 2: "kernel checksum mismatch",
    124: "timeout", 134: "QEMU aborted (unsupported semihosting call?)",
    0x5E: "loader: no generic timer", 0x5F: "loader: parameter block missing",
    0x5D: "loader: HYP MMU asked for outside HYP mode",
}
for _slot, _name in enumerate(["reset", "undefined instruction", "SVC other than 0x17",
                               "prefetch abort", "data abort", "reserved", "IRQ", "FIQ"]):
    EXIT_MEANING[0x50 + _slot] = f"fault: {_name} (PL1 vector)"
    EXIT_MEANING[0x60 + _slot] = f"fault: HYP vector slot {_slot:#x}"


class Failure(Exception):
    pass


class MalformedReport(Failure):
    """A report line that lacks a field the checks read, or holds a value
    that is not what the test kernel prints."""


def num(text: str) -> int:
    return int(text, 0)


# ---------------------------------------------------------------- building

def build_kernel(args, out: Path) -> Path:
    base = Path(args.arm_dir) / "tests" / "kernel" / "test-kernel.bin"
    if not base.is_file():
        raise Failure(f"{base} missing: the ARM sub-build has not run")
    data = make_test_kernel.make_kernel(base.read_bytes(), args.kernel_size, args.kernel_fill,
                                        args.kernel_counter, args.kernel_seed)
    out.write_bytes(data)
    return out


def build_image(args, kernel: Path, out: Path) -> Path:
    tool = ROOT / "tools" / "make-boot-image"
    if not tool.exists():
        raise Failure(f"{tool} missing: no boot image can be built yet")
    cmd = [str(tool), "--kernel", str(kernel), "--output", str(out), "--build-dir", str(args.arm_dir)]
    if args.zero_fill_size is not None:
        cmd += ["--zero-fill-size", str(args.zero_fill_size)]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0 or not out.is_file():
        raise Failure(f"make-boot-image failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return out


def elf_symbols(elf: Path) -> dict[str, tuple[int, int]]:
    """name -> (value, size) of the defined symbols of an ELF file."""
    r = subprocess.run(["arm-none-eabi-nm", "-S", "--defined-only", str(elf)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure(f"cannot read symbols of {elf}: {r.stderr}")
    syms = {}
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) == 4:
            syms[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
        elif len(parts) == 3:
            syms.setdefault(parts[2], (int(parts[0], 16), 0))
    return syms


def need(syms, name):
    if name not in syms:
        raise Failure(f"symbol {name} not in the image's ELF")
    return syms[name]


XZ_MAGIC = b"\xfd7zXZ\x00"


def corrupt_payload(image: Path, how: str) -> None:
    """Damages the XZ payload of an image in place (see damage_payload); the
    payload's bounds come from the symbols of the image's ELF."""
    syms = elf_symbols(Path(str(image) + ".elf"))
    start, _ = need(syms, "payload_start")
    end, _ = need(syms, "payload_end")
    image.write_bytes(damage_payload(image.read_bytes(), start, end, how))


def damage_payload(image: bytes, start: int, end: int, how: str) -> bytes:
    """[start, end) is the XZ stream followed by its 4-byte size word. Changes
    the first magic byte, or one byte in the middle of the compressed data, or
    the stream flags of header and footer (each with its CRC32 recomputed) so
    that the stream announces a CRC64 check."""
    data = bytearray(image)
    if data[start:start + 6] != XZ_MAGIC or data[end - 6:end - 4] != b"YZ":
        raise Failure("payload_start/payload_end do not frame an XZ stream and its size word")
    if how == "magic":
        data[start] ^= 0x01
    elif how == "data":
        data[start + (end - start) // 2] ^= 0x10
    elif how == "crc64":
        data[start + 7] = 0x04
        struct.pack_into("<I", data, start + 8, zlib.crc32(bytes(data[start + 6:start + 8])))
        footer = end - 4 - 12
        data[footer + 9] = 0x04
        struct.pack_into("<I", data, footer, zlib.crc32(bytes(data[footer + 4:footer + 10])))
    else:
        raise Failure(f"unknown corruption {how}")
    return bytes(data)


def parse_symbol_offset(text: str) -> tuple[str, int]:
    """SYMBOL, SYMBOL+N or SYMBOL-N (N as Python reads an integer)."""
    m = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)(?:([+-])(\w+))?", text)
    if not m:
        raise Failure(f"{text!r} is not SYMBOL, SYMBOL+N or SYMBOL-N")
    offset = 0
    if m.group(3):
        try:
            offset = int(m.group(3), 0)
        except ValueError:
            raise Failure(f"{text!r}: {m.group(3)!r} is not a number")
    return m.group(1), -offset if m.group(2) == "-" else offset


def image_addr_for_kernel_end(syms: dict, where: str, kernel_addr: int, kernel_size: int) -> int:
    """The load address at which the image's SYMBOL(+N) lies exactly where a
    kernel of kernel_size bytes at kernel_addr ends."""
    name, offset = parse_symbol_offset(where)
    link, _ = need(syms, name)
    addr = kernel_addr + kernel_size - (link + offset)
    if addr % 4:
        raise Failure(f"--kernel-end-at {where}: image address {addr:#x} is not a multiple of 4")
    return addr


def tree_size(dtb: Path) -> int:
    """The tree's totalsize, the big-endian word after its magic."""
    head = dtb.read_bytes()[:8]
    if len(head) < 8 or head[:4] != b"\xd0\x0d\xfe\xed":
        raise Failure(f"{dtb} is not a flattened device tree")
    return struct.unpack(">I", head[4:8])[0]


def device_tree(args, work: Path) -> Path | None:
    if args.dts:
        out = work / "tree.dtb"
        r = subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", str(out), str(args.dts)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure(f"dtc failed:\n{r.stderr}")
        return out
    return Path(args.dtb) if args.dtb else None


# ---------------------------------------------------------------- QEMU

def poke(addr: int, value: int) -> list[str]:
    return ["-device", f"loader,addr={addr:#x},data={value:#x},data-len=4"]


def loader_cpsr(args) -> int:
    cpsr = MODES[args.mode]
    if not args.abort_enabled:
        cpsr |= 0x100  # asynchronous aborts masked, as at reset
    if not args.irq_enabled:
        cpsr |= 0x80
    if not args.fiq_enabled:
        cpsr |= 0x40
    return cpsr


def qemu_command(args, machine: Machine, image: Path, dtb: Path | None, monitor: Path | None,
                 gdb: Path | None = None, blobs: list[tuple[Path, int]] = ()) -> list[str]:
    m = args.machine + (",virtualization=on" if args.virtualization else "")
    if args.machine_options:
        m += "," + args.machine_options
    cmd = ["timeout", "--kill-after=5", str(args.timeout), "qemu-system-arm", "-M", m,
           "-nographic", "-nic", "none", "-semihosting-config", "enable=on,target=native"]
    cpu = args.cpu or machine.cpu
    if cpu:
        cmd += ["-cpu", cpu]
    mem = args.memory or machine.memory
    if mem:
        cmd += ["-m", mem]
    if args.icount:
        cmd += ["-icount", "shift=0"]
    if monitor:
        cmd += ["-monitor", f"unix:{monitor},server=on,wait=off", "-serial", "none"]
    if gdb:
        cmd += ["-gdb", f"unix:{gdb},server=on,wait=off", "-S"]
    if dtb:
        cmd += ["-device", f"loader,file={dtb},addr={args.dtb_addr:#x},force-raw=on"]
    for blob, addr in blobs:
        cmd += ["-device", f"loader,file={blob},addr={addr:#x},force-raw=on"]
    if args.loader is None:
        cmd += ["-kernel", str(image)]
    else:
        loader_bin = Path(args.arm_dir) / "tests" / "loader" / "test-loader.bin"
        if not loader_bin.is_file():
            raise Failure(f"{loader_bin} missing: the ARM sub-build has not run")
        la, p = args.loader, args.loader + LOADER_PARAMS
        flags = FLAG_COUNTER if args.loader_counter else 0
        if args.copy_bytes:
            flags |= FLAG_COPY
        if not machine.v7 and args.image_addr >= 0x1000:
            flags |= FLAG_LOW_VECTORS
        r1, start = args.r1, args.image_addr
        r2 = args.r2 if args.r2 is not None else (args.dtb_addr if dtb else 0)
        if args.handover:
            flags |= FLAG_HANDOVER
            start += handover_offset(image)
            r1, r2 = args.dtb_addr, tree_size(dtb)
            cmd += poke(p + P_R0, args.kernel_addr)
        if args.mmu:
            flags |= FLAG_MMU
        if not args.copy_bytes:
            cmd += ["-device", f"loader,file={image},addr={args.image_addr:#x},force-raw=on"]
        cmd += ["-device", f"loader,file={loader_bin},addr={la:#x},force-raw=on"]
        cmd += poke(p + P_MAGIC, LOADER_MAGIC) + poke(p + P_IMAGE, start)
        cmd += poke(p + P_R1, r1) + poke(p + P_R2, r2)
        cmd += poke(p + P_CPSR, loader_cpsr(args)) + poke(p + P_FLAGS, flags)
        if args.copy_bytes:
            cmd += poke(p + P_COPY_SRC, args.image_addr) + poke(p + P_COPY_DST, args.copy_dst)
            cmd += poke(p + P_COPY_LEN, args.copy_bytes)
        cmd += ["-device", f"loader,addr={la:#x},cpu-num=0"]
    return cmd + args.qemu_arg


def handover_offset(image: Path) -> int:
    """uefi_stub_handover's offset in the image (its link address)."""
    return need(elf_symbols(Path(str(image) + ".elf")), "uefi_stub_handover")[0]


def qemu_env() -> dict:
    env = dict(os.environ)
    env["QEMU_AUDIO_DRV"] = "none"
    return env


def parse_report(text: str) -> dict[str, str] | None:
    for line in text.splitlines():
        if line.startswith("TALIX-KERNEL"):
            return dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
    return None


@dataclass
class Handover:
    """What the kernel reported about a UEFI handover: the TALIX-UEFI fields
    (None when it printed no such line), the TALIX-BOOTARGS text (None when
    none), and the fields that the loaded fake handover must give."""
    fields: dict[str, str] | None = None
    bootargs: str | None = None
    fake: dict[str, str] = field(default_factory=dict)


def parse_handover(text: str) -> Handover:
    h = Handover()
    for line in text.splitlines():
        if line.startswith("TALIX-UEFI") and h.fields is None:
            h.fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
        elif line.startswith("TALIX-BOOTARGS") and h.bootargs is None:
            h.bootargs = line[len("TALIX-BOOTARGS "):]
    return h


def parse_loader_counter(text: str) -> int | None:
    m = re.search(r"TALIX-LOADER cntvct=([0-9a-f]+)", text)
    return int(m.group(1), 16) if m else None


# QEMU's own messages start with its program's name; the one that says it
# was stopped by a signal (by `timeout`, or by the bench) is not an error.
QEMU_MESSAGE_RE = re.compile(r"^qemu-system-\w+: (?!terminating on signal ).*$", re.MULTILINE)


def qemu_message(output: str) -> str:
    """QEMU's own message lines in its output, joined by "; "."""
    return "; ".join(m.group(0).strip() for m in QEMU_MESSAGE_RE.finditer(output))


def describe_exit(rc: int, output: str | None = None) -> str:
    """The exit status and what it means. Given QEMU's output (standard error
    included), status 1 without a kernel report is QEMU refusing to run (a
    processor the machine does not take, a bad option): its own message says
    why, rather than the damaged kernel header that status 1 means otherwise."""
    if rc == 1 and output is not None and parse_report(output) is None:
        message = qemu_message(output)
        if message:
            return f"1 (QEMU refused to run: {message})"
    return f"{rc} ({EXIT_MEANING.get(rc, 'unknown')})"


# ---------------------------------------------------------------- checks

def hex_field(rep: dict, key: str) -> int:
    """The report's field key as the hexadecimal number the kernel prints."""
    value = rep.get(key)
    if value is None:
        raise MalformedReport(f"malformed kernel report: no field {key}")
    if not re.fullmatch(r"[0-9a-f]+", value):
        raise MalformedReport(f"malformed kernel report: {key}={value} is not a hexadecimal number")
    return int(value, 16)


def deviating_sections(rep: dict) -> list[int]:
    """Section indices of pt_dev ("-" or index:value,...)."""
    text = rep.get("pt_dev")
    if text is None:
        raise MalformedReport("malformed kernel report: no field pt_dev")
    if text == "-":
        return []
    if not re.fullmatch(r"[0-9a-f]+:[0-9a-f]+(,[0-9a-f]+:[0-9a-f]+)*", text):
        raise MalformedReport(f"malformed kernel report: pt_dev={text} is not a list of index:value")
    return [int(d.split(":")[0], 16) for d in text.split(",")]


def check_section_table(rep: dict, kind: str, code_addr: int | None) -> list[str]:
    """The table below the kernel: the 256 window sections cacheable with the
    family's value, every other one uncached, except the two sections of the
    running decompressor code (cacheable wherever they are)."""
    try:
        return section_table_errors(rep, kind, code_addr)
    except MalformedReport as e:
        return [str(e)]


def section_table_errors(rep: dict, kind: str, code_addr: int | None) -> list[str]:
    errors = []
    cached = {"v7": ("pt_c0e", "pt_c1e"), "v4": ("pt_c1e", "pt_c0e")}.get(kind)
    if cached is None:
        return [f"unknown table family {kind!r} (v4 or v7)"]
    if rep.get("pt", "-") == "-":
        return ["kernel did not summarise the section table"]
    odd = hex_field(rep, "pt_odd")
    if odd:
        errors.append(f"{odd} section entries with unexpected values: {rep.get('pt_dev')}")
    other = hex_field(rep, cached[1])
    if other:
        errors.append(f"{other} entries with the other family's cacheable value")
    ndev = hex_field(rep, "pt_ndev")
    dev_idx = deviating_sections(rep)
    window = hex_field(rep, "ptw")
    end = (window + 0x10000000) & 0xFFFFFFFF
    in_window = sum(1 for i in range(4096) if window <= (i << 20) < end) if end > window else 0
    if ndev > 2:
        errors.append(f"{ndev} entries break the window rule (at most the two code sections may): {rep['pt_dev']}")
    elif code_addr is not None:
        s = code_addr >> 20
        allowed = {s, (s + 1) & 0xFFF}
        if not set(dev_idx) <= allowed:
            errors.append(f"entries {rep['pt_dev']} break the window rule; the code sections are {sorted(allowed)}")
    elif len(dev_idx) == 2 and dev_idx[1] != dev_idx[0] + 1:
        errors.append(f"deviating entries {rep['pt_dev']} are not two neighbouring code sections")
    expected_cached = in_window + ndev
    have_cached = hex_field(rep, cached[0])
    if ndev <= 2 and have_cached != expected_cached:
        errors.append(f"{have_cached} cacheable entries, expected {expected_cached}"
                      f" ({in_window} in the window + {ndev} code sections outside it)")
    return errors


# HSCTLR expectations: bits, and whether all of them must be set (else all clear).
HSCTLR_FLAGS = {
    "hsctlr_mmu_off": (0x5, False),          # M and C
    "hsctlr_te_off": (0x40000000, False),    # exceptions taken in ARM state
    "hsctlr_icache_on": (0x1000, True),
    "hsctlr_mmu_on": (0x5, True),
    "hsctlr_te_on": (0x40000000, True),
    "hsctlr_cp15ben_on": (0x20, True),       # CP15 barrier operations enabled
    "hsctlr_cp15ben_off": (0x20, False),
}


def same_value(got: str, want: str) -> bool:
    """A reported value against an expected one: hexadecimal numbers by value
    (also each part of a value made of ':'-separated parts), anything else
    as text."""
    got_parts, want_parts = got.split(":"), want.split(":")
    if len(got_parts) != len(want_parts):
        return False
    for g, w in zip(got_parts, want_parts):
        if re.fullmatch(r"[0-9a-f]+", g) and re.fullmatch(r"(0x)?[0-9a-fA-F]+", w):
            if int(g, 16) != int(w, 16):
                return False
        elif g != w:
            return False
    return True


def shown_bootargs(text: str) -> str:
    """The TALIX-BOOTARGS text the kernel prints for a command line."""
    return "".join(c if 0x20 <= ord(c) < 0x7F else "." for c in text[:200])


def check_handover(h: Handover, key: str, want: str) -> list[str]:
    """uefi, no_uefi, uefi=fake, bootargs_text=TEXT, initrd_file=PATH, or a
    TALIX-UEFI field (KEY=VALUE or uefi.KEY=VALUE)."""
    if key == "no_uefi":
        return [] if h.fields is None else ["a TALIX-UEFI line although none was expected"]
    if h.fields is None:
        return [f"expected {key}{'=' + want if want else ''}: the kernel printed no TALIX-UEFI line"]
    f = h.fields
    if key == "uefi" and not want:
        return []
    if key == "uefi" and want == "fake":
        if not h.fake:
            return ["uefi=fake without --fake-uefi"]
        return [f"fake handover: expected {k}={v}, got {f.get(k, '(missing)')}"
                for k, v in h.fake.items() if not same_value(f.get(k, ""), v)]
    if key == "bootargs_text":
        errors = []
        if h.bootargs != shown_bootargs(want):
            errors.append(f"expected bootargs text {shown_bootargs(want)!r}, got {h.bootargs!r}")
        data = want.encode()
        expected = f"{len(data):x}:{zlib.crc32(data):08x}"
        if not same_value(f.get("bootargs", ""), expected):
            errors.append(f"expected bootargs={expected} (length:CRC-32 of the text), got {f.get('bootargs')}")
        return errors
    if key == "initrd_file":
        data = Path(want).read_bytes()
        parts = f.get("initrd", "-").split(":")
        expected = f"{len(data):x}:{zlib.crc32(data):08x}"
        if len(parts) != 3 or not same_value(":".join(parts[1:]), expected):
            return [f"expected initrd=<address>:{expected} (size:CRC-32 of {want}), got {f.get('initrd')}"]
        return []
    name = key[len("uefi."):] if key.startswith("uefi.") else key
    if name not in f:
        return [f"unknown expectation {key}={want} (TALIX-UEFI fields: {', '.join(f)})"]
    return [] if same_value(f[name], want) else [f"expected {name}={want}, got {f[name]}"]


HANDOVER_KEYS = ("uefi", "no_uefi", "bootargs_text", "initrd_file")


def check_report(rep: dict, expects: list[str], code_addr: int | None,
                 handover: Handover | None = None) -> list[str]:
    """The reasons why the report does not meet the expectations; a report
    that lacks a field or holds a garbled one is such a reason."""
    try:
        return report_errors(rep, expects, code_addr, handover or Handover())
    except MalformedReport as e:
        return [str(e)]


def report_errors(rep: dict, expects: list[str], code_addr: int | None, handover: Handover) -> list[str]:
    errors = []
    cpsr = hex_field(rep, "cpsr")
    sctlr = hex_field(rep, "sctlr")
    flags = {
        "irq_masked": bool(cpsr & 0x80), "irq_enabled": not cpsr & 0x80,
        "fiq_masked": bool(cpsr & 0x40), "fiq_enabled": not cpsr & 0x40,
        "abort_masked": bool(cpsr & 0x100), "abort_enabled": not cpsr & 0x100,
        "arm_state": not cpsr & 0x20,
        "mmu_off": not sctlr & 0x1, "dcache_off": not sctlr & 0x4,
        "mmu_on": bool(sctlr & 0x1), "dcache_on": bool(sctlr & 0x4),
        "icache_on": bool(sctlr & 0x1000), "icache_off": not sctlr & 0x1000,
        "intact": rep.get("sum") == "ok",
    }
    for e in expects:
        key, _, want = e.partition("=")
        if key in flags and not want:
            if not flags[key]:
                errors.append(f"expected {key}: cpsr={rep['cpsr']} sctlr={rep['sctlr']} sum={rep.get('sum')}")
        elif key == "mode":
            if want not in MODES:
                errors.append(f"unknown mode {want!r} (one of {', '.join(MODES)})")
            elif cpsr & 0x1F != MODES[want]:
                errors.append(f"expected mode {want}, cpsr={rep['cpsr']}")
        elif key == "pt":
            errors += section_table_errors(rep, want, code_addr)
        elif key in HSCTLR_FLAGS:
            h = rep.get("hsctlr", "-")
            bits, want_set = HSCTLR_FLAGS[key]
            if h == "-" or (hex_field(rep, "hsctlr") & bits) != (bits if want_set else 0):
                errors.append(f"expected {key}, hsctlr={h}")
        elif key in rep and want:
            got = rep[key]
            if not same_value(got, want):
                errors.append(f"expected {key}={want}, got {got}")
        elif key in HANDOVER_KEYS or key.startswith("uefi.") or (
                want and handover.fields is not None and key in handover.fields):
            errors += check_handover(handover, key, want)
        else:
            errors.append(f"unknown expectation {e!r} (fields: {', '.join(rep)})")
    return errors


# ---------------------------------------------------------------- halt

def connect_unix(path: Path, wait: float, what: str) -> socket.socket:
    """Connects to a unix socket that QEMU opens once it has started."""
    deadline = time.monotonic() + wait
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(str(path))
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise Failure(f"cannot reach {what}")
            time.sleep(0.1)


class Monitor:
    """The QEMU human monitor on a unix socket."""

    def __init__(self, path: Path, wait: float):
        self.sock = connect_unix(path, wait, "the QEMU monitor")
        self.sock.settimeout(5)
        self._until_prompt()

    def _until_prompt(self) -> str:
        buf = b""
        while not buf.rstrip().endswith(b"(qemu)"):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Failure(f"the QEMU monitor closed:\n{buf.decode(errors='replace')}")
            buf += chunk
        return buf.decode(errors="replace")

    def pc(self) -> int:
        self.sock.sendall(b"info registers\n")
        out = self._until_prompt()
        m = re.search(r"R15=([0-9a-f]{8})", out)
        if not m:
            raise Failure(f"no PC in the monitor's answer:\n{out}")
        return int(m.group(1), 16)

    def close(self) -> None:
        try:
            self.sock.sendall(b"quit\n")
            while self.sock.recv(4096):
                pass
        except OSError:
            pass
        self.sock.close()


def image_deltas(args, machine: Machine, syms: dict, kernel_size: int) -> list[int]:
    """Where the image's link address 0 may lie while it runs: where it was
    loaded, and where its moved copy lies (the copy starts at placement_check
    rounded down to 32 bytes and goes above the decompressed kernel)."""
    load = args.image_addr if args.loader is not None else machine.ram_base + 0x10000
    mem_start = args.memory_start if args.memory_start is not None else load & 0xF8000000
    kaddr = mem_start + KERNEL_TEXT_OFFSET
    pc_link, _ = syms.get("placement_check", (None, 0))
    deltas = [load]
    if pc_link is not None:
        dest = (kaddr + kernel_size + 0x900) & ~0xFF
        source = (load + pc_link) & ~31
        deltas.append((load + dest - source) & 0xFFFFFFFF)
    return deltas


def check_halt(args, machine: Machine, cmd: list[str], image: Path, kernel_size: int, monitor: Path) -> None:
    """No kernel report, and the PC inside halt_with_message: read after
    --halt-wait seconds and then once a second until half the timeout, so that
    a slow machine still gets there."""
    syms = elf_symbols(Path(str(image) + ".elf"))
    halt, size = need(syms, "halt_with_message")
    size = max(size, 4)
    places = [(d + halt, d + halt + size) for d in image_deltas(args, machine, syms, kernel_size)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=qemu_env(), start_new_session=True)
    pc = None
    try:
        try:
            out, _ = proc.communicate(timeout=args.halt_wait)
            text = out.decode(errors="replace")
            raise Failure(f"QEMU ended instead of halting: exit {describe_exit(proc.returncode, text)}\n{text}")
        except subprocess.TimeoutExpired:
            pass
        mon = Monitor(monitor, 5)
        deadline = time.monotonic() + max(args.timeout / 2 - args.halt_wait, 0)
        while True:
            pc = mon.pc()
            if any(lo <= pc < hi for lo, hi in places) or time.monotonic() > deadline or proc.poll() is not None:
                break
            time.sleep(1)
        mon.close()
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
        out, _ = proc.communicate()
    text = out.decode(errors="replace")
    (Path(args.work_dir) / "qemu-output.txt").write_text(text)
    if parse_report(text):
        raise Failure(f"the kernel was entered although a halt was expected:\n{text}")
    if not any(lo <= pc < hi for lo, hi in places):
        where = ", ".join(f"{lo:#x}-{hi:#x}" for lo, hi in places)
        raise Failure(f"PC {pc:#010x} is not in halt_with_message (at {where})\n{text}")
    print(f"halted in halt_with_message, PC {pc:#010x}")


# ---------------------------------------------------------------- tree clean

class GdbStub:
    """QEMU's gdb stub on a unix socket: just enough of the remote protocol to
    set breakpoints, continue and read registers."""

    def __init__(self, path: Path, wait: float):
        self.sock = connect_unix(path, wait, "QEMU's gdb stub")
        self.sock.settimeout(30)
        self.buf = b""

    def _byte(self) -> bytes:
        if not self.buf:
            self.buf = self.sock.recv(4096)
            if not self.buf:
                raise Failure("QEMU's gdb stub closed the connection")
        b, self.buf = self.buf[:1], self.buf[1:]
        return b

    def send(self, payload: str) -> None:
        data = payload.encode()
        self.sock.sendall(b"$" + data + b"#%02x" % (sum(data) & 0xFF))
        while (b := self._byte()) != b"+":
            if b == b"-":
                self.sock.sendall(b"$" + data + b"#%02x" % (sum(data) & 0xFF))

    def reply(self) -> str:
        while self._byte() != b"$":
            pass
        data = b""
        while (b := self._byte()) != b"#":
            data += b
        self._byte(), self._byte()
        self.sock.sendall(b"+")
        return data.decode()

    def command(self, payload: str) -> str:
        self.send(payload)
        return self.reply()

    def breakpoint(self, addr: int, on: bool = True) -> None:
        r = self.command(f"{'Z' if on else 'z'}0,{addr:x},4")
        if r != "OK":
            raise Failure(f"gdb stub refused breakpoint at {addr:#x}: {r!r}")

    def resume(self, pc: int, breakpoints) -> str:
        """Continues from a stop at pc. The stub would stop again at once on
        a breakpoint at pc, so that one is stepped over first."""
        if pc in breakpoints:
            self.breakpoint(pc, on=False)
            stop = self.command("s")
            self.breakpoint(pc)
            if not stop.startswith(("S", "T")):
                return stop
        return self.command("c")

    def registers(self) -> list[int]:
        """r0-r15."""
        g = self.command("g")
        return [struct.unpack("<I", bytes.fromhex(g[8 * i:8 * i + 8]))[0] for i in range(16)]

    def close(self) -> None:
        self.sock.close()


def dccimvac_addresses(elf: Path) -> list[int]:
    """Link addresses of the clean-and-invalidate-by-address instructions of
    v7_clean_caches."""
    r = subprocess.run(["arm-none-eabi-objdump", "-d", str(elf)], capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure(f"cannot disassemble {elf}: {r.stderr}")
    found, inside = [], False
    for line in r.stdout.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if head:
            inside = head.group(1) == "v7_clean_caches"
            continue
        m = re.match(r"^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+mcr\s+15, 0, \w+, cr7, cr14, \{1\}", line)
        if inside and m:
            found.append(int(m.group(1), 16))
    if not found:
        raise Failure("no DCCIMVAC in v7_clean_caches")
    return found


def tree_clean_errors(cleaned: list[int], tree: int, size: int, line: int) -> list[str]:
    """The lines cleaned by address for the tree must be every line that
    [tree, tree + size) touches, each once, in ascending order."""
    first, last = tree & ~(line - 1), (tree + size - 1) & ~(line - 1)
    want = list(range(first, last + line, line))
    if cleaned == want:
        return []
    return [f"tree [{tree:#x}, {tree + size:#x}): cleaned lines "
            f"{', '.join(f'{a:#x}' for a in cleaned) or 'none'}; expected {len(want)} lines "
            f"{first:#x}..{last:#x} step {line:#x}"]


def record_tree_clean(gdb: GdbStub, image_addr: int, syms: dict, dccimvac: list[int]) -> list[int]:
    """Runs the guest to the end of the handover's tree clean and returns the
    addresses handed to DCCIMVAC between its start and its end."""
    start = image_addr + need(syms, "handover_clean_tree")[0]
    end = image_addr + need(syms, "handover_tree_cleaned")[0]
    ops = {image_addr + a for a in dccimvac}
    points = [start, end, *sorted(ops)]
    for a in points:
        gdb.breakpoint(a)
    cleaned, inside, pc = [], False, None
    while True:
        stop = gdb.resume(pc, points)
        if not stop.startswith(("S", "T")):
            raise Failure(f"guest did not stop at a breakpoint: {stop!r}")
        regs = gdb.registers()
        pc = regs[15]
        if pc == start:
            inside = True
        elif pc == end:
            if not inside:
                raise Failure("tree clean ended before it started")
            break
        elif pc in ops:
            if inside:
                cleaned.append(regs[0])
        else:
            raise Failure(f"stopped at {pc:#x}, not at a breakpoint of ours")
    for a in points:
        gdb.breakpoint(a, on=False)
    return cleaned


def record_move(gdb: GdbStub, image_addr: int, syms: dict) -> bool:
    """Runs the guest until the image either starts to move itself
    (relocate_self where it was loaded) or goes on to runtime_fixup there
    without moving; True for a move. A move must then come back from cleaning
    the copy to the old copy's relocate_enter_copy, the branch into the copy:
    the cache routines that the old copy runs after the copy was written must
    not lie in the part of it that the copy overwrote."""
    move = image_addr + need(syms, "relocate_self")[0]
    stay = image_addr + need(syms, "runtime_fixup")[0]
    for a in (move, stay):
        gdb.breakpoint(a)
    stop = gdb.resume(None, ())
    if not stop.startswith(("S", "T")):
        raise Failure(f"guest reached neither relocate_self nor runtime_fixup: {stop!r}")
    pc = gdb.registers()[15]
    if pc not in (move, stay):
        raise Failure(f"stopped at {pc:#x}, not at relocate_self ({move:#x}) or runtime_fixup ({stay:#x})")
    for a in (move, stay):
        gdb.breakpoint(a, on=False)
    if pc == stay:
        return False
    enter = image_addr + need(syms, "relocate_enter_copy")[0]
    gdb.breakpoint(enter)
    stop = gdb.resume(pc, ())
    if not stop.startswith(("S", "T")) or gdb.registers()[15] != enter:
        raise Failure(f"the move did not come back from cleaning the copy to relocate_enter_copy "
                      f"({enter:#x}): {stop!r}")
    gdb.breakpoint(enter, on=False)
    return True


def run_under_gdb(args, cmd: list[str], gdb_path: Path, probe):
    """QEMU under its gdb stub: probe(gdb) runs the guest as far as it watches
    and returns what it found; then the boot runs to its end. Returns (exit
    status, output, what the probe found)."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=qemu_env(), start_new_session=True)
    gdb = None
    try:
        gdb = GdbStub(gdb_path, 10)
        found = probe(gdb)
        gdb.send("c")
        # QEMU runs under `timeout` for args.timeout seconds.
        out, _ = proc.communicate(timeout=args.timeout + 10)
    finally:
        if gdb:
            gdb.close()
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.communicate()
    return proc.returncode, out.decode(errors="replace"), found


def run_with_tree_check(args, cmd: list[str], image: Path, dtb: Path, gdb_path: Path):
    """Records the tree clean, then lets the boot end. Returns (exit status,
    output, errors of the tree clean)."""
    elf = Path(str(image) + ".elf")
    syms, ops = elf_symbols(elf), dccimvac_addresses(elf)
    returncode, text, cleaned = run_under_gdb(
        args, cmd, gdb_path, lambda gdb: record_tree_clean(gdb, args.image_addr, syms, ops))
    size = tree_size(dtb)
    print(f"tree clean: {len(cleaned)} lines for [{args.dtb_addr:#x}, {args.dtb_addr + size:#x})")
    return returncode, text, tree_clean_errors(cleaned, args.dtb_addr, size, args.cache_line)


def run_with_move_check(args, cmd: list[str], image: Path, gdb_path: Path):
    """Sees whether the image moves itself, then lets the boot end. Returns
    (exit status, output, errors of the move check)."""
    syms = elf_symbols(Path(str(image) + ".elf"))
    returncode, text, moved = run_under_gdb(
        args, cmd, gdb_path, lambda gdb: record_move(gdb, args.image_addr, syms))
    print(f"image {'moved itself' if moved else 'stayed where it was loaded'}")
    want = args.expect_move == "yes"
    if moved == want:
        return returncode, text, []
    return returncode, text, [f"the image {'moved itself' if moved else 'did not move'}, "
                              f"expected {'a move' if want else 'no move'}"]


# ---------------------------------------------------------------- main

def run(args) -> None:
    machine = MACHINES[args.machine]
    work = Path(args.work_dir)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    if args.loader is None and args.use_loader:
        args.loader = machine.loader_addr

    if args.kernel:
        kernel = work / "kernel.bin"
        shutil.copyfile(args.kernel, kernel)
    else:
        kernel = build_kernel(args, work / "kernel.bin")
    if args.damage_kernel:
        data = bytearray(kernel.read_bytes())
        data[len(data) // 2] ^= 0x04
        kernel.write_bytes(bytes(data))
    kernel_size = kernel.stat().st_size
    if args.shim:
        shim = Path(args.arm_dir) / "tests" / "loader" / "test-shim.bin"
        if not shim.is_file():
            raise Failure(f"{shim} missing: the ARM sub-build has not run")
        image = work / "shim-image.bin"
        image.write_bytes(shim.read_bytes() + kernel.read_bytes())
    elif args.bare:
        image = kernel
    elif args.image:
        image = work / "image.bin"
        shutil.copyfile(args.image, image)
        shutil.copyfile(args.image + ".elf", str(image) + ".elf")
        if args.corrupt:
            corrupt_payload(image, args.corrupt)
    else:
        image = build_image(args, kernel, work / "image.bin")
        if args.corrupt:
            corrupt_payload(image, args.corrupt)
    dtb = device_tree(args, work)
    blobs = []
    for item in args.load:
        path, _, addr = item.rpartition("@")
        if not path or not addr:
            raise Failure(f"--load {item}: expected FILE@ADDRESS")
        blobs.append((Path(path), num(addr)))
    fake = {}
    if args.fake_uefi is not None:
        try:
            data, fake = fake_uefi.build(args.fake_uefi, args.fake_uefi_variant)
        except ValueError as e:
            raise Failure(f"--fake-uefi: {e}")
        (work / "fake-uefi.bin").write_bytes(data)
        blobs.append((work / "fake-uefi.bin", args.fake_uefi))

    if args.handover and dtb is None:
        raise Failure("--handover needs a device tree (--dts or --dtb)")
    if args.kernel_end_at:
        args.image_addr = image_addr_for_kernel_end(elf_symbols(Path(str(image) + ".elf")),
                                                    args.kernel_end_at, args.kernel_addr, kernel_size)
        print(f"image at {args.image_addr:#x}: the kernel [{args.kernel_addr:#x}, "
              f"{args.kernel_addr + kernel_size:#x}) ends at its {args.kernel_end_at}")

    monitor = work / "monitor.sock" if args.expect_halt else None
    # A socket path must stay short (about 100 bytes), wherever the work
    # directory lies.
    use_gdb = args.check_tree_clean or args.expect_move is not None
    gdb_dir = Path(tempfile.mkdtemp(prefix="talix-gdb-")) if use_gdb else None
    gdb = gdb_dir / "gdb.sock" if gdb_dir else None
    cmd = qemu_command(args, machine, image, dtb, monitor, gdb, blobs)
    (work / "qemu-command.txt").write_text(" ".join(cmd) + "\n")
    print("+", " ".join(cmd), flush=True)

    if args.expect_halt:
        check_halt(args, machine, cmd, image, kernel_size, monitor)
        return

    errors = []
    if gdb:
        try:
            if args.check_tree_clean:
                returncode, text, errors = run_with_tree_check(args, cmd, image, dtb, gdb)
            else:
                returncode, text, errors = run_with_move_check(args, cmd, image, gdb)
        finally:
            shutil.rmtree(gdb_dir, ignore_errors=True)
    else:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=qemu_env())
        returncode, text = r.returncode, r.stdout.decode(errors="replace")
    (work / "qemu-output.txt").write_text(text)
    rep = parse_report(text)
    if returncode != args.expect_exit:
        errors.append(f"QEMU exit {describe_exit(returncode, text)}, expected {describe_exit(args.expect_exit)}")
    if args.expect_no_report or args.copy_bytes:
        if rep is not None:
            errors.append("the kernel reported although it should not have been entered")
    elif rep is None:
        errors.append("no kernel report")
    else:
        handover = parse_handover(text)
        handover.fake = fake
        errors += check_report(rep, args.expect, args.code_addr, handover)
    if errors:
        raise Failure("\n".join(errors) + "\n--- QEMU output:\n" + text)
    for l in text.splitlines():
        if l.startswith(("TALIX-LOADER", "TALIX-KERNEL", "TALIX-UEFI", "TALIX-BOOTARGS")):
            print(l)
    if rep is None:
        print("no kernel report, as expected")


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--arm-dir", required=True, help="the ARM sub-build directory")
    p.add_argument("--work-dir", required=True, help="scratch directory of this run (emptied first)")
    g = p.add_argument_group("kernel and image")
    g.add_argument("--kernel-size", type=num, default=0x40000)
    g.add_argument("--kernel-fill", choices=("random", "code", "zero"), default="code")
    g.add_argument("--kernel-seed", type=int, default=1)
    g.add_argument("--kernel-counter", action="store_true", help="kernel reads CNTVCT at entry")
    g.add_argument("--kernel", help="a test kernel made already (make_test_kernel.py) instead of --kernel-*")
    g.add_argument("--image", help="a boot image made already (FILE and FILE.elf) instead of building one")
    g.add_argument("--bare", action="store_true", help="boot the test kernel itself, no image")
    g.add_argument("--damage-kernel", action="store_true", help="flip one bit of the kernel after its checksum is set")
    g.add_argument("--shim", action="store_true",
                   help="boot the test kernel behind tests/loader/shim.S (an image's entry contract, no payload)")
    g.add_argument("--zero-fill-size", type=num)
    g.add_argument("--corrupt", choices=("magic", "data", "crc64"), help="damage the payload")
    g = p.add_argument_group("machine")
    g.add_argument("--machine", choices=sorted(MACHINES), default="virt")
    g.add_argument("--virtualization", action="store_true", help="virt: start in HYP mode")
    g.add_argument("--machine-options", help="more -M options, e.g. secure=off")
    g.add_argument("--cpu")
    g.add_argument("--memory")
    g.add_argument("--icount", action="store_true", help="-icount shift=0")
    g.add_argument("--qemu-arg", action="append", default=[])
    g.add_argument("--timeout", type=float, default=30, help="seconds before QEMU is stopped")
    g = p.add_argument_group("test loader (default: QEMU's -kernel)")
    g.add_argument("--use-loader", action="store_true", help="start through the test loader at the board's place")
    g.add_argument("--loader", type=num, help="start through the test loader placed here")
    g.add_argument("--image-addr", type=num, help="where the loader finds the image")
    g.add_argument("--r1", type=num, default=0xFFFFFFFF)
    g.add_argument("--r2", type=num)
    g.add_argument("--mode", choices=sorted(MODES), default="svc")
    g.add_argument("--irq-enabled", action="store_true")
    g.add_argument("--fiq-enabled", action="store_true")
    g.add_argument("--abort-enabled", action="store_true", help="enter with CPSR.A clear")
    g.add_argument("--loader-counter", action="store_true", help="loader prints CNTVCT before the jump")
    g.add_argument("--copy-bytes", type=num, help="no image: the loader measures a word copy of this many "
                   "bytes from --image-addr to --copy-dst and prints the counter before and after")
    g.add_argument("--copy-dst", type=num, default=0x50000000)
    g.add_argument("--handover", action="store_true",
                   help="call the image's uefi_stub_handover (r0 = --kernel-addr, r1 = tree address, "
                        "r2 = tree size) instead of its classic entry")
    g.add_argument("--kernel-addr", type=num, help="with --handover: the kernel address handed over; "
                   "with --kernel-end-at: the kernel address the image is to choose")
    g.add_argument("--kernel-end-at", metavar="SYMBOL[+N]",
                   help="instead of --image-addr: load the image so that the decompressed kernel, at "
                        "--kernel-addr, ends exactly at the image's SYMBOL (plus or minus N bytes)")
    g.add_argument("--mmu", action="store_true",
                   help="virt: the loader turns MMU and caches on, identity-mapped, in the regime of "
                        "--mode (PL1, or HYP with HSCTLR.TE set too), as UEFI firmware leaves them")
    g.add_argument("--dts", help="device tree source, compiled with dtc and placed at --dtb-addr")
    g.add_argument("--dtb", help="device tree blob placed byte-exact at --dtb-addr")
    g.add_argument("--dtb-addr", type=num, default=0x40200000)
    g.add_argument("--load", action="append", default=[], metavar="FILE@ADDRESS",
                   help="also place this file byte-exact at this address (repeatable)")
    g.add_argument("--fake-uefi", type=num, metavar="ADDRESS",
                   help="place a made-up UEFI handover (system table, configuration tables, memory map; "
                        "tests/boot/fake_uefi.py) here; --dts tests/boot/uefi-handover.dts names 0x41000000")
    g.add_argument("--fake-uefi-variant", choices=fake_uefi.VARIANTS, default="phys")
    g = p.add_argument_group("expectations")
    g.add_argument("--expect", action="append", default=[],
                   help="FIELD=VALUE (a TALIX-KERNEL or TALIX-UEFI field; uefi.FIELD=VALUE for the "
                        "latter only), mode=svc|hyp|..., pt=v4|v7, uefi=fake (every field the "
                        "--fake-uefi handover decides), bootargs_text=TEXT, initrd_file=PATH, or a flag: "
                        "irq_masked fiq_masked abort_masked mmu_off dcache_off icache_on intact uefi no_uefi ...")
    g.add_argument("--expect-exit", type=num, default=0, help="QEMU exit status (default 0: kernel intact)")
    g.add_argument("--code-addr", type=num, help="for pt=: an address in the decompressor's running code")
    g.add_argument("--memory-start", type=num, help="for --expect-halt: memory start the image computes")
    g.add_argument("--expect-no-report", action="store_true", help="the kernel must not report (with --expect-exit)")
    g.add_argument("--expect-halt", action="store_true")
    g.add_argument("--check-tree-clean", action="store_true",
                   help="with --handover on a core that cleans by address: every data-cache line of the "
                        "tree is cleaned once by the handover (recorded through QEMU's gdb stub)")
    g.add_argument("--cache-line", type=num, default=64, help="data-cache line size for --check-tree-clean")
    g.add_argument("--expect-move", choices=("yes", "no"),
                   help="the image moves itself before it decompresses (relocate_self runs where it was "
                        "loaded), or it does not (runtime_fixup runs there); seen through QEMU's gdb stub")
    g.add_argument("--halt-wait", type=float, default=4, help="seconds without a report that count as halted")
    args = p.parse_args(argv)
    if (args.loader is not None or args.use_loader) and args.image_addr is None and not args.kernel_end_at:
        p.error("the test loader needs --image-addr or --kernel-end-at")
    if args.kernel_end_at and (args.image_addr is not None or args.kernel_addr is None
                               or args.bare or args.shim or args.copy_bytes):
        p.error("--kernel-end-at needs --kernel-addr and an image, and replaces --image-addr")
    if args.expect_move and (args.check_tree_clean or args.handover or args.expect_halt
                             or not (args.loader is not None or args.use_loader)):
        p.error("--expect-move needs the test loader's classic entry and no other gdb or halt check")
    if (args.handover or args.mmu) and not (args.loader is not None or args.use_loader):
        p.error("--handover and --mmu need the test loader")
    if args.handover and args.kernel_addr is None:
        p.error("--handover needs --kernel-addr")
    if args.mmu and args.machine != "virt":
        p.error("--mmu maps virt's layout only")
    if args.check_tree_clean and not args.handover:
        p.error("--check-tree-clean needs --handover")
    return args


def exit_status(body, *args) -> int:
    """Runs body(*args) for a runner's exit status: a Failure becomes one
    "FAIL: ..." line on stderr and status 1; otherwise body's own status, or 0."""
    try:
        return body(*args) or 0
    except Failure as e:
        sys.stdout.flush()
        print(f"FAIL: {e}", file=sys.stderr)
        return 1


def main() -> int:
    return exit_status(run, parse_args())


if __name__ == "__main__":
    sys.exit(main())
