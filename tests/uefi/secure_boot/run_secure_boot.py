#!/usr/bin/env python3
"""Prepares a secure-boot run under EDK II: a throwaway signing key, the boot
image signed with it, and a variable store that enforces secure boot with the
key's certificate enrolled.

    run_secure_boot.py --arm-dir build/arm --work-dir DIR

Writes into DIR (emptied first):

  cert.pem, cert.der  a self-signed X.509 certificate made with openssl for
                      this run; its private key is deleted once the image is
                      signed and is never stored anywhere else;
  image.bin           the boot image around the test kernel, as run_uefi.py
                      builds it (with image.bin.elf);
  signed.bin          the same image signed with sbsign (sbsigntool);
  secure-vars.fd      the firmware's variable store: a fresh copy of the
                      pristine one, booted once without an image so that the
                      firmware formats it (QEMU is stopped as soon as the
                      firmware turns to its boot options), then the
                      certificate appended as "PK", "KEK" and "db".

With a platform key enrolled the firmware leaves setup mode and reports
"SecureBoot" = 1 on the next boot; it then starts only images signed by a
key in "db". The scenarios start image.bin and signed.bin with
run_uefi.py --vars-file DIR/secure-vars.fd.
"""
import argparse
import shutil
import struct
import subprocess
import sys
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import run_uefi  # noqa: E402
from run_uefi import Failure, run_boot  # noqa: E402

GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
IMAGE_SECURITY_DATABASE = uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f")
CERT_X509 = uuid.UUID("a5c059a1-94e4-4aa7-87b5-ab155c2bf072")
AUTHENTICATED_STORE = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
# Any owner will do; the firmware does not check it.
SIGNATURE_OWNER = uuid.UUID("5a1ab0c7-7a11-4b00-8e5e-cbe1ac0ffee0")

VARIABLE_START = 0x55AA
VARIABLE_ADDED = 0x3F
# Non-volatile, boot service, runtime, time-based authenticated write.
KEY_ATTRIBUTES = 0x27
# EFI_TIME: 2024-01-01 00:00:00.
KEY_TIMESTAMP = struct.pack("<HBBBBBBIhBB", 2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)
# StartId, State, reserved, Attributes, MonotonicCount, TimeStamp,
# PubKeyIndex, NameSize, DataSize, VendorGuid.
VARIABLE_HEADER = struct.Struct("<HBBIQ16sIII16s")
STORE_HEADER = struct.Struct("<16sIBB")   # Signature, Size, Format, State
STORE_FORMATTED, STORE_HEALTHY = 0x5A, 0xFE


def signature_list(cert_der: bytes) -> bytes:
    """One EFI_SIGNATURE_LIST of type X.509 holding the certificate."""
    entry = SIGNATURE_OWNER.bytes_le + cert_der
    return struct.pack("<16sIII", CERT_X509.bytes_le, 28 + len(entry), 0, len(entry)) + entry


def variable_record(name: str, vendor: uuid.UUID, data: bytes) -> bytes:
    encoded = (name + "\0").encode("utf-16-le")
    header = VARIABLE_HEADER.pack(VARIABLE_START, VARIABLE_ADDED, 0, KEY_ATTRIBUTES, 0, KEY_TIMESTAMP,
                                  0, len(encoded), len(data), vendor.bytes_le)
    return header + encoded + data


def align4(offset: int) -> int:
    return (offset + 3) & ~3


def enroll_certificate(store: bytes, cert_der: bytes) -> bytes:
    """The variable store (a whole flash image the firmware has formatted)
    with the certificate appended as "PK", "KEK" and "db" after its last
    variable. The store follows the firmware-volume header (its length is
    the 16-bit word at offset 48) and a 28-byte store header; each record
    starts on a 4-byte boundary, free space is all 0xFF."""
    if store[40:44] != b"_FVH":
        raise Failure("the variable store has no firmware-volume header: it was not formatted")
    start = struct.unpack_from("<H", store, 48)[0]
    signature, size, form, state = STORE_HEADER.unpack_from(store, start)
    if uuid.UUID(bytes_le=signature) != AUTHENTICATED_STORE or form != STORE_FORMATTED or state != STORE_HEALTHY:
        raise Failure(f"no healthy authenticated variable store at {start:#x}")
    end = start + size
    if end > len(store):
        raise Failure(f"the variable store's size {size:#x} runs past the flash image")
    at = align4(start + 28)
    while at + VARIABLE_HEADER.size <= end:
        fields = VARIABLE_HEADER.unpack_from(store, at)
        if fields[0] != VARIABLE_START:
            break
        name_size, data_size = fields[7], fields[8]
        at = align4(at + VARIABLE_HEADER.size + name_size + data_size)
    keys = signature_list(cert_der)
    records = b""
    for name, vendor in (("PK", GLOBAL_VARIABLE), ("KEK", GLOBAL_VARIABLE), ("db", IMAGE_SECURITY_DATABASE)):
        records += variable_record(name, vendor, keys)
        records += b"\xff" * (align4(len(records)) - len(records))
    if at + len(records) > end or store[at:at + len(records)] != b"\xff" * len(records):
        raise Failure(f"no free space for {len(records)} bytes of keys after the last variable ({at:#x})")
    return store[:at] + records + store[at + len(records):]


def run_tool(cmd: list[str]) -> None:
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure(f"{cmd[0]} failed ({r.returncode}):\n{r.stdout}{r.stderr}")


def make_key(work: Path) -> tuple[Path, Path]:
    """A fresh RSA key and a self-signed certificate for it."""
    key, cert = work / "key.pem", work / "cert.pem"
    run_tool(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
              "-subj", "/CN=Talix secure boot test key/", "-keyout", str(key), "-out", str(cert)])
    run_tool(["openssl", "x509", "-in", str(cert), "-outform", "DER", "-out", str(work / "cert.der")])
    return key, cert


def formatted_store(args, work: Path) -> Path:
    """A fresh copy of the pristine variable store after one boot without an
    image: the firmware formats the store and writes its first variables,
    and QEMU is stopped once the firmware turns to its boot options."""
    vars_file = run_uefi.prepare_vars(args, work)
    result = run_uefi.run_qemu(run_uefi.qemu_command(args, None, vars_file, None), args.timeout)
    (work / "format-console.txt").write_text(run_uefi.normalise(result.serial))
    if result.outcome.kind != "returned":
        raise Failure(f"formatting boot: expected the firmware to reach its boot options, but"
                      f" {result.outcome.describe()} (console in {work / 'format-console.txt'})")
    print(f"variable store formatted in {result.seconds:.1f} s ({result.outcome.line})")
    return vars_file


def sign_and_enroll(args, work: Path) -> None:
    """Signs the image into work/signed.bin and leaves the store with the
    key's certificate enrolled in work/secure-vars.fd."""
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    image = run_uefi.prepare_image(args, work)
    key, cert = make_key(work)
    try:
        run_tool(["sbsign", "--key", str(key), "--cert", str(cert), "--output", str(work / "signed.bin"),
                  str(image)])
    finally:
        key.unlink()
    vars_file = formatted_store(args, work)
    (work / "secure-vars.fd").write_bytes(
        enroll_certificate(vars_file.read_bytes(), (work / "cert.der").read_bytes()))
    vars_file.unlink()
    print(f"signed image {work / 'signed.bin'}, keys enrolled in {work / 'secure-vars.fd'}")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--arm-dir", required=True, help="the ARM sub-build directory")
    p.add_argument("--work-dir", required=True, help="output directory (emptied first)")
    p.add_argument("--quiet", action="store_true", help="accepted for the scenario declaration; no effect")
    own = p.parse_args()
    # run_uefi.py's defaults: the firmware, the machine and the image.
    args = run_uefi.parse_args(["--arm-dir", own.arm_dir, "--work-dir", own.work_dir])
    return run_boot.exit_status(sign_and_enroll, args, Path(own.work_dir))


if __name__ == "__main__":
    sys.exit(main())
