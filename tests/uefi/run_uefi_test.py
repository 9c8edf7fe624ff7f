#!/usr/bin/env python3
"""Checks of the UEFI bench's own logic that a wrong bench would get wrong
silently: normalising the firmware's console (also when it arrives in pieces),
deciding how a run ended, and judging the run against the scenario's
expectations. The console texts are the firmware's own, as recorded here."""
import os
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_uefi  # noqa: E402
from run_uefi import Outcome, run_boot  # noqa: E402
import run_boot_test  # noqa: E402  (in tests/boot, which run_uefi puts on the path)
from run_boot_test import CPU_REFUSED  # noqa: E402

BANNER = b"UEFI firmware (version  built at 13:10:49 on Nov  5 2024)\r\n"
CLEAR = b"\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01H\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01H"
BOOT0001 = (b'BdsDxe: failed to load Boot0001 "UEFI Non-Block Boot Device" from '
            b'VenMedia(1428F772-B64A-441E-B8C3-9EBDD7F893C7): Not Found\r\n')
SHELL = (b'BdsDxe: loading Boot0002 "EFI Internal Shell" from Fv(64074AFE-340A-4BE6-94BA-91B5B4D0F71E)/'
         b'FvFile(7C04A583-9E3E-4F1C-AD65-E05268D0B4D1)\r\n'
         b"\x1b[2J\x1b[01;01H\x1b[01;01HUEFI Interactive Shell v2.2\r\nEDK II\r\n"
         b"UEFI v2.70 (EDK II, 0x00010000)\r\n"
         b"\x1b[1m\x1b[33m\x1b[40mMapping table\x1b[0m\x1b[37m\x1b[40m\r\n\r\n"
         b"Data Abort Exception PC at 0x7C6C193E  CPSR 0x600F0133 \r\n"
         b"Data Abort Exception PC at 0x7C6C193E  CPSR 0x600F0133 ")
UNDEFINED = (b"\r\nUndefined OpCode Exception PC at 0x7C75A014  CPSR 0x600F0113 \r\n"
             b"Undefined OpCode Exception PC at 0x7C75A014  CPSR 0x600F0113 ")

# An image that prints a line and returns; one that faults after its line.
RETURNED_LOG = BANNER + CLEAR + b"TALIX-PROBE: started\r\n" + BOOT0001 + SHELL
FAULT_LOG = BANNER + CLEAR + b"TALIX-PROBE: started, now faulting\r\n" + UNDEFINED
BOOT0001_LINE = BOOT0001.decode().strip()

REPORT = ("TALIX-KERNEL r0=00000000 r1=ffffffff r2=44000000 cpsr=400001d3 sctlr=00c50078 hsctlr=-"
          " entry=40008000 midr=414fc0f0 size=00040000 sum=ok cntvct=- pt=- ptw=- pt_c1e=0000"
          " pt_c0e=0000 pt_c12=0000 pt_odd=0000 pt_ndev=0000 pt_dev=-")
# The kernel's view of the stub's handover, which follows the report under
# the firmware.
HANDOVER = run_boot.parse_handover("TALIX-UEFI fdt=ok rsv=0 systab=7fffe010 sig=ok stcrc=ok")


def reported(report=REPORT, status=0, handover=HANDOVER):
    return Outcome("report", report, status, handover)


def args_of(*argv):
    return run_uefi.parse_args(["--arm-dir", "a", "--work-dir", "w", *argv])


def args_quietly(*argv):
    """args_of with the parser's complaint kept off the test's output."""
    with open(os.devnull, "w") as null:
        saved, sys.stderr = sys.stderr, null
        try:
            return args_of(*argv)
        finally:
            sys.stderr = saved


class Normalising(unittest.TestCase):
    CASES = [
        ("CR LF", b"one\r\ntwo\r\n", "one\ntwo\n"),
        ("lone CR", b"50%\r100%\r\n", "50%\n100%\n"),
        ("CR CR LF", b"a\r\r\nb", "a\nb"),
        ("screen clear, cursor and mode escapes", CLEAR + b"EFI stub: x\r\n", "EFI stub: x\n"),
        ("colour escapes inside a line", b"\x1b[1m\x1b[33m\x1b[40mMapping table\x1b[0m\x1b[37m\x1b[40m\r\n",
         "Mapping table\n"),
        ("character set and reset escapes", b"\x1b(Bplain\x1bc\r\n", "plain\n"),
        ("escape sequence cut off at the end", b"line\r\n\x1b[01;0", "line\n"),
        ("lone ESC at the end", b"line\r\n\x1b", "line\n"),
        ("NUL and bell dropped, tab kept", b"a\x00b\x07\tc\r\n", "ab\tc\n"),
        ("trailing blanks", b"Data Abort Exception PC at 0x1  CPSR 0x2 \r\n", "Data Abort Exception PC at 0x1  CPSR 0x2\n"),
        ("invalid UTF-8", b"\xff\r\n", "\ufffd\n"),
    ]

    def test_table(self):
        for name, raw, text in self.CASES:
            with self.subTest(name):
                self.assertEqual(run_uefi.normalise(raw), text)

    def test_pieces_never_show_what_the_whole_does_not(self):
        """Read while QEMU runs, the console arrives cut anywhere: inside an
        escape sequence, between CR and LF. The complete lines of every prefix
        are a prefix of the whole console, and the run is decided exactly when
        the firmware's Boot0001 line is complete."""
        whole = run_uefi.normalise(RETURNED_LOG)
        decided_at = RETURNED_LOG.index(BOOT0001) + len(BOOT0001) - 1  # up to its CR
        for cut in range(len(RETURNED_LOG) + 1):
            part = run_uefi.complete_lines(run_uefi.normalise(RETURNED_LOG[:cut]))
            self.assertTrue(whole.startswith(part), f"cut at {cut}: {part[-40:]!r}")
            event = run_uefi.first_console_event(part)
            if cut < decided_at:
                self.assertIsNone(event, f"decided too early, cut at {cut}")
            else:
                self.assertEqual(event, Outcome("returned", BOOT0001_LINE), f"cut at {cut}")


class Deciding(unittest.TestCase):
    CASES = [
        # name, console, semihosting, status, timed out, expected outcome
        ("image returned; the shell's later fault does not count", RETURNED_LOG, "", None, False,
         Outcome("returned", BOOT0001_LINE)),
        ("image faulted", FAULT_LOG, "", None, False,
         Outcome("exception", "Undefined OpCode Exception PC at 0x7C75A014  CPSR 0x600F0113")),
        ("exception dump before the boot options", BANNER + UNDEFINED + b"\r\n" + BOOT0001, "", None, False,
         Outcome("exception", "Undefined OpCode Exception PC at 0x7C75A014  CPSR 0x600F0113")),
        ("other boot order: the firmware loads another option", BANNER + SHELL, "", None, False,
         Outcome("returned", SHELL.decode().splitlines()[0])),
        ("kernel report wins over the console", FAULT_LOG, "noise\n" + REPORT + "\n", 0, False,
         Outcome("report", REPORT, 0)),
        ("kernel report on the console itself", BANNER + REPORT.encode() + b"\r\n", "", 2, False,
         Outcome("report", REPORT, 2)),
        ("QEMU stopped by timeout", BANNER, "", 124, False, Outcome("timeout")),
        ("the bench's own deadline", BANNER, "", None, True, Outcome("timeout")),
        ("QEMU refused to run: its message", b"", CPU_REFUSED + "\n", 1, False,
         Outcome("exited", CPU_REFUSED, 1)),
        ("QEMU stopped by a signal is no message", BANNER, "qemu-system-arm: terminating on signal 15\n", 0x8F,
         False, Outcome("exited", status=0x8F)),
        ("semihosting exit without report", BANNER, "TALIX-PROBE: x\n", 0x33, False,
         Outcome("exited", status=0x33)),
    ]

    def test_table(self):
        for name, raw, semihosting, status, timed_out, want in self.CASES:
            with self.subTest(name):
                got = run_uefi.decide(run_uefi.normalise(raw), semihosting, status, timed_out)
                self.assertEqual(got, want)


RETURNED = Outcome("returned", BOOT0001_LINE)
EXCEPTION = Outcome("exception", "Data Abort Exception PC at 0x7C6C193E  CPSR 0x600F0133")
REPORTED = reported()
TIMEOUT = Outcome("timeout")


class OutcomeVerdicts(unittest.TestCase):
    CASES = [
        # name, arguments, outcome, passes
        ("returned, as expected", ["--expect-returned"], RETURNED, True),
        ("exception instead of return", ["--expect-returned"], EXCEPTION, False),
        ("report instead of return", ["--expect-returned"], REPORTED, False),
        ("timeout instead of return", ["--expect-returned"], TIMEOUT, False),
        ("no outcome asked: return", [], RETURNED, True),
        ("no outcome asked: intact kernel", [], REPORTED, True),
        ("no outcome asked: damaged kernel", [], reported(REPORT.replace("sum=ok", "sum=bad"), 2), False),
        # Reported with no handover it could read: the stub's handover is broken.
        ("no outcome asked: no TALIX-UEFI line", [], reported(handover=None), False),
        ("fields hold, but no TALIX-UEFI line", ["--expect", "mode=svc"], reported(handover=run_boot.Handover()),
         False),
        ("damaged kernel header: the kernel looked at nothing", ["--expect-exit", "1"],
         reported("TALIX-KERNEL bad-header", 1, handover=run_boot.Handover()), True),
        ("no outcome asked: exception", [], EXCEPTION, False),
        ("no outcome asked: timeout", [], TIMEOUT, False),
        ("no outcome asked: QEMU error", [], Outcome("exited", status=1), False),
        ("report fields hold", ["--expect", "mode=svc", "--expect", "r2=0x44000000"], REPORTED, True),
        ("report field differs", ["--expect", "r1=0"], REPORTED, False),
        ("report flag differs", ["--expect", "irq_enabled"], REPORTED, False),
        ("report expected, image returned", ["--expect-report"], RETURNED, False),
        ("report without QEMU's exit", ["--expect-report"], reported(status=None), False),
        ("damaged kernel expected", ["--expect", "sum=bad", "--expect-exit", "2"],
         reported(REPORT.replace("sum=ok", "sum=bad"), 2), True),
        ("no report expected, none", ["--expect-no-report"], RETURNED, True),
        ("no report expected, one", ["--expect-no-report"], REPORTED, False),
        ("exception expected", ["--expect-exception"], EXCEPTION, True),
        ("exception expected, returned", ["--expect-exception"], RETURNED, False),
        ("exit status expected", ["--expect-exit", "0x33"], Outcome("exited", status=0x33), True),
        ("other exit status", ["--expect-exit", "0x33"], Outcome("exited", status=1), False),
        ("exit status expected, returned", ["--expect-exit", "0x33"], RETURNED, False),
    ]

    def test_table(self):
        for name, argv, outcome, passes in self.CASES:
            with self.subTest(name):
                errors = run_uefi.check_outcome(args_of(*argv), outcome)
                self.assertEqual(not errors, passes, errors)

    def test_qemus_refusal_is_told_with_its_message(self):
        errors = run_uefi.check_outcome(args_of(), Outcome("exited", CPU_REFUSED, 1))
        self.assertEqual(errors, [f"unexpected end: QEMU ended by itself with exit 1 (QEMU refused to run:"
                                  f" {CPU_REFUSED}) and no report"])

    def test_contradicting_expectations_are_refused(self):
        for argv in (["--expect-returned", "--expect-exception"], ["--expect-returned", "--expect", "r0=0"],
                     ["--expect-returned", "--expect-arena-inside"], ["--initrd", "x", "--initrd-dts", "y"]):
            with self.subTest(argv), self.assertRaises(SystemExit):
                args_quietly(*argv)


STUB_CONSOLE = ("UEFI firmware (version  built at 13:10:49 on Nov  5 2024)\n"
                "EFI stub: Booting Talix Kernel...\n"
                "EFI stub: DEBUG: image addr == 0x{image:x}, reserve_addr == 0x{reserve:x}\n"
                "EFI stub: Entering in SVC mode with MMU enabled\n"
                + BOOT0001_LINE + "\n")


class ConsoleVerdicts(unittest.TestCase):
    CASES = [
        # name, arguments, placement (image addr, reserve_addr), passes
        ("line present", ["--expect-line", "Booting Talix Kernel"], (0x7A008000, 0x7A003000), True),
        ("line absent", ["--expect-line", "ERROR:"], (0x7A008000, 0x7A003000), False),
        ("forbidden line absent", ["--expect-no-line", "ERROR:"], (0x7A008000, 0x7A003000), True),
        ("forbidden line present", ["--expect-no-line", "Booting"], (0x7A008000, 0x7A003000), False),
        ("regex anchored at a line start", ["--expect-regex", "^EFI stub: Entering in SVC mode"],
         (0x7A008000, 0x7A003000), True),
        ("regex not matching", ["--expect-regex", "^Entering"], (0x7A008000, 0x7A003000), False),
        ("placement: 2 MiB base", ["--expect-placement"], (0x7A008000, 0x7A003000), True),
        ("placement: base not 2 MiB-aligned", ["--expect-placement"], (0x7A108000, 0x7A103000), False),
        ("placement: reservation not base + 0x3000", ["--expect-placement"], (0x7A008000, 0x7A000000), False),
        ("placement: reservation beyond RAM", ["--expect-placement"], (0x7E208000, 0x7E203000), False),
        ("placement: reservation below RAM", ["--expect-placement"], (0x3FE08000, 0x3FE03000), False),
        ("placement: lowest place in RAM", ["--expect-placement"], (0x40008000, 0x40003000), True),
        ("placement: highest place in RAM", ["--expect-placement"], (0x7DE08000, 0x7DE03000), True),
        ("placement: more RAM", ["--expect-placement", "--memory", "2048"], (0x7E208000, 0x7E203000), True),
    ]

    def test_table(self):
        for name, argv, (image, reserve), passes in self.CASES:
            with self.subTest(name):
                console = STUB_CONSOLE.format(image=image, reserve=reserve)
                errors = run_uefi.check_console(args_of(*argv), console)
                self.assertEqual(not errors, passes, errors)

    def test_missing_placement_line(self):
        errors = run_uefi.check_console(args_of("--expect-placement"), run_uefi.normalise(RETURNED_LOG))
        self.assertEqual(len(errors), 1)
        self.assertIn("no placement line", errors[0])


# The figures of a boot under this firmware: the image (test kernel of 256 KiB)
# loaded at 0x7c713000 in 0x34000 bytes, SizeOfImage 0x33800, the arena from
# stack_top 0x2360c to arena_end 0x3360c.
IMAGE_FILE = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(0x22200))
IMAGE_SYMS = {"text_start": (0x1000, 0), "data_start": (0x22000, 0), "image_virtual_size": (0x33800, 0),
              "stack_top": (0x2360c, 0), "arena_end": (0x3360c, 0)}
CODE_CRC = f"{zlib.crc32(IMAGE_FILE[0x1000:0x22000]):08x}"


def handover_with(image_field):
    fields = {"fdt": "ok", "sig": "ok", "xlat": "1"}
    if image_field is not None:
        fields["image"] = image_field
    return run_boot.Handover(fields)


def without(*names):
    return {k: v for k, v in IMAGE_SYMS.items() if k not in names}


class LoadedImageVerdicts(unittest.TestCase):
    CASES = [
        # name, image field (None: no field), symbols, passes
        ("EDK II's figures", f"7c713000:34000:33800:{CODE_CRC}", IMAGE_SYMS, True),
        ("arena ends exactly at SizeOfImage and the region's end", f"7c713000:34000:34000:{CODE_CRC}",
         dict(IMAGE_SYMS, image_virtual_size=(0x34000, 0), stack_top=(0x24000, 0), arena_end=(0x34000, 0)), True),
        ("arena's end from stack_top + 64 KiB", f"7c713000:34000:33800:{CODE_CRC}", without("arena_end"), True),
        ("no image in the map", "-", IMAGE_SYMS, False),
        ("no image field", None, IMAGE_SYMS, False),
        ("PE header bad", "7c713000:34000:bad", IMAGE_SYMS, False),
        ("code range leaves the region", "7c713000:34000:33800:bad", IMAGE_SYMS, False),
        ("another image's code", f"7c713000:34000:33800:{int(CODE_CRC, 16) ^ 1:08x}", IMAGE_SYMS, False),
        ("SizeOfImage not the link's", f"7c713000:34000:33a00:{CODE_CRC}", IMAGE_SYMS, False),
        # The header before SizeOfImage covered the arena: it ended at data_end.
        ("SizeOfImage ends at the file's end", f"7c713000:23000:22200:{CODE_CRC}",
         dict(IMAGE_SYMS, image_virtual_size=(0x22200, 0)), False),
        ("arena past SizeOfImage only", f"7c713000:34000:33600:{CODE_CRC}",
         dict(IMAGE_SYMS, image_virtual_size=(0x33600, 0)), False),
        ("arena past the region only", f"7c713000:33000:33800:{CODE_CRC}", IMAGE_SYMS, False),
        ("malformed field", "7c713000:34000", IMAGE_SYMS, False),
        ("ELF without the arena's symbols", f"7c713000:34000:33800:{CODE_CRC}", without("arena_end", "stack_top"),
         False),
    ]

    def test_table(self):
        for name, image_field, syms, passes in self.CASES:
            with self.subTest(name):
                errors, loaded = run_uefi.check_loaded_image(handover_with(image_field), syms, IMAGE_FILE)
                self.assertEqual(not errors, passes, errors)
                if passes:
                    self.assertEqual((loaded.start, loaded.arena_end), (0x7c713000, syms["stack_top"][0] + 0x10000))

    def test_no_uefi_line(self):
        errors, _ = run_uefi.check_loaded_image(run_boot.Handover(), IMAGE_SYMS, IMAGE_FILE)
        self.assertEqual(len(errors), 1)
        self.assertIn("no such line", errors[0])

    def test_needs_a_report(self):
        self.assertTrue(run_uefi.check_outcome(args_of("--expect-arena-inside"), RETURNED))
        self.assertFalse(run_uefi.check_outcome(args_of("--expect-arena-inside"), REPORTED))


# Fields of a boot with ramfb and virtio-rng under this firmware.
UEFI_FIELDS = ("TALIX-UEFI fdt=ok sig=ok seed=20:cfe5fe33:nonzero"
               " fb=320x258:7c447000:c80:r8@16,g8@8,b8@0,x8@24:ok pci=00:01.0:0003")
FB_RE = "320x258:[0-9a-f]{8}:c80:r8@16,g8@8,b8@0,x8@24:ok"


class FieldVerdicts(unittest.TestCase):
    """--expect-match, --expect-differs against a line --record-fields wrote."""

    def setUp(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        self.dir = Path(d.name)
        (self.dir / "earlier.txt").write_text(UEFI_FIELDS.replace("cfe5fe33", "0a1b2c3d") + "\n")
        (self.dir / "same.txt").write_text(UEFI_FIELDS + "\n")
        (self.dir / "no-line.txt").write_text("TALIX-KERNEL r0=0\n")

    def report(self, line=UEFI_FIELDS):
        return reported(handover=run_boot.parse_handover(line) if line else None)

    def test_table(self):
        d = str(self.dir)
        cases = [
            # name, arguments, TALIX-UEFI line (None: none), passes
            ("field matches", ["--expect-match", "fb=" + FB_RE], UEFI_FIELDS, True),
            ("field matches as uefi.KEY", ["--expect-match", "uefi.fb=" + FB_RE], UEFI_FIELDS, True),
            ("match must cover the whole value", ["--expect-match", "fb=320x258"], UEFI_FIELDS, False),
            ("field does not match", ["--expect-match", "pci=00:01.0:0007"], UEFI_FIELDS, False),
            ("no such field", ["--expect-match", "nosuch=.*"], UEFI_FIELDS, False),
            ("no TALIX-UEFI line", ["--expect-match", "fb=.*"], None, False),
            ("differs from the earlier run", ["--expect-differs", "seed", d + "/earlier.txt"], UEFI_FIELDS, True),
            ("the same as the earlier run", ["--expect-differs", "uefi.seed", d + "/same.txt"], UEFI_FIELDS, False),
            ("other fields may stay", ["--expect-differs", "seed", d + "/earlier.txt", "--expect-match", "fb=.*"],
             UEFI_FIELDS, True),
            ("nothing recorded", ["--expect-differs", "seed", d + "/missing.txt"], UEFI_FIELDS, False),
            ("recorded file without the line", ["--expect-differs", "seed", d + "/no-line.txt"], UEFI_FIELDS, False),
            ("field missing in this run", ["--expect-differs", "seed", d + "/earlier.txt"],
             UEFI_FIELDS.replace(" seed=20:cfe5fe33:nonzero", ""), False),
            ("recording needs the line", ["--record-fields", d + "/out.txt"], None, False),
        ]
        for name, argv, line, passes in cases:
            with self.subTest(name):
                errors = run_uefi.check_outcome(args_of(*argv), self.report(line))
                self.assertEqual(not errors, passes, errors)

    def test_recorded_line_reads_back(self):
        fields = run_boot.parse_handover(UEFI_FIELDS).fields
        (self.dir / "out.txt").write_text(run_uefi.fields_line(fields) + "\n")
        self.assertEqual(run_uefi.recorded_fields(self.dir / "out.txt"), fields)

    def test_need_a_report(self):
        for argv in (["--expect-match", "fb=.*"], ["--expect-differs", "seed", "x"], ["--record-fields", "x"]):
            with self.subTest(argv):
                self.assertTrue(run_uefi.check_outcome(args_of(*argv), RETURNED))

    def test_malformed_match_refused(self):
        for argv in (["--expect-match", "fb"], ["--expect-match", "=x"], ["--expect-match", "fb=("]):
            with self.subTest(argv), self.assertRaises(SystemExit):
                args_quietly(*argv)


class TypingKeys(unittest.TestCase):
    """--send-after types its keys once, and only when the text stands on a
    complete line of the console as it arrives."""
    PROMPT = b"Press any key to continue (or wait 10 seconds)\r\n"
    LOG = BANNER + CLEAR + b"Available graphics modes are 0-2\r\n" + PROMPT + BOOT0001

    def test_typed_once_when_the_line_is_complete(self):
        sends = [("Press any key", "x")]
        sent = set()
        typed_at = []
        complete_at = self.LOG.index(self.PROMPT) + len(self.PROMPT) - 1  # up to its CR
        for cut in range(len(self.LOG) + 1):
            console = run_uefi.complete_lines(run_uefi.normalise(self.LOG[:cut]))
            for i in run_uefi.due_sends(console, sends, sent):
                sent.add(i)
                typed_at.append(cut)
        self.assertEqual(typed_at, [complete_at])

    def test_each_entry_on_its_own_text(self):
        console = run_uefi.normalise(self.LOG)
        sends = [("no such text", "a"), ("Available graphics modes", "b"), ("Press any key", "c")]
        self.assertEqual(run_uefi.due_sends(console, sends, set()), [1, 2])
        self.assertEqual(run_uefi.due_sends(console, sends, {1}), [2])

    def test_option_takes_text_and_keys(self):
        args = args_of("--send-after", "Press any key", "x", "--send-after", "Mode", "\r")
        self.assertEqual(args.send_after, [["Press any key", "x"], ["Mode", "\r"]])


class QemuRefusals(run_boot_test.QemuRefusals):
    """A run that QEMU refuses fails with QEMU's own message as its verdict.
    Real QEMU with the firmware, started by the bench on an image it never
    gets to load."""
    runner = run_uefi
    CASES = [
        # name, bench arguments, QEMU's message
        ("processor the machine does not take", ["--cpu", "cortex-a9"], CPU_REFUSED),
        ("unknown device", ["--device", "no-such-device"],
         "qemu-system-arm: -device no-such-device: 'no-such-device' is not a valid device model name"),
    ]

    def arguments(self, d: str, never_loaded: Path, argv: list[str]):
        return args_of("--work-dir", f"{d}/work", "--image", str(never_loaded), "--quiet", "--timeout", "20", *argv)


if __name__ == "__main__":
    unittest.main()
