#!/usr/bin/env python3
"""The decompressor's stack must start 8-byte aligned whatever the size of
the zeroed data below it.

The compiled code runs on the stack that grows down from stack_top, and the
procedure-call standard wants it 8-byte aligned. The zeroed data, and so the
stack's bottom, ends wherever the globals end: links the image with extra
zeroed words (none up to three) and checks that each keeps stack_top on an
8-byte boundary, 4 KiB above the end of the zeroed data.

    stack_alignment_check.py ROOT ARM_DIR
"""
import os
import subprocess
import sys
import tempfile

root, arm_dir = sys.argv[1], sys.argv[2]
tool = os.path.join(root, "tools", "make-boot-image")
STACK_SIZE = 0x1000


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], capture_output=True, text=True, check=True).stdout
    return {p[2]: int(p[0], 16) for p in (line.split() for line in out.splitlines()) if len(p) == 3}


def link_with_zeroed_words(tmp, kernel, words):
    out = os.path.join(tmp, f"image{words}.img")
    extra = []
    if words:
        src, obj = os.path.join(tmp, f"zeroed{words}.S"), os.path.join(tmp, f"zeroed{words}.o")
        # "R": kept by the link's garbage collection although nothing uses it.
        with open(src, "w") as f:
            f.write(f'\t.section .bss.extra_words, "awR", %nobits\n\t.balign 4\n'
                    f'\t.global extra_words\nextra_words:\n\t.space {4 * words}\n')
        subprocess.run(["arm-none-eabi-as", "-o", obj, src], check=True)
        extra = ["--extra-object", obj]
    result = subprocess.run(["python3", tool, "--kernel", kernel, "--output", out, "--build-dir", arm_dir, *extra],
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"the image with {words} extra zeroed words failed to link:\n{result.stderr}")
    return symbols(out + ".elf")


with tempfile.TemporaryDirectory() as tmp:
    kernel = os.path.join(tmp, "kernel.bin")
    with open(kernel, "wb") as f:
        f.write(bytes(range(256)) * 64)
    faults = []
    for words in range(4):
        syms = link_with_zeroed_words(tmp, kernel, words)
        if words and not syms["bss_start"] <= syms["extra_words"] <= syms["bss_end"] - 4 * words:
            sys.exit(f"the {words} extra zeroed words did not land in the zeroed data")
        if syms["stack_top"] % 8 != 0:
            faults.append(f"{words} extra words: stack_top {syms['stack_top']:#x} is not 8-byte aligned")
        if syms["stack_top"] != syms["bss_end"] + STACK_SIZE:
            faults.append(f"{words} extra words: stack_top {syms['stack_top']:#x} is not bss_end "
                          f"{syms['bss_end']:#x} + 4 KiB")
    if faults:
        sys.exit("\n".join(faults))
print("stack alignment check ok")
