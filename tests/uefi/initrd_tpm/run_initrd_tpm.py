#!/usr/bin/env python3
"""Initial RAM disk and TPM scenarios under EDK II: run_uefi.py with a software
TPM and a generated initial RAM disk, and checks of the test kernel's report.

    run_initrd_tpm.py [--swtpm] [--initrd-size N] [--check-initrd FILE|made|image|none]
                      run_uefi.py arguments (--arm-dir, --work-dir, --append, ...)

--swtpm        starts Debian's swtpm (TPM 2.0) on a socket in a directory of
               its own, adds it to the machine as tpm-tis-device, and stops it
               when the run is over.
--initrd-size  makes an initial RAM disk of N pseudo-random bytes (the same on
               every run) and passes it as -initrd.
--check-initrd the kernel's report (TALIX-UEFI line) must show the initrd table
               of these bytes: the generated ones (made), the boot image
               itself (image, the firmware volume's "kernel" file), a FILE, or
               no table at all (none). Its size and CRC-32 must be the bytes',
               its last byte at or below the hard limit: the kernel address
               (from the stub's "image addr" debug line) rounded down to
               4 MiB, plus 512 MiB.

Everything else goes to run_uefi.py unchanged; its outputs stay in --work-dir.
"""
import argparse
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
RUN_UEFI = HERE.parent / "run_uefi.py"


class Failure(Exception):
    pass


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

    def qemu_args(self) -> list[str]:
        return ["--qemu-arg=-chardev", f"--qemu-arg=socket,id=chrtpm,path={self.sock}",
                "--qemu-arg=-tpmdev", "--qemu-arg=emulator,id=tpm0,chardev=chrtpm",
                "--device", "tpm-tis-device,tpmdev=tpm0"]

    def stop(self) -> None:
        # QEMU's shutdown usually ends swtpm; otherwise it is stopped here.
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


def report_fields(work: Path) -> dict[str, str]:
    text = (work / "semihosting.txt").read_text(errors="replace")
    for line in text.splitlines():
        if line.startswith("TALIX-UEFI"):
            return dict(token.split("=", 1) for token in line.split()[1:] if "=" in token)
    raise Failure("no TALIX-UEFI line in the kernel's report")


def hard_limit(work: Path) -> int:
    for line in (work / "console.txt").read_text(errors="replace").splitlines():
        if "image addr == 0x" in line:
            image_addr = int(line.split("image addr == ")[1].split(",")[0], 16)
            return min((image_addr & ~0x3FFFFF) + 0x20000000, 0xFFFFFFFF)
    raise Failure("no 'image addr' line: give the image the option efi=debug")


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


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--swtpm", action="store_true")
    p.add_argument("--initrd-size", type=int)
    p.add_argument("--check-initrd")
    p.add_argument("--work-dir", required=True)
    args, rest = p.parse_known_args()

    work = Path(args.work_dir)
    aux = Path(str(work) + "-aux")
    shutil.rmtree(aux, ignore_errors=True)
    aux.mkdir(parents=True)
    forward = [sys.executable, str(RUN_UEFI), "--work-dir", str(work)] + rest
    made = None
    if args.initrd_size is not None:
        made = made_initrd(aux / "initrd.bin", args.initrd_size)
        forward += ["--initrd", str(made)]

    tpm = SoftwareTpm(aux / "swtpm.log") if args.swtpm else None
    try:
        if tpm:
            tpm.start()
            forward += tpm.qemu_args()
        status = subprocess.run(forward).returncode
        if status != 0:
            return status
        if args.check_initrd:
            expected = {"none": None, "made": made, "image": work / "image.bin"}.get(
                args.check_initrd, Path(args.check_initrd))
            if args.check_initrd == "made" and made is None:
                raise Failure("--check-initrd made needs --initrd-size")
            check_initrd(work, expected)
            print("initrd table checked")
    except Failure as e:
        sys.stdout.flush()
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        if tpm:
            tpm.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
