#!/usr/bin/env python3
"""Checks of the harness's own logic that a wrong harness would get wrong
silently: the payload damage (judged by liblzma through Python's lzma), the
section-table verdicts, the tree-clean verdicts, the HSCTLR flags, the
judging of the UEFI handover lines and what an exit status is said to mean."""
import contextlib
import io
import lzma
import os
import struct
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_uefi  # noqa: E402
import run_boot  # noqa: E402

OFFSET = 0x40  # where the stream starts in the fake image


def fake_image(check: int) -> tuple[bytes, int, int]:
    body = bytes(range(256)) * 64
    stream = lzma.compress(body, format=lzma.FORMAT_XZ, check=check)
    image = b"\0" * OFFSET + stream + struct.pack("<I", len(body)) + b"\0" * 16
    return image, OFFSET, OFFSET + len(stream) + 4


def stream_of(image: bytes, start: int, end: int) -> bytes:
    return image[start:end - 4]


class PayloadDamage(unittest.TestCase):
    def test_undamaged_stream_decodes(self):
        image, start, end = fake_image(lzma.CHECK_CRC32)
        self.assertEqual(len(lzma.decompress(stream_of(image, start, end))), 256 * 64)

    def test_each_damage_is_refused_by_liblzma(self):
        for how in ("magic", "data", "crc64"):
            with self.subTest(how=how):
                image, start, end = fake_image(lzma.CHECK_CRC32)
                bad = run_boot.damage_payload(image, start, end, how)
                changed = [i for i, (a, b) in enumerate(zip(bad, image)) if a != b]
                self.assertEqual(len(bad), len(image))
                if how == "crc64":  # stream flags and their CRC32, in header and footer
                    footer = end - 4 - 12
                    allowed = set(range(start + 6, start + 12)) | set(range(footer, footer + 10))
                    self.assertTrue(set(changed) <= allowed, changed)
                else:
                    self.assertEqual(len(changed), 1)
                    self.assertTrue(start <= changed[0] < end - 16)
                with self.assertRaises(lzma.LZMAError):
                    lzma.decompress(stream_of(bad, start, end))

    def test_crc64_header_is_what_xz_writes_for_crc64(self):
        image, start, end = fake_image(lzma.CHECK_CRC32)
        bad = stream_of(run_boot.damage_payload(image, start, end, "crc64"), start, end)
        real = lzma.compress(b"x", format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64)
        self.assertEqual(bad[:12], real[:12])       # magic, flags, CRC32 of the flags
        self.assertEqual(bad[-2:], b"YZ")
        self.assertEqual(bad[-4:-2], real[-4:-2])   # footer flags
        self.assertEqual(struct.unpack("<I", bad[-12:-8])[0], zlib.crc32(bad[-8:-2]))

    def test_bounds_that_do_not_frame_a_stream_are_refused(self):
        image, start, end = fake_image(lzma.CHECK_CRC32)
        with self.assertRaises(run_boot.Failure):
            run_boot.damage_payload(image, start + 1, end, "magic")
        with self.assertRaises(run_boot.Failure):
            run_boot.damage_payload(image, start, end + 4, "magic")


def report(window: int, c0e: int, c1e: int = 0, c12: int | None = None, devs=()) -> dict:
    odd = 0
    c12 = 4096 - c0e - c1e if c12 is None else c12
    return {"pt": f"{(window + 0x4000):08x}", "ptw": f"{window:08x}", "pt_c0e": f"{c0e:04x}",
            "pt_c1e": f"{c1e:04x}", "pt_c12": f"{c12:04x}", "pt_odd": f"{odd:04x}",
            "pt_ndev": f"{len(devs):04x}",
            "pt_dev": ",".join(f"{i:04x}:{(i << 20) | 0xC0E:08x}" for i in devs) or "-"}


class SectionTableVerdicts(unittest.TestCase):
    CASES = [
        # name, report, family, code address, passes
        ("window only", report(0x48000000, 256), "v7", None, True),
        ("code sections outside the window", report(0x48000000, 258, devs=(0x100, 0x101)), "v7", 0x10000000, True),
        ("code sections elsewhere than the code", report(0x48000000, 258, devs=(0x100, 0x101)), "v7", 0x20000000, False),
        ("two deviations that are not neighbours", report(0x48000000, 258, devs=(0x100, 0x200)), "v7", None, False),
        ("three deviations", report(0x48000000, 259, devs=(0x100, 0x101, 0x102)), "v7", None, False),
        ("window cut short", report(0x48000000, 255), "v7", None, False),
        ("other family's value", report(0x48000000, 0, c1e=256), "v7", None, False),
        ("ARMv4 family", report(0x00000000, 0, c1e=256), "v4", None, True),
        ("window past 4 GiB: only the code", report(0xF8000000, 2, devs=(0xFF0, 0xFF1)), "v7", 0xFF000000, True),
        ("window past 4 GiB taken as wrapping", report(0xF8000000, 256), "v7", None, False),
        ("no table summary", {"pt": "-"}, "v7", None, False),
    ]

    def test_verdicts(self):
        for name, rep, family, code, passes in self.CASES:
            with self.subTest(name):
                errors = run_boot.check_section_table(rep, family, code)
                self.assertEqual(not errors, passes, errors)


class TreeCleanVerdicts(unittest.TestCase):
    TREE, SIZE = 0x40200020, 0x2ED  # 13 lines of 64 bytes, neither end on a line boundary
    ALL = list(range(0x40200000, 0x40200340, 0x40))
    CASES = [
        # name, cleaned lines, tree, size, passes
        ("every line once", ALL, TREE, SIZE, True),
        ("first partial line missing", ALL[1:], TREE, SIZE, False),
        ("last partial line missing", ALL[:-1], TREE, SIZE, False),
        ("a line in the middle missing", ALL[:5] + ALL[6:], TREE, SIZE, False),
        ("a line twice", ALL[:5] + ALL[4:], TREE, SIZE, False),
        ("one line past the end", ALL + [0x40200340], TREE, SIZE, False),
        ("nothing cleaned", [], TREE, SIZE, False),
        ("end on a line boundary takes no further line", [0x1000, 0x1040], 0x1000, 0x80, True),
        ("end on a line boundary", [0x1000, 0x1040, 0x1080], 0x1000, 0x80, False),
    ]

    def test_verdicts(self):
        for name, cleaned, tree, size, passes in self.CASES:
            with self.subTest(name):
                errors = run_boot.tree_clean_errors(cleaned, tree, size, 0x40)
                self.assertEqual(not errors, passes, errors)


class HsctlrFlags(unittest.TestCase):
    CASES = [
        # hsctlr, expectation, passes
        ("00001000", "hsctlr_mmu_off", True),
        ("00001001", "hsctlr_mmu_off", False),
        ("00001004", "hsctlr_mmu_off", False),
        ("00001000", "hsctlr_te_off", True),
        ("40001000", "hsctlr_te_off", False),
        ("00001000", "hsctlr_icache_on", True),
        ("00000000", "hsctlr_icache_on", False),
        ("40001005", "hsctlr_mmu_on", True),
        ("40001001", "hsctlr_mmu_on", False),
        ("40001005", "hsctlr_te_on", True),
        ("00001020", "hsctlr_cp15ben_on", True),
        ("00001000", "hsctlr_cp15ben_on", False),
        ("40001005", "hsctlr_cp15ben_off", True),
        ("-", "hsctlr_mmu_off", False),
    ]

    def test_flags(self):
        for hsctlr, expectation, passes in self.CASES:
            with self.subTest(f"{expectation} with hsctlr={hsctlr}"):
                rep = {"cpsr": "000001da", "sctlr": "00c50078", "hsctlr": hsctlr, "sum": "ok"}
                errors = run_boot.check_report(rep, [expectation], None)
                self.assertEqual(not errors, passes, errors)


KERNEL_LINE = ("TALIX-KERNEL r0=00000000 r1=ffffffff r2=40200000 cpsr=000001d3 sctlr=00c50078 hsctlr=- "
               "entry=48008000 midr=414fc0f0 size=00040000 sum=ok cntvct=- pt=-")
BOOTARGS = "console=ttyAMA0 root=/dev/vda2\tx"
UEFI_LINE = (f"TALIX-UEFI fdt=ok rsv=0 bootargs={len(BOOTARGS):x}:{zlib.crc32(BOOTARGS.encode()):08x} "
             "systab=41000000 sig=ok mmap=41000618:150:30:1 tables=7 initrd=41001000:4:" +
             f"{zlib.crc32(b'abcd'):08x} fb=400x300")


class HandoverVerdicts(unittest.TestCase):
    """--expect over both lines: the old keys on TALIX-KERNEL, the handover's
    fields by name or as uefi.NAME, the command line against its text."""

    def verdict(self, output: str, expect: str, fake=None) -> list[str]:
        handover = run_boot.parse_handover(output)
        handover.fake = fake or {}
        return run_boot.check_report(run_boot.parse_report(output), [expect], None, handover)

    def test_expectations(self):
        with tempfile.NamedTemporaryFile(suffix=".initrd", delete=False) as f:
            f.write(b"abcd")
        initrd = f.name
        self.addCleanup(os.remove, initrd)
        both = "\n".join([KERNEL_LINE, UEFI_LINE, "TALIX-BOOTARGS " + run_boot.shown_bootargs(BOOTARGS)])
        cases = [
            # output, expectation, passes
            (both, "r2=0x40200000", True),
            (both, "entry=48008000", True),
            (both, "sig=ok", True),
            (both, "uefi.sig=ok", True),
            (both, "uefi.sig=bad", False),
            (both, "tables=0x7", True),
            (both, "mmap=41000618:0x150:30:1", True),
            (both, "mmap=41000618:150:30:2", False),
            (both, "mmap=41000618:150:30", False),
            (both, "fb=400x300", True),
            (both, "uefi", True),
            (both, "no_uefi", False),
            (KERNEL_LINE, "no_uefi", True),
            (KERNEL_LINE, "uefi", False),
            (KERNEL_LINE, "uefi.sig=ok", False),
            (KERNEL_LINE, "sig=ok", False),
            (both, "uefi.nosuchfield=1", False),
            (both, "bootargs_text=" + BOOTARGS, True),
            (both, "bootargs_text=" + BOOTARGS + "y", False),
            (both, "initrd_file=" + initrd, True),
            (both.replace("fb=400x300", "fb=bad"), "fb=400x300", False),
        ]
        for output, expect, passes in cases:
            with self.subTest(expect=expect, uefi="TALIX-UEFI" in output):
                errors = self.verdict(output, expect)
                self.assertEqual(not errors, passes, errors)

    def test_fake_handover_fields_all_checked(self):
        both = KERNEL_LINE + "\n" + UEFI_LINE
        self.assertEqual(self.verdict(both, "uefi=fake", {"sig": "ok", "tables": "7"}), [])
        errors = self.verdict(both, "uefi=fake", {"sig": "ok", "tables": "6", "seed": "20"})
        self.assertEqual(len(errors), 2, errors)
        self.assertTrue(self.verdict(both, "uefi=fake"), "uefi=fake without a fake handover must fail")

    def test_fake_handover_matches_its_layout(self):
        """The fields fake_uefi.py promises follow from the bytes it writes."""
        for variant in fake_uefi.VARIANTS:
            with self.subTest(variant=variant):
                blob, expect = fake_uefi.build(0x41000000, variant)
                count, array = struct.unpack_from("<II", blob, 0x40)
                self.assertEqual(f"{count:x}", expect["tables"])
                self.assertEqual(expect["mmap"].split(":")[0], f"{0x41000000 + 0x618:08x}")
                header = bytearray(blob[:0x48])
                header[16:20] = bytes(4)
                self.assertEqual(struct.unpack_from("<I", blob, 16)[0], zlib.crc32(bytes(header)))


def kernel_report(**changes) -> dict:
    """A well-formed report of a kernel entered in SVC mode with MMU and
    caches off, its table summary that of report(); changes replace fields
    (None removes one)."""
    rep = {"r0": "00000000", "r1": "ffffffff", "r2": "44000000", "cpsr": "600001d3", "sctlr": "00c50078",
           "hsctlr": "-", "entry": "40008000", "midr": "412fc0f1", "size": "00040000", "sum": "ok",
           "cntvct": "-", **report(0x40000000, 256)}
    for key, value in changes.items():
        if value is None:
            rep.pop(key, None)
        else:
            rep[key] = value
    return rep


class MalformedReports(unittest.TestCase):
    EXPECT = ["r0=0", "mode=svc", "irq_masked", "mmu_off", "intact", "pt=v7", "entry=0x40008000"]
    CASES = [
        # name, report, expectations
        ("no cpsr", kernel_report(cpsr=None), EXPECT),
        ("no sctlr", kernel_report(sctlr=None), ["r0=0"]),
        ("cpsr not a number", kernel_report(cpsr="zz"), ["mode=svc"]),
        ("line cut after r0", {"r0": "00000000"}, ["r0=0"]),
        ("empty report", {}, ["intact"]),
        ("table summary cut short", kernel_report(pt_odd=None, pt_ndev=None, pt_dev=None), ["pt=v7"]),
        ("table count not a number", kernel_report(pt_c0e="1x0"), ["pt=v7"]),
        ("deviation without its value", kernel_report(pt_ndev="0001", pt_dev="0100"), ["pt=v7"]),
        ("hsctlr not a number", kernel_report(hsctlr="q"), ["hsctlr_mmu_off"]),
    ]

    def test_well_formed_report_passes(self):
        self.assertEqual(run_boot.check_report(kernel_report(), self.EXPECT, None), [])

    def test_malformed_report_is_a_failed_expectation(self):
        for name, rep, expects in self.CASES:
            with self.subTest(name):
                errors = run_boot.check_report(rep, expects, None)
                self.assertTrue(errors)
                self.assertIn("kernel report", " ".join(errors))


class KernelEndPlacement(unittest.TestCase):
    """--kernel-end-at: the load address at which the kernel's end meets a
    symbol of the image."""
    SYMS = {"runtime_fixup": (0x11C8, 0x68)}

    def test_load_address_puts_symbol_at_kernel_end(self):
        cases = [("runtime_fixup", 0x40000, 0x48008000 + 0x40000 - 0x11C8),
                 ("runtime_fixup+4", 0x400FC, 0x480480FC - 0x11CC),
                 ("runtime_fixup-0x10", 0x40000, 0x48048000 - 0x11B8)]
        for where, size, want in cases:
            with self.subTest(where=where):
                addr = run_boot.image_addr_for_kernel_end(self.SYMS, where, 0x48008000, size)
                self.assertEqual(addr, want)
                _, offset = run_boot.parse_symbol_offset(where)
                self.assertEqual(addr + self.SYMS["runtime_fixup"][0] + offset, 0x48008000 + size)

    def test_refused_forms(self):
        for where in ("runtime_fixup+2", "no_such_symbol", "runtime_fixup+", "1+4", "runtime_fixup*4"):
            with self.subTest(where=where):
                with self.assertRaises(run_boot.Failure):
                    run_boot.image_addr_for_kernel_end(self.SYMS, where, 0x48008000, 0x40000)


# What QEMU prints when it refuses to run, and when `timeout` stops it.
CPU_REFUSED = "qemu-system-arm: mach-virt: CPU type cortex-a9-arm-cpu not supported"
STOPPED = "qemu-system-arm: terminating on signal 15 from pid 4242 (timeout)"


class ExitMeanings(unittest.TestCase):
    """Exit status 1 is the test kernel's damaged header, and also QEMU
    refusing to run; QEMU's output tells them apart."""
    CASES = [
        # name, status, QEMU's output (None: not known), what it must say
        ("QEMU refused: its message", 1, CPU_REFUSED + "\n", "1 (QEMU refused to run: " + CPU_REFUSED + ")"),
        ("several lines of QEMU's", 1, "qemu-system-arm: warning: x\nqemu-system-arm: -bogus: invalid option\n",
         "1 (QEMU refused to run: qemu-system-arm: warning: x; qemu-system-arm: -bogus: invalid option)"),
        ("kernel header damaged", 1, "TALIX-KERNEL bad-header\n", "1 (kernel header damaged (or QEMU error))"),
        ("status 1 without a message", 1, "", "1 (kernel header damaged (or QEMU error))"),
        ("output not known", 1, None, "1 (kernel header damaged (or QEMU error))"),
        ("stopped by timeout", 124, STOPPED + "\n", "124 (timeout)"),
        ("stopped, status 1", 1, STOPPED + "\n", "1 (kernel header damaged (or QEMU error))"),
        ("intact kernel", 0, "TALIX-KERNEL r0=00000000 sum=ok\n", "0 (kernel intact)"),
    ]

    def test_table(self):
        for name, status, output, want in self.CASES:
            with self.subTest(name):
                self.assertEqual(run_boot.describe_exit(status, output), want)


class QemuRefusals(unittest.TestCase):
    """A run that QEMU refuses fails with QEMU's own message as its verdict.
    Real QEMU, started by the runner on a kernel it never gets to load. The
    UEFI bench's check is this one with its own runner, arguments and cases."""
    runner = run_boot
    CASES = [
        # name, runner arguments, QEMU's message
        ("processor the machine does not take", ["--cpu", "cortex-a9"], CPU_REFUSED),
        ("unknown option", ["--qemu-arg=-no-such-option"], "qemu-system-arm: -no-such-option: invalid option"),
    ]

    def arguments(self, d: str, never_loaded: Path, argv: list[str]):
        """The runner's arguments for a run in d on the file never_loaded."""
        return run_boot.parse_args(["--arm-dir", d, "--work-dir", f"{d}/work", "--machine", "virt",
                                    "--bare", "--kernel", str(never_loaded), "--timeout", "20", *argv])

    def test_verdict_is_qemus_message(self):
        with tempfile.TemporaryDirectory() as d:
            never_loaded = Path(d) / "never-loaded.bin"
            never_loaded.write_bytes(bytes(64))
            for name, argv, message in self.CASES:
                with self.subTest(name):
                    args = self.arguments(d, never_loaded, argv)
                    with self.assertRaises(run_boot.Failure) as caught, \
                            contextlib.redirect_stdout(io.StringIO()):
                        self.runner.run(args)
                    verdict = str(caught.exception).splitlines()[0]
                    self.assertIn(message, verdict)
                    self.assertNotIn("kernel header", verdict)


if __name__ == "__main__":
    unittest.main()
