#!/usr/bin/env python3
"""Boots the boot image under EDK II (AAVMF32) in QEMU and checks the console.

One run: pad the test kernel and wrap it in a boot image (the pieces of
tests/boot/run_boot.py), or take a ready EFI application with --image; copy
the firmware's pristine variable store (or --vars-file) into the work
directory; start qemu-system-arm -M virt with the firmware in flash and the
image as -kernel, always under `timeout`; read the serial console and the
semihosting output while QEMU runs, and stop QEMU as soon as the outcome is
decided:

  report     the test kernel printed its TALIX-KERNEL line (semihosting) and
             QEMU exited (the kernel ends QEMU itself);
  returned   the firmware went on to its own boot options ("BdsDxe: failed to
             load Boot0001 ... Not Found", or "BdsDxe: loading Boot...") after
             the image: the image returned to the firmware (or the firmware
             refused to start it; only the image's own lines tell the two
             apart);
  exception  the firmware printed an exception dump ("Data Abort Exception
             PC at ...", "Undefined OpCode Exception PC at ...", ...);
  exited     QEMU ended by itself without a report;
  timeout    none of these within --timeout seconds.

The firmware's own shell faults after its mapping table once an image has
returned; the run stops before that. The console is normalised before it is
matched: CR LF and lone CR become line ends, escape sequences are removed.
The work directory keeps the QEMU command line (qemu-command.txt), the raw
serial output (serial-raw.log), QEMU's standard error with the semihosting
output (semihosting.txt) and the normalised console (console.txt); the
variable store the firmware used (vars.fd, 64 MiB) only when the run failed.

The kernel's TALIX-UEFI fields can also be matched against a regular
expression (--expect-match, for values the firmware chooses, such as the
framebuffer's base), recorded in a file after a passing run
(--record-fields) and compared with such a record of an earlier run
(--expect-differs, for values that must change from boot to boot, such as
the random seed's CRC-32).

With --expect-arena-inside the kernel's `image` field (the EfiLoaderCode
region that holds the loaded image, tests/boot/README.md) is checked against
the image's ELF, kept beside the image in the work directory: the region
holds this image's code, its SizeOfImage is the link's, and the
decompressor's 64 KiB arena ends inside both SizeOfImage and the region.

Exit status 0 when every expectation holds; otherwise the reasons are printed
with the tail of the console.
"""
import argparse
import os
import re
import selectors
import shlex
import shutil
import signal
import subprocess
import sys
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "boot"))
import run_boot  # noqa: E402
from run_boot import Failure, num  # noqa: E402

FIRMWARE_DIR = "/usr/share/AAVMF"
FIRMWARE_CODE = "AAVMF32_CODE.fd"
FIRMWARE_VARS = "AAVMF32_VARS.fd"
RAM_BASE = 0x40000000           # virt

# The kernel's place as the stub chooses it: a 2 MiB-aligned base B, the
# kernel at B + 0x8000, a 32 MiB reservation from B + 0x3000.
KERNEL_ALIGN = 0x200000
KERNEL_OFFSET = 0x8000
RESERVE_OFFSET = 0x3000
RESERVE_SIZE = 0x2000000

# After a kernel report, how long QEMU may take to exit by itself.
REPORT_GRACE = 3.0
# Beyond --timeout: `timeout` stops QEMU first; this only guards against a
# wrapper that does not.
DEADLINE_SLACK = 10.0

RETURNED_RE = re.compile(r"BdsDxe: (?:failed to load|loading) Boot[0-9A-Fa-f]{4}\b")
EXCEPTION_RE = re.compile(r"\bException PC at 0x|\bSynchronous Exception\b"
                          r"|\b(?:Data Abort|Prefetch Abort|Undefined OpCode|Undefined Instruction) Exception\b")
PLACEMENT_RE = re.compile(r"image addr == 0x([0-9a-fA-F]+), reserve_addr == 0x([0-9a-fA-F]+)")
# CSI sequences (ESC [ parameters intermediates final, e.g. ESC[2J, ESC[=3h)
# and the other escape sequences (ESC intermediates final, e.g. ESC(B, ESC c);
# a "[" is never taken as the final byte of the latter, so that a CSI
# sequence cut off by the end of the data is not half removed.
ESCAPE_RE = re.compile(r"\x1b(?:\[[0-?]*[ -/]*[@-~]|[ -/]*[0-Z\\-~])")
CONTROL_RE = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


# ---------------------------------------------------------------- console

def normalise(raw: bytes) -> str:
    """The serial console as plain lines: escape sequences removed, CR LF and
    lone CR turned into line ends, other control characters dropped, trailing
    blanks of each line removed. An escape sequence cut off at the end of the
    data stays out of the text until the rest arrives."""
    text = raw.decode("utf-8", errors="replace")
    text = ESCAPE_RE.sub("", text)
    cut = text.rfind("\x1b")
    if cut >= 0 and "\n" not in text[cut:] and "\r" not in text[cut:]:
        text = text[:cut]   # a sequence not complete yet
    text = re.sub(r"\r+\n", "\n", text).replace("\r", "\n")
    text = CONTROL_RE.sub("", text)
    return "\n".join(line.rstrip() for line in text.split("\n"))


def complete_lines(console: str) -> str:
    """The part of a console text that ends with a line end."""
    return console[:console.rfind("\n") + 1]


@dataclass(frozen=True)
class Outcome:
    kind: str              # report, returned, exception, exited, timeout
    line: str = ""         # the line that decided it (exited: QEMU's own message, if any)
    status: int | None = None  # QEMU's exit status when it ended by itself
    # The kernel's TALIX-UEFI and TALIX-BOOTARGS lines, when it reported.
    handover: "run_boot.Handover | None" = field(default=None, compare=False)

    def describe(self, with_line: bool = True) -> str:
        text = {
            "report": "the test kernel reported",
            "returned": "the image returned to the firmware, which went on to its boot options",
            "exception": "the firmware printed an exception dump",
            "exited": f"QEMU ended by itself with exit {run_boot.describe_exit(self.status, self.line)}"
                      " and no report",
            "timeout": "no outcome before the timeout",
        }[self.kind]
        return f"{text} ({self.line!r})" if with_line and self.line and self.kind != "exited" else text


def first_console_event(console: str) -> Outcome | None:
    """The earlier of the firmware's line that it went on after the image and
    its first exception dump."""
    found = []
    for kind, pattern in (("returned", RETURNED_RE), ("exception", EXCEPTION_RE)):
        m = pattern.search(console)
        if m:
            found.append((m.start(), kind, m))
    if not found:
        return None
    _, kind, m = min(found)
    start = console.rfind("\n", 0, m.start()) + 1
    end = console.find("\n", m.start())
    return Outcome(kind, console[start:end if end >= 0 else len(console)].strip())


def report_line(*texts: str) -> str | None:
    for text in texts:
        for line in text.splitlines():
            if line.startswith("TALIX-KERNEL"):
                return line.strip()
    return None


def decide(console: str, semihosting: str, status: int | None, timed_out: bool) -> Outcome:
    """The outcome of a finished run. A kernel report wins over everything on
    the console (the kernel ran); otherwise the first decisive console line;
    otherwise how QEMU ended, with its own message when it gave one (it
    refused to run)."""
    rep = report_line(semihosting, console)
    if rep:
        return Outcome("report", rep, status, run_boot.parse_handover(semihosting + "\n" + console))
    event = first_console_event(console)
    if event:
        return event
    if timed_out or status == 124:
        return Outcome("timeout")
    return Outcome("exited", run_boot.qemu_message(semihosting), status)


# ---------------------------------------------------------------- checks

def check_placement(console: str, memory_mib: int) -> list[str]:
    """The stub's debug line on the kernel's place: image addr = B + 0x8000 and
    reserve_addr = B + 0x3000 with B 2 MiB-aligned, the reservation in RAM."""
    m = PLACEMENT_RE.search(console)
    if not m:
        return ["no placement line \"image addr == 0x..., reserve_addr == 0x...\" on the console"]
    image_addr, reserve_addr = int(m.group(1), 16), int(m.group(2), 16)
    base = image_addr - KERNEL_OFFSET
    errors = []
    if base % KERNEL_ALIGN:
        errors.append(f"image addr {image_addr:#x} is not a 2 MiB boundary + {KERNEL_OFFSET:#x}")
    if reserve_addr != base + RESERVE_OFFSET:
        errors.append(f"reserve_addr {reserve_addr:#x} is not image addr - {KERNEL_OFFSET - RESERVE_OFFSET:#x}"
                      f" (expected {base + RESERVE_OFFSET:#x})")
    ram_end = RAM_BASE + memory_mib * 0x100000
    if reserve_addr < RAM_BASE or reserve_addr + RESERVE_SIZE > ram_end:
        errors.append(f"the 32 MiB reservation at {reserve_addr:#x} is not inside RAM"
                      f" {RAM_BASE:#x}-{ram_end:#x}")
    return errors


def check_console(args, console: str) -> list[str]:
    errors = []
    lines = console.splitlines()
    for text in args.expect_line:
        if not any(text in line for line in lines):
            errors.append(f"no console line contains {text!r}")
    for text in args.expect_no_line:
        hits = [line for line in lines if text in line]
        if hits:
            errors.append(f"a console line contains {text!r}, which must not appear: {hits[0]!r}")
    for pattern in args.expect_regex:
        if not re.search(pattern, console, re.MULTILINE):
            errors.append(f"nothing on the console matches the regular expression {pattern!r}")
    if args.expect_placement:
        errors += check_placement(console, args.memory)
    return errors


# The decompressor's arena: 64 KiB above its stack (boot/image/image.ld).
ARENA_SIZE = 0x10000
IMAGE_FIELD_RE = re.compile(r"([0-9a-f]{8}):([0-9a-f]+):(?:bad|([0-9a-f]+):([0-9a-f]{8}|bad))")


@dataclass(frozen=True)
class LoadedImage:
    """The loaded image as the kernel found it in the memory map."""
    start: int            # the EfiLoaderCode region's address
    region_bytes: int
    size_of_image: int    # from the image's PE header in that region
    arena_end: int        # offset of the arena's end, from the image's ELF


def arena_end_of(syms: dict) -> int | None:
    if "arena_end" in syms:
        return syms["arena_end"][0]
    if "stack_top" in syms:
        return syms["stack_top"][0] + ARENA_SIZE
    return None


def check_loaded_image(handover: "run_boot.Handover | None", syms: dict,
                       image: bytes) -> tuple[list[str], LoadedImage | None]:
    """--expect-arena-inside: the kernel's image=START:BYTES:SIZEOFIMAGE:CRC
    names a region that holds this image (the CRC-32 of its code, BaseOfCode
    text_start up to data_start, is that of the image file's bytes there, and
    SizeOfImage is the link's image_virtual_size), and the arena's end
    (arena_end, or stack_top + 64 KiB) lies within SizeOfImage and within the
    region: the firmware allocated the arena together with the image."""
    if handover is None or handover.fields is None:
        return ["expected the loaded image in the kernel's TALIX-UEFI line, but there is no such line"], None
    field_text = handover.fields.get("image")
    if field_text is None:
        return ["the kernel's TALIX-UEFI line has no image field"], None
    if field_text == "-":
        return ["the kernel found no EfiLoaderCode region that starts with the image header (image=-)"], None
    m = IMAGE_FIELD_RE.fullmatch(field_text)
    if not m:
        return [f"malformed image field: image={field_text}"], None
    start, region_bytes = int(m.group(1), 16), int(m.group(2), 16)
    if m.group(3) is None:
        return [f"the PE header of the image at {start:#x} is not a readable PE32 header (image={field_text})"], None
    size_of_image, crc = int(m.group(3), 16), m.group(4)
    missing = [name for name in ("text_start", "data_start", "image_virtual_size") if name not in syms]
    arena_end = arena_end_of(syms)
    if arena_end is None:
        missing.append("arena_end (or stack_top)")
    if missing:
        return [f"the image's ELF lacks {', '.join(missing)}"], None
    text_start, data_start = syms["text_start"][0], syms["data_start"][0]
    want_crc = zlib.crc32(image[text_start:data_start])
    errors = []
    if crc == "bad":
        errors.append(f"the image's code range in the region at {start:#x} leaves the region")
    elif int(crc, 16) != want_crc:
        errors.append(f"the region at {start:#x} does not hold this image: CRC-32 of its code {crc},"
                      f" of the image's code [{text_start:#x}, {data_start:#x}) {want_crc:08x}")
    if size_of_image != syms["image_virtual_size"][0]:
        errors.append(f"SizeOfImage {size_of_image:#x} in the loaded header, the link's image_virtual_size"
                      f" {syms['image_virtual_size'][0]:#x}")
    if arena_end > size_of_image:
        errors.append(f"the arena ends at offset {arena_end:#x}, past SizeOfImage {size_of_image:#x}:"
                      " the firmware does not allocate all of it with the image")
    if arena_end > region_bytes:
        errors.append(f"the arena ends at offset {arena_end:#x}, past the loaded image's region"
                      f" ({region_bytes:#x} bytes at {start:#x})")
    return errors, LoadedImage(start, region_bytes, size_of_image, arena_end)


def wants_report(args) -> bool:
    return (bool(args.expect) or args.expect_report or args.expect_arena_inside or bool(args.expect_match)
            or bool(args.expect_differs) or args.record_fields is not None)


def fields_line(fields: dict[str, str]) -> str:
    """The TALIX-UEFI line of the fields, as --record-fields writes it."""
    return " ".join(["TALIX-UEFI"] + [f"{k}={v}" for k, v in fields.items()])


def recorded_fields(path: Path) -> dict[str, str] | None:
    """The TALIX-UEFI fields an earlier run recorded in path (--record-fields);
    None when there is no such file or line."""
    try:
        text = path.read_text()
    except OSError:
        return None
    return run_boot.parse_handover(text).fields


def check_fields(args, handover: "run_boot.Handover | None") -> list[str]:
    """--expect-match KEY=RE: the TALIX-UEFI field KEY (or uefi.KEY) matches
    RE in full; --expect-differs KEY FILE: the field is not the one recorded
    in FILE; --record-fields needs the line as well."""
    if not (args.expect_match or args.expect_differs or args.record_fields):
        return []
    fields = handover.fields if handover is not None else None
    if fields is None:
        return ["expected the kernel's TALIX-UEFI line (--expect-match, --expect-differs, --record-fields),"
                " but there is no such line"]
    errors = []
    for item in args.expect_match:
        key, _, pattern = item.partition("=")
        name = key.removeprefix("uefi.")
        if name not in fields:
            errors.append(f"--expect-match {item}: no TALIX-UEFI field {name} (fields: {', '.join(fields)})")
        elif not re.fullmatch(pattern, fields[name]):
            errors.append(f"expected {name} to match {pattern!r}, got {fields[name]}")
    for key, path in args.expect_differs:
        name = key.removeprefix("uefi.")
        earlier = recorded_fields(Path(path))
        if earlier is None:
            errors.append(f"--expect-differs {key}: no TALIX-UEFI line recorded in {path}")
        elif name not in earlier or name not in fields:
            errors.append(f"--expect-differs {key}: no field {name} in "
                          + ("the recorded line" if name not in earlier else "this run's line"))
        elif fields[name] == earlier[name]:
            errors.append(f"expected {name} to differ from the earlier run's (recorded in {path}),"
                          f" but both are {fields[name]}")
    return errors


def check_handover_seen(outcome: Outcome) -> list[str]:
    """Under the firmware the kernel is only ever entered through the stub's
    handover, so a report without the TALIX-UEFI line means that the kernel
    could not read a handover from r1 and r2: a broken one, never a pass. A
    kernel that found its own header damaged stops before it looks (its line
    has no fields)."""
    if outcome.handover is not None and outcome.handover.fields is not None:
        return []
    rep = run_boot.parse_report(outcome.line)
    if not rep:
        return []
    return [f"the kernel reported without a TALIX-UEFI line: it found no UEFI handover it could read"
            f" (r1={rep.get('r1', '?')} r2={rep.get('r2', '?')} entry={rep.get('entry', '?')}: a tree outside"
            f" the memory it reads, from its entry's gigabyte up to 4 GiB, a malformed one, or one that names"
            f" no system table)"]


def check_outcome(args, outcome: Outcome) -> list[str]:
    """Whether the way the run ended is the one the scenario asks for."""
    errors = []
    got = outcome.describe()
    if args.expect_returned and outcome.kind != "returned":
        errors.append(f"expected the image to return to the firmware, but {got}")
    if args.expect_exception and outcome.kind != "exception":
        errors.append(f"expected an exception dump from the firmware, but {got}")
    if args.expect_no_report and outcome.kind == "report":
        errors.append(f"expected no kernel report, but {got}")
    if wants_report(args):
        if outcome.kind != "report":
            errors.append(f"expected a kernel report, but {got}")
        else:
            rep = run_boot.parse_report(outcome.line)
            errors += run_boot.check_report(rep, args.expect, None, outcome.handover)
            errors += check_fields(args, outcome.handover)
    if outcome.kind == "report":
        errors += check_handover_seen(outcome)
        want = 0 if args.expect_exit is None else args.expect_exit
        if outcome.status is None:
            errors.append("the kernel reported, but QEMU did not exit afterwards")
        elif outcome.status != want:
            errors.append(f"QEMU exit {run_boot.describe_exit(outcome.status)} after the report,"
                          f" expected {run_boot.describe_exit(want)}")
    elif outcome.kind == "exited":
        if args.expect_exit is None:
            errors.append(f"unexpected end: {got}")
        elif outcome.status != args.expect_exit:
            errors.append(f"QEMU exit {run_boot.describe_exit(outcome.status)},"
                          f" expected {run_boot.describe_exit(args.expect_exit)}")
    elif outcome.kind == "exception" and not args.expect_exception:
        if not errors:
            errors.append(f"unexpected: {got}")
    elif outcome.kind == "timeout" and not errors:
        errors.append(f"{got} ({args.timeout:g} s)")
    if args.expect_exit is not None and outcome.kind not in ("exited", "report"):
        errors.append(f"expected QEMU to exit with {run_boot.describe_exit(args.expect_exit)}, but {got}")
    return errors


def check_run(args, outcome: Outcome, console: str) -> list[str]:
    return check_outcome(args, outcome) + check_console(args, console)


# ---------------------------------------------------------------- QEMU

def qemu_command(args, image: Path | None, vars_file: Path, initrd: Path | None) -> list[str]:
    """Without an image the firmware goes straight to its own boot options."""
    machine = "virt" + (f",{args.machine_options}" if args.machine_options else "")
    code = Path(args.firmware_dir) / FIRMWARE_CODE
    # After an application returns, the firmware waits out its boot-menu
    # timeout (5 s) before it turns to its boot options and prints the line
    # that ends the run; QEMU's boot-menu wait of 0 ms takes that away.
    cmd = ["timeout", "--kill-after=5", f"{args.timeout:g}", "qemu-system-arm", "-M", machine,
           "-cpu", args.cpu, "-m", str(args.memory), "-nographic", "-nic", "none",
           "-boot", "menu=on,splash-time=0",
           "-drive", f"if=pflash,format=raw,readonly=on,file={code}",
           "-drive", f"if=pflash,format=raw,file={vars_file}",
           "-semihosting-config", "enable=on,target=native"]
    if image is not None:
        cmd += ["-kernel", str(image)]
    if args.append is not None:
        cmd += ["-append", args.append]
    if initrd:
        cmd += ["-initrd", str(initrd)]
    for device in args.device:
        cmd += ["-device", device]
    return cmd + args.qemu_arg


@dataclass
class Run:
    serial: bytes
    stderr: bytes
    outcome: Outcome
    seconds: float
    sent: tuple[int, ...] = ()          # the --send-after entries typed, by index
    after_send: float | None = None     # seconds from the last of them to the end


def stop(proc: subprocess.Popen) -> None:
    """Ends QEMU and its `timeout` wrapper (one process group)."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def due_sends(console: str, sends: list[tuple[str, str]], sent: set[int]) -> list[int]:
    """The --send-after entries whose text now stands on a complete console
    line and that were not sent yet, in the order given."""
    lines = console.splitlines()
    return [i for i, (text, _) in enumerate(sends)
            if i not in sent and any(text in line for line in lines)]


def run_qemu(cmd: list[str], timeout: float, sends: list[tuple[str, str]] = ()) -> Run:
    """Runs QEMU, reading its console and standard error as they come, and
    stops it once the outcome is decided (see decide). Each (text, keys) of
    sends types keys on the serial console (QEMU's standard input) once a
    console line contains text."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if sends else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=run_boot.qemu_env(),
                            start_new_session=True)
    sent: set[int] = set()
    sent_at: list[float] = []
    streams = {proc.stdout.fileno(): bytearray(), proc.stderr.fileno(): bytearray()}
    sel = selectors.DefaultSelector()
    for fd in streams:
        os.set_blocking(fd, False)
        sel.register(fd, selectors.EVENT_READ)
    deadline = start + timeout + DEADLINE_SLACK
    stopped_at = None
    report_at = None
    timed_out = False
    serial, errs = streams[proc.stdout.fileno()], streams[proc.stderr.fileno()]
    while sel.get_map():
        for key, _ in sel.select(timeout=0.05):
            try:
                data = os.read(key.fd, 65536)
            except BlockingIOError:
                continue
            if data:
                streams[key.fd] += data
            else:
                sel.unregister(key.fd)
        now = time.monotonic()
        if stopped_at is None:
            console = complete_lines(normalise(bytes(serial)))
            semihosting = complete_lines(bytes(errs).decode(errors="replace"))
            for i in due_sends(console, sends, sent):
                sent.add(i)
                sent_at.append(now)
                try:
                    proc.stdin.write(sends[i][1].encode())
                    proc.stdin.flush()
                except BrokenPipeError:
                    pass
            if report_line(semihosting, console):
                report_at = report_at or now
                if now - report_at > REPORT_GRACE:
                    stopped_at = now
            elif first_console_event(console):
                stopped_at = now
            if now > deadline:
                stopped_at, timed_out = now, True
            if stopped_at is not None:
                stop(proc)
        elif now - stopped_at > 5:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            break
    sel.close()
    if proc.stdin:
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
    proc.wait()
    seconds = time.monotonic() - start
    status = None if (stopped_at is not None and not timed_out) else proc.returncode
    outcome = decide(normalise(bytes(serial)), bytes(errs).decode(errors="replace"), status, timed_out)
    after_send = time.monotonic() - sent_at[-1] if sent_at else None
    return Run(bytes(serial), bytes(errs), outcome, seconds, tuple(sorted(sent)), after_send)


# ---------------------------------------------------------------- main

def prepare_image(args, work: Path) -> Path:
    if args.image:
        image = work / "image.bin"
        shutil.copyfile(args.image, image)
        if Path(args.image + ".elf").is_file():
            shutil.copyfile(args.image + ".elf", str(image) + ".elf")
        return image
    if args.kernel:
        kernel = work / "kernel.bin"
        shutil.copyfile(args.kernel, kernel)
    else:
        kernel = run_boot.build_kernel(args, work / "kernel.bin")
    return run_boot.build_image(args, kernel, work / "image.bin")


def prepare_initrd(args, work: Path) -> Path | None:
    if args.initrd_dts:
        out = work / "initrd.dtb"
        r = subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", str(out), str(args.initrd_dts)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure(f"dtc failed on {args.initrd_dts}:\n{r.stderr}")
        if args.initrd_cut is not None:
            out.write_bytes(out.read_bytes()[:args.initrd_cut])
        return out
    if args.initrd:
        out = work / "initrd.bin"
        shutil.copyfile(args.initrd, out)
        return out
    return None


def prepare_vars(args, work: Path) -> Path:
    """A private copy of the variable store: the firmware writes to it."""
    source = Path(args.vars_file) if args.vars_file else Path(args.firmware_dir) / FIRMWARE_VARS
    if not source.is_file():
        raise Failure(f"{source} missing (Debian package qemu-efi-arm)")
    out = work / "vars.fd"
    shutil.copyfile(source, out)
    return out


def tail(text: str, count: int = 40) -> str:
    lines = text.rstrip("\n").splitlines()
    return "\n".join(lines[-count:])


def run(args) -> None:
    work = Path(args.work_dir)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    code = Path(args.firmware_dir) / FIRMWARE_CODE
    if not code.is_file():
        raise Failure(f"{code} missing (Debian package qemu-efi-arm)")
    image = prepare_image(args, work)
    initrd = prepare_initrd(args, work)
    vars_file = prepare_vars(args, work)

    cmd = qemu_command(args, image, vars_file, initrd)
    (work / "qemu-command.txt").write_text(shlex.join(cmd) + "\n")
    if not args.quiet:
        print("+", shlex.join(cmd), flush=True)

    sends = [(text, keys) for text, keys in args.send_after]
    result = run_qemu(cmd, args.timeout, sends)
    console = normalise(result.serial)
    semihosting = result.stderr.decode(errors="replace")
    (work / "serial-raw.log").write_bytes(result.serial)
    (work / "semihosting.txt").write_text(semihosting)
    (work / "console.txt").write_text(console.rstrip("\n") + "\n")

    for line in console.splitlines():
        if any(line.startswith(prefix) for prefix in args.show):
            print(line)
    if result.outcome.kind == "report":
        print(result.outcome.line)
        for line in semihosting.splitlines():
            if line.startswith(("TALIX-UEFI", "TALIX-BOOTARGS")):
                print(line)
                if line.startswith("TALIX-BOOTARGS"):
                    break
    errors = check_run(args, result.outcome, console)
    loaded = None
    if args.expect_arena_inside and result.outcome.kind == "report":
        elf = Path(str(image) + ".elf")
        if not elf.is_file():
            errors.append(f"--expect-arena-inside needs the image's ELF, {elf} is missing")
        else:
            more, loaded = check_loaded_image(result.outcome.handover, run_boot.elf_symbols(elf),
                                              image.read_bytes())
            errors += more
    if loaded:
        print(f"loaded image: region {loaded.start:#010x}, {loaded.region_bytes:#x} bytes;"
              f" SizeOfImage {loaded.size_of_image:#x}; arena {loaded.arena_end - ARENA_SIZE:#x}"
              f"-{loaded.arena_end:#x} (at {loaded.start + loaded.arena_end - ARENA_SIZE:#010x}"
              f"-{loaded.start + loaded.arena_end:#010x})")
    for i, (text, _) in enumerate(sends):
        if i not in result.sent:
            errors.append(f"--send-after {text!r}: no console line contained the text, nothing was typed")
    if errors:
        text = "\n".join(errors)
        text += f"\n--- outcome after {result.seconds:.1f} s: {result.outcome.describe()}"
        text += f"\n--- console (last lines; all of it in {work / 'console.txt'}):\n{tail(console)}"
        if semihosting.strip():
            text += f"\n--- QEMU standard error and semihosting:\n{tail(semihosting, 20)}"
        raise Failure(text)
    if args.record_fields:  # for a later run's --expect-differs
        Path(args.record_fields).write_text(fields_line(result.outcome.handover.fields) + "\n")
    if args.vars_out:
        shutil.move(vars_file, args.vars_out)  # for a later run's --vars-file
    else:
        vars_file.unlink()  # 64 MiB; kept only when the run failed
    print(f"outcome after {result.seconds:.1f} s: {result.outcome.describe(with_line=False)}")
    if result.after_send is not None:
        print(f"keys typed {result.after_send:.1f} s before the end")
    if result.outcome.line and result.outcome.kind != "report":
        print(f"decided by: {result.outcome.line}")


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--arm-dir", required=True, help="the ARM sub-build directory")
    p.add_argument("--work-dir", required=True, help="scratch directory of this run (emptied first)")
    g = p.add_argument_group("kernel and image")
    g.add_argument("--kernel-size", type=num, default=0x40000, help="test kernel padded to this size")
    g.add_argument("--kernel-fill", choices=("random", "code", "zero"), default="code")
    g.add_argument("--kernel-seed", type=int, default=1)
    g.add_argument("--kernel-counter", action="store_true", help="kernel reads CNTVCT at entry")
    g.add_argument("--kernel", help="a test kernel made already (make_test_kernel.py) instead of --kernel-*")
    g.add_argument("--zero-fill-size", type=num, help="passed to make-boot-image")
    g.add_argument("--image", help="an EFI application made already (a boot image, or a test program"
                   " such as tests/uefi/probe.S) instead of building one")
    g = p.add_argument_group("firmware and machine")
    g.add_argument("--firmware-dir", default=FIRMWARE_DIR, help=f"where {FIRMWARE_CODE} and {FIRMWARE_VARS} are")
    g.add_argument("--vars-file", help="a prepared variable store, copied instead of the pristine one")
    g.add_argument("--vars-out", help="where the variable store goes after a passing run (for a later --vars-file)")
    g.add_argument("--append", help="QEMU -append: the image's load options")
    g.add_argument("--initrd", help="QEMU -initrd FILE")
    g.add_argument("--initrd-dts", help="device tree source compiled with dtc and passed as -initrd")
    g.add_argument("--initrd-cut", type=lambda v: int(v, 0), metavar="BYTES",
                   help="with --initrd-dts: keep only the first BYTES of the compiled tree")
    g.add_argument("--device", action="append", default=[], help="QEMU -device ARG (repeatable)")
    g.add_argument("--qemu-arg", action="append", default=[], help="one more QEMU argument (repeatable)")
    g.add_argument("--machine-options", help="more -M virt options")
    g.add_argument("--cpu", default="cortex-a15")
    g.add_argument("--memory", type=int, default=1024, help="RAM in MiB")
    g.add_argument("--timeout", type=float, default=60, help="seconds before QEMU is stopped")
    g.add_argument("--send-after", nargs=2, action="append", default=[], metavar=("TEXT", "KEYS"),
                   help="type KEYS on the serial console once a console line contains TEXT (repeatable;"
                        " each is typed once; a run that never shows TEXT fails)")
    g = p.add_argument_group("expectations (lines: the normalised serial console)")
    g.add_argument("--expect-line", action="append", default=[], metavar="TEXT",
                   help="some console line contains TEXT (repeatable; order not checked)")
    g.add_argument("--expect-no-line", action="append", default=[], metavar="TEXT",
                   help="no console line contains TEXT (repeatable)")
    g.add_argument("--expect-regex", action="append", default=[], metavar="RE",
                   help="RE matches the console (re.search, MULTILINE; repeatable)")
    g.add_argument("--expect-placement", action="store_true",
                   help="the stub's debug line 'image addr == 0x..., reserve_addr == 0x...' shows a 2 MiB-aligned"
                        " base B with image addr = B + 0x8000, reserve_addr = B + 0x3000, the 32 MiB in RAM")
    g.add_argument("--expect-returned", action="store_true",
                   help="the image returned to the firmware: the firmware went on to its boot options with no"
                        " exception dump before and no kernel report")
    g.add_argument("--expect-exception", action="store_true", help="the firmware printed an exception dump")
    g.add_argument("--expect", action="append", default=[],
                   help="a field of the kernel's report, as run_boot.py (implies a report)")
    g.add_argument("--expect-report", action="store_true", help="the kernel reports (no field checked)")
    g.add_argument("--expect-no-report", action="store_true", help="the kernel must not report")
    g.add_argument("--expect-arena-inside", action="store_true",
                   help="the kernel found the loaded image (TALIX-UEFI image=...), it is this image (CRC-32 of"
                        " its code, SizeOfImage), and the decompressor's arena ends within SizeOfImage and within"
                        " the firmware's region (implies a report)")
    g.add_argument("--expect-match", action="append", default=[], metavar="KEY=RE",
                   help="the kernel's TALIX-UEFI field KEY (or uefi.KEY) matches RE in full (re.fullmatch;"
                        " repeatable; implies a report)")
    g.add_argument("--expect-differs", nargs=2, action="append", default=[], metavar=("KEY", "FILE"),
                   help="the TALIX-UEFI field KEY differs from the one in the line an earlier run recorded in"
                        " FILE with --record-fields (repeatable; implies a report)")
    g.add_argument("--record-fields", metavar="FILE",
                   help="after a passing run, write the kernel's TALIX-UEFI line to FILE (for a later run's"
                        " --expect-differs; implies a report)")
    g.add_argument("--expect-exit", type=num,
                   help="QEMU's own exit status (after a report the default is 0: kernel intact)")
    g = p.add_argument_group("output")
    g.add_argument("--show", action="append", default=[], metavar="PREFIX",
                   help="print the console lines that start with PREFIX (repeatable)")
    g.add_argument("--quiet", action="store_true", help="do not print the QEMU command line")
    args = p.parse_args(argv)
    if args.initrd and args.initrd_dts:
        p.error("--initrd and --initrd-dts exclude each other")
    if args.image and (args.kernel or args.zero_fill_size is not None):
        p.error("--image excludes --kernel and --zero-fill-size")
    if args.expect_returned and (args.expect_exception or wants_report(args)):
        p.error("--expect-returned excludes --expect-exception and the report expectations")
    for item in args.expect_match:
        key, eq, pattern = item.partition("=")
        if not key or not eq:
            p.error(f"--expect-match {item!r}: expected KEY=RE")
        try:
            re.compile(pattern)
        except re.error as e:
            p.error(f"--expect-match {item!r}: {e}")
    return args


def main() -> int:
    return run_boot.exit_status(run, parse_args())


if __name__ == "__main__":
    sys.exit(main())
