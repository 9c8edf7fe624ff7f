#!/usr/bin/env python3
"""Checks of the harness's own logic that a wrong harness would get wrong
silently: the payload damage (judged by liblzma through Python's lzma) and the
section-table verdicts."""
import lzma
import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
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


if __name__ == "__main__":
    unittest.main()
