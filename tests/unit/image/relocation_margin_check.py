#!/usr/bin/env python3
"""The link must refuse an image whose cache routines reach the lowest place
that a move can write the image's copy to.

After a move, the entry code still cleans the copy with the cache routines
where the image was loaded, so they must end below that place (runtime_fixup
+ relocation_lowest_copy_distance). Grows the cache routines' section with
an extra object by exactly the margin that the present layout leaves (the
link must succeed) and by one word more (it must fail, naming the reason).

    relocation_margin_check.py ROOT ARM_DIR
"""
import os
import subprocess
import sys
import tempfile

root, arm_dir = sys.argv[1], sys.argv[2]
tool = os.path.join(root, "tools", "make-boot-image")


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], capture_output=True, text=True, check=True).stdout
    return {p[2]: int(p[0], 16) for p in (line.split() for line in out.splitlines()) if len(p) == 3}


def link_with_padding(tmp, kernel, size):
    src, obj = os.path.join(tmp, f"pad{size}.S"), os.path.join(tmp, f"pad{size}.o")
    with open(src, "w") as f:
        f.write(f'\t.section .text.cache_dispatch, "ax", %progbits\n\t.space {size}\n')
    subprocess.run(["arm-none-eabi-as", "-o", obj, src], check=True)
    out = os.path.join(tmp, f"image{size}.img")
    result = subprocess.run(["python3", tool, "--kernel", kernel, "--output", out, "--build-dir", arm_dir,
                             "--extra-object", obj], capture_output=True, text=True)
    return result, out


with tempfile.TemporaryDirectory() as tmp:
    kernel = os.path.join(tmp, "kernel.bin")
    with open(kernel, "wb") as f:
        f.write(bytes(range(256)) * 64)
    syms = symbols(os.path.join(arm_dir, "talix-test.img.elf"))
    lowest = syms["runtime_fixup"] + syms["relocation_lowest_copy_distance"]
    margin = (lowest - syms["cache_routines_end"]) & ~3
    if margin < 0:
        sys.exit(f"the present image already breaks the margin ({margin})")

    result, out = link_with_padding(tmp, kernel, margin)
    if result.returncode != 0:
        sys.exit(f"cache routines grown by the margin ({margin} bytes) were refused:\n{result.stderr}")
    grown = symbols(out + ".elf")
    if grown["cache_routines_end"] != syms["cache_routines_end"] + margin:
        sys.exit("the padding did not land in the cache routines' section")

    result, _ = link_with_padding(tmp, kernel, margin + 4)
    if result.returncode == 0:
        sys.exit(f"cache routines grown past the margin ({margin + 4} bytes) were accepted")
    if "relocate_self" not in result.stderr:
        sys.exit("the refusal does not give the reason:\n" + result.stderr)
print(f"relocation margin check ok: {margin} bytes to spare")
