#!/usr/bin/env python3
"""Initial RAM disk and TPM scenarios under EDK II: run_uefi.py with a software
TPM and a generated initial RAM disk, and checks of the test kernel's report.

    run_initrd_tpm.py [--swtpm] [--expect-pcr9 options|options,initrd] [--initrd-size N]
                      [--check-initrd FILE|made|image|none] [--check-tpm-log]
                      run_uefi.py arguments (--arm-dir, --work-dir, --append, ...)

--swtpm        starts Debian's swtpm (TPM 2.0) on a socket in a directory of
               its own, adds it to the machine as tpm-tis-device, and stops it
               when the run is over.
--expect-pcr9  (with --swtpm) PCR 9's SHA-256 bank, read back from the TPM
               after the run, must be the load options' measurement (the raw
               UTF-16 bytes EDK II passes: the -append text, " initrd=initrd"
               with -initrd, and a NUL) followed by the initial RAM disk's,
               when there is one: "options" or "options,initrd".
--initrd-size  makes an initial RAM disk of N pseudo-random bytes (the same on
               every run) and passes it as -initrd.
--check-initrd the kernel's report (TALIX-UEFI line) must show the initrd table
               of these bytes: the generated ones (made), the boot image
               itself (image, the firmware volume's "kernel" file), a FILE, or
               no table at all (none). Its size and CRC-32 must be the bytes',
               its last byte at or below the hard limit: the kernel address
               (from the stub's "image addr" debug line) rounded down to
               4 MiB, plus 512 MiB.
--check-tpm-log the kernel's view of the TPM event log (tests/boot/README.md:
               tpmlog, tpmfinal, pcr9ev, pcr9opts, pcr9initrd). Without
               --swtpm there must be neither a log nor a final-events table.
               With --swtpm (and --expect-pcr9, which names what was
               measured): a crypto-agile log that parses, a final-events table
               that does too, exactly those PCR 9 extends, the load options'
               and the initial RAM disk's SHA-256 digests as the host computes
               them (no initrd digest without "initrd" in --expect-pcr9), and
               the reported digests extended in that order give PCR 9 as read
               back from the TPM.

Everything else goes to run_uefi.py unchanged; its outputs stay in --work-dir.
"""
import argparse
import hashlib
import os
import random
import shutil
import socket
import subprocess
import struct
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
RUN_UEFI = HERE.parent / "run_uefi.py"
sys.path.insert(0, str(RUN_UEFI.parent))
import run_uefi  # noqa: E402
from run_uefi import Failure, run_boot  # noqa: E402


def made_initrd(path: Path, size: int) -> Path:
    rng = random.Random(0x1D)
    path.write_bytes(bytes(rng.getrandbits(8) for _ in range(size)))
    return path


class SoftwareTpm:
    """swtpm in a directory of its own; the socket path stays short wherever
    the work directory lies."""

    def __init__(self, log_copy: Path):
        self.dir = Path(tempfile.mkdtemp(prefix="talix-tpm-"))
        self.sock = self.dir / "ctrl.sock"
        self.log_copy = log_copy
        self.proc = None
        self.control = None

    def start(self) -> None:
        swtpm = shutil.which("swtpm")
        if not swtpm:
            raise Failure("swtpm missing (Debian packages swtpm, swtpm-tools; tools/install-deps)")
        self.proc = subprocess.Popen(
            [swtpm, "socket", "--tpm2", "--tpmstate", f"dir={self.dir}",
             "--ctrl", f"type=unixio,path={self.sock}", "--log", f"file={self.dir / 'swtpm.log'}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure(f"swtpm ended at once with status {self.proc.returncode}")
            if self.sock.exists():
                probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    probe.connect(str(self.sock))
                    return
                except OSError:
                    pass
                finally:
                    probe.close()
            time.sleep(0.05)
        raise Failure("swtpm did not open its socket within 10 s")

    def relay(self) -> "ControlRelay":
        self.control = ControlRelay(self.sock, self.dir)
        return self.control

    def qemu_args(self) -> list[str]:
        return ["--qemu-arg=-chardev", f"--qemu-arg=socket,id=chrtpm,path={self.control.path}",
                "--qemu-arg=-tpmdev", "--qemu-arg=emulator,id=tpm0,chardev=chrtpm",
                "--device", "tpm-tis-device,tpmdev=tpm0"]

    def stop(self) -> None:
        if self.control:
            self.control.close()
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        log = self.dir / "swtpm.log"
        if log.exists():
            shutil.copyfile(log, self.log_copy)
        shutil.rmtree(self.dir, ignore_errors=True)


# Control commands of swtpm's socket interface (big-endian words).
CMD_SHUTDOWN = 3
CMD_SET_DATAFD = 16


class ControlRelay:
    """Stands between QEMU and swtpm's control socket and keeps the TPM alive
    after QEMU: QEMU's CMD_SHUTDOWN at its exit would end swtpm, so it is
    answered here and not passed on. Afterwards the TPM can still be asked."""

    def __init__(self, upstream: Path, directory: Path):
        self.path = directory / "relay.sock"
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(self.path))
        self.listener.listen(1)
        self.upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.upstream.connect(str(upstream))
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self) -> None:
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            while True:
                try:
                    data, fds, _, _ = socket.recv_fds(conn, 4096, 4)
                except OSError:
                    return
                if not data:
                    return
                if len(data) >= 4 and struct.unpack(">I", data[:4])[0] == CMD_SHUTDOWN:
                    conn.sendall(struct.pack(">I", 0))
                    continue
                if fds:
                    socket.send_fds(self.upstream, [data], fds)
                    for fd in fds:
                        os.close(fd)
                else:
                    self.upstream.sendall(data)
                conn.sendall(self.upstream.recv(4096))

    def pcr_sha256(self, index: int) -> bytes:
        """Reads a PCR of the SHA-256 bank over a data channel of our own."""
        ours, theirs = socket.socketpair()
        with ours:
            socket.send_fds(self.upstream, [struct.pack(">I", CMD_SET_DATAFD)], [theirs.fileno()])
            theirs.close()
            result = self.upstream.recv(4096)
            if len(result) < 4 or struct.unpack(">I", result[:4])[0] != 0:
                raise Failure(f"swtpm refused a data channel: {result.hex()}")
            select = bytearray(3)
            select[index // 8] |= 1 << (index % 8)
            body = struct.pack(">IHB", 1, 0x000B, 3) + bytes(select)
            command = struct.pack(">HII", 0x8001, 10 + len(body), 0x0000017E) + body
            ours.sendall(command)
            response = ours.recv(4096)
        tag, size, code = struct.unpack(">HII", response[:10])
        if code != 0:
            raise Failure(f"TPM2_PCR_Read answered {code:#x}")
        # pcrUpdateCounter, the selection echoed (count, hash, size, bitmap),
        # then the digest list: count, size, bytes.
        at = 10 + 4
        count = struct.unpack(">I", response[at:at + 4])[0]
        at += 4
        for _ in range(count):
            at += 3 + response[at + 2]
        digests = struct.unpack(">I", response[at:at + 4])[0]
        if digests != 1:
            raise Failure(f"TPM2_PCR_Read gave {digests} digests")
        length = struct.unpack(">H", response[at + 4:at + 6])[0]
        return response[at + 6:at + 6 + length]

    def close(self) -> None:
        self.listener.close()
        self.upstream.close()


def replayed(digests) -> bytes:
    """PCR 9's SHA-256 bank after extends with these digests from zero."""
    pcr = bytes(32)
    for digest in digests:
        pcr = hashlib.sha256(pcr + digest).digest()
    return pcr


def report_fields(work: Path) -> dict[str, str]:
    fields = run_boot.parse_handover((work / "semihosting.txt").read_text(errors="replace")).fields
    if fields is None:
        raise Failure("no TALIX-UEFI line in the kernel's report")
    return fields


def hard_limit(work: Path) -> int:
    m = run_uefi.PLACEMENT_RE.search((work / "console.txt").read_text(errors="replace"))
    if not m:
        raise Failure("no 'image addr' line: give the image the option efi=debug")
    return min((int(m.group(1), 16) & ~0x3FFFFF) + 0x20000000, 0xFFFFFFFF)


def check_initrd(work: Path, expected: Path | None) -> None:
    fields = report_fields(work)
    value = fields.get("initrd")
    if value is None:
        raise Failure("the report has no initrd field")
    if expected is None:
        if value != "-":
            raise Failure(f"initrd={value}: expected no initrd table")
        return
    parts = value.split(":")
    if len(parts) != 3 or "bad" in parts:
        raise Failure(f"initrd={value}: expected address:size:crc")
    address, size, crc = (int(p, 16) for p in parts)
    data = expected.read_bytes()
    errors = []
    if size != len(data):
        errors.append(f"size {size:#x}, the file has {len(data):#x} bytes")
    if crc != zlib.crc32(data):
        errors.append(f"CRC-32 {crc:#010x}, the file's is {zlib.crc32(data):#010x}")
    limit = hard_limit(work)
    if size and address + size - 1 > limit:
        errors.append(f"last byte {address + size - 1:#x} above the hard limit {limit:#x}")
    if errors:
        raise Failure(f"initrd={value}: " + "; ".join(errors))


def check_tpm_log(work: Path, measured: list[tuple[str, bytes]] | None, pcr9: bytes | None) -> None:
    """measured: None without a TPM, else (field, measured bytes) in the
    order of the measurements; pcr9: PCR 9 as read back."""
    fields = report_fields(work)
    names = ("tpmlog", "tpmfinal", "pcr9ev", "pcr9opts", "pcr9initrd")
    missing = [n for n in names if n not in fields]
    if missing:
        raise Failure(f"the report has no {', '.join(missing)} field")
    shown = " ".join(f"{n}={fields[n]}" for n in names)
    if measured is None:
        if any(fields[n] != "-" for n in names):
            raise Failure(f"{shown}: expected no TPM event log and no final-events table")
        return
    errors = []
    log = fields["tpmlog"].split(":")
    if len(log) != 3 or log[0] != "2" or log[2] == "bad":
        errors.append("expected a crypto-agile log (version 2) that parses")
    final = fields["tpmfinal"].split(":")
    if len(final) != 2 or "bad" in final or "-" in final:
        errors.append("expected a final-events table whose entries after the copy parse")
    if fields["pcr9ev"] != f"{len(measured):x}":
        errors.append(f"expected {len(measured)} PCR 9 extends in the log")
    for name in ("pcr9opts", "pcr9initrd"):
        data = dict(measured).get(name)
        want = hashlib.sha256(data).hexdigest() if data is not None else "-"
        if fields[name] != want:
            errors.append(f"expected {name}={want}")
    pcr = replayed(bytes.fromhex(fields[name]) for name, _ in measured if len(fields[name]) == 64)
    if pcr9 is not None and pcr != pcr9:
        errors.append(f"the reported digests give PCR 9 {pcr.hex()}, the TPM holds {pcr9.hex()}")
    if errors:
        raise Failure(f"{shown}: " + "; ".join(errors))


def boot_and_check(args, work: Path, forward: list[str], made: Path | None,
                   tpm: SoftwareTpm | None) -> int:
    """Boots through run_uefi.py, then checks PCR 9, the TPM log and the
    initrd table as asked; returns run_uefi.py's status when it failed."""
    if tpm:
        tpm.start()
        tpm.relay()
        forward += tpm.qemu_args()
    status = subprocess.run(forward).returncode
    if status != 0:
        return status
    measured, value = None, None
    if args.expect_pcr9:
        text = (args.append or "") + (" initrd=initrd" if made else "")
        measured = [("pcr9opts", (text + "\0").encode("utf-16-le"))]
        if args.expect_pcr9 == "options,initrd":
            measured.append(("pcr9initrd", made.read_bytes()))
        expected = replayed(hashlib.sha256(data).digest() for _, data in measured)
        value = tpm.control.pcr_sha256(9)
        if value != expected:
            raise Failure(f"PCR 9 is {value.hex()}, the measurements give {expected.hex()}")
        print(f"PCR 9 read back: {value.hex()}")
    if args.check_tpm_log:
        check_tpm_log(work, measured, value)
        print("TPM event log checked")
    if args.check_initrd:
        expected = {"none": None, "made": made, "image": work / "image.bin"}.get(
            args.check_initrd, Path(args.check_initrd))
        if args.check_initrd == "made" and made is None:
            raise Failure("--check-initrd made needs --initrd-size")
        check_initrd(work, expected)
        print("initrd table checked")
    return 0


def main() -> int:
    # No abbreviations: "--expect FIELD" is run_uefi.py's, not "--expect-pcr9".
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                allow_abbrev=False)
    p.add_argument("--swtpm", action="store_true")
    p.add_argument("--initrd-size", type=int)
    p.add_argument("--check-initrd")
    p.add_argument("--expect-pcr9", choices=("options", "options,initrd"))
    p.add_argument("--check-tpm-log", action="store_true")
    p.add_argument("--append")
    p.add_argument("--work-dir", required=True)
    args, rest = p.parse_known_args()

    work = Path(args.work_dir)
    aux = Path(str(work) + "-aux")
    shutil.rmtree(aux, ignore_errors=True)
    aux.mkdir(parents=True)
    forward = [sys.executable, str(RUN_UEFI), "--work-dir", str(work)] + rest
    if args.append is not None:
        forward += ["--append", args.append]
    if args.expect_pcr9 and not args.swtpm:
        p.error("--expect-pcr9 needs --swtpm")
    if args.check_tpm_log and args.swtpm and not args.expect_pcr9:
        p.error("--check-tpm-log with --swtpm needs --expect-pcr9")
    made = None
    if args.initrd_size is not None:
        made = made_initrd(aux / "initrd.bin", args.initrd_size)
        forward += ["--initrd", str(made)]

    tpm = SoftwareTpm(aux / "swtpm.log") if args.swtpm else None
    try:
        return run_boot.exit_status(boot_and_check, args, work, forward, made, tpm)
    finally:
        if tpm:
            tpm.stop()


if __name__ == "__main__":
    sys.exit(main())
