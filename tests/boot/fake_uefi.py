#!/usr/bin/env python3
"""Builds what a UEFI boot stub leaves in memory for the kernel, so that the
test kernel's handover check can be run on the classic route.

The blob holds a system table, its configuration-table array and the stub's
records (CPU state, memory-reservation list, initial RAM disk, random seed,
framebuffer description, exit memory map with its descriptors) plus the
initial RAM disk's bytes, at fixed offsets from its load address BASE:

  BASE + 0x0000  system table (0x48 bytes, header CRC filled in)
  BASE + 0x0100  configuration-table array (7 entries of 20 bytes)
  BASE + 0x0400  CPU-state record          BASE + 0x0420  memory-reservation list
  BASE + 0x0440  initial RAM disk record   BASE + 0x0460  random-seed table
  BASE + 0x0500  framebuffer description   BASE + 0x0600  memory-map snapshot
  BASE + 0x0618  its memory descriptors (7 x 48 bytes)
  BASE + 0x1000  the initial RAM disk (0x1800 bytes)

tests/boot/uefi-handover.dts names these addresses for BASE = 0x41000000 in
/chosen, as the stub does. BASE must be 16 MiB aligned: the memory map places
runtime regions at BASE (it holds the system table, like a firmware's runtime
data), BASE + 2 MiB + 208 KiB and BASE + 16 MiB. The map describes RAM from
0x40000000 to RAM_END (--ram-end; virt's 1 GiB, 0x80000000, by default), which
must reach beyond BASE + 20 MiB: with more RAM the firmware puts the handover
near its top.

Variants:
  phys    no virtual map: runtime regions keep VirtualStart = PhysicalStart
  virt    SetVirtualAddressMap done: runtime regions from 0x20000000 by the
          stub's rule; the array pointer and the CPU-state pointer are virtual
  failed  SetVirtualAddressMap refused: runtime VirtualStart all ones
  broken  records that point outside RAM or claim absurd sizes, a snapshot
          that is not the one /chosen names, runtime addresses off the rule

`build()` also returns the TALIX-UEFI fields the kernel must report for the
blob (those the device tree decides, fdt, rsv and bootargs, excepted).
"""
import argparse
import struct
import sys
import uuid
import zlib
from pathlib import Path

SYSTAB, CONFIG, CPU, MEMRES, INITRD_REC, SEED, FB, SNAPSHOT, INITRD = (
    0x0, 0x100, 0x400, 0x420, 0x440, 0x460, 0x500, 0x600, 0x1000)
DESCRIPTORS = SNAPSHOT + 24
DESC_SIZE, DESC_VER = 48, 1
INITRD_SIZE = 0x1800
RAM_START, RAM_END = 0x40000000, 0x80000000  # virt with 1 GiB

GUIDS = {
    "rt_properties": "eb66918a-7eef-402a-842e-931d21c38ae9",  # not one of the stub's
    "cpu": "ef79e4aa-3c3d-4989-b902-07a943e550d2",
    "memres": "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2",
    "initrd": "5568e427-68fc-4f3d-ac74-ca555231cc68",
    "seed": "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b",
    "fb": "e03fc20a-85dc-406e-b90e-4ab502371d95",
    "mmap": "800f683f-d08b-423a-a293-965c3c6fe2b4",
}
CPU_WORDS = (0x60000113, 0x00C5187D, 0x600001D3, 0x00C5187D)
FB_WIDTH, FB_HEIGHT, FB_BASE = 1024, 768, 0x10000000
FB_LAYOUT = "r8@16,g8@8,b8@0,x8@24"  # BGR: red at bit 16, blue at bit 0
SEED_SIZE = 32
VARIANTS = ("phys", "virt", "failed", "broken")

EFI_CONVENTIONAL, EFI_RUNTIME_CODE, EFI_RUNTIME_DATA = 7, 5, 6
ATTR_WB, ATTR_RUNTIME = 0x8, 1 << 63


def memory_map(base: int, ram_end: int = RAM_END) -> list[tuple[int, int, int, int]]:
    """(type, physical start, pages, attribute) in map order."""
    mib = 0x100000
    return [
        (EFI_CONVENTIONAL, RAM_START, (base - RAM_START) >> 12, ATTR_WB),
        (EFI_RUNTIME_DATA, base, 16, ATTR_WB | ATTR_RUNTIME),
        (EFI_CONVENTIONAL, base + 0x10000, (2 * mib + 0x34000 - 0x10000) >> 12, ATTR_WB),
        (EFI_RUNTIME_CODE, base + 2 * mib + 0x34000, 3, ATTR_WB | ATTR_RUNTIME),
        (EFI_CONVENTIONAL, base + 2 * mib + 0x37000, (16 * mib - 2 * mib - 0x37000) >> 12, ATTR_WB),
        (EFI_RUNTIME_DATA, base + 16 * mib, 0x400, ATTR_WB | ATTR_RUNTIME),
        (EFI_CONVENTIONAL, base + 20 * mib, (ram_end - base - 20 * mib) >> 12, ATTR_WB),
    ]


def runtime_virtual(regions) -> list[int]:
    """The stub's rule: from 0x20000000 in map order, 2 MiB alignment for a
    region of at least 2 MiB that starts on a 2 MiB boundary, else 64 KiB;
    each region keeps its offset within 64 KiB."""
    out, va = [], 0x20000000
    for _, phys, pages, attr in regions:
        if not attr & ATTR_RUNTIME:
            out.append(0)
            continue
        size = pages * 4096 + (phys & 0xFFFF)
        align = 0x200000 if size >= 0x200000 and phys % 0x200000 == 0 else 0x10000
        va = ((va - 1) | (align - 1)) + 1
        out.append(va + (phys & 0xFFFF))
        va += size
    return out


def initrd_bytes() -> bytes:
    return bytes((i * 7 + (i >> 8)) & 0xFF for i in range(INITRD_SIZE))


def seed_bytes() -> bytes:
    return bytes(range(0xA0, 0xA0 + SEED_SIZE))


def build(base: int, variant: str, ram_end: int = RAM_END) -> tuple[bytes, dict[str, str]]:
    if variant not in VARIANTS:
        raise ValueError(f"unknown variant {variant}")
    if ram_end % 0x1000 or ram_end > 1 << 32:
        raise ValueError("the end of RAM must be 4 KiB aligned and at most 4 GiB")
    if base % 0x1000000 or not RAM_START <= base < ram_end - 0x1400000:
        raise ValueError(f"base must be 16 MiB aligned inside {RAM_START:#x}-{ram_end - 0x1400000:#x}")
    blob = bytearray(INITRD + INITRD_SIZE)
    regions = memory_map(base, ram_end)
    rule = runtime_virtual(regions)
    virt_of_base = rule[1]  # the system table's region

    def virtual(offset: int) -> int:  # an address in the system table's region, as the firmware converts it
        return virt_of_base + offset if variant == "virt" else base + offset

    # Records.
    struct.pack_into("<4I", blob, CPU, *CPU_WORDS)
    initrd_addr, initrd_size = base + INITRD, INITRD_SIZE
    seed_size = SEED_SIZE
    if variant == "broken":
        initrd_addr, initrd_size = ram_end - 0x1000, 0x2000  # runs past the end of RAM
        seed_size = 0xFFFFFFF0
    struct.pack_into("<II", blob, INITRD_REC, initrd_addr, initrd_size)
    blob[INITRD:INITRD + INITRD_SIZE] = initrd_bytes()
    struct.pack_into("<I", blob, SEED, seed_size)
    blob[SEED + 4:SEED + 4 + SEED_SIZE] = seed_bytes()
    fb = bytearray(64)
    fb[0x0F] = 0x70
    line_length = FB_WIDTH * 4
    struct.pack_into("<HHHII", fb, 0x12, FB_WIDTH, FB_HEIGHT, 32, FB_BASE, line_length * FB_HEIGHT)
    struct.pack_into("<H8B", fb, 0x24, line_length, 8, 16, 8, 8, 8, 0, 8, 24)
    struct.pack_into("<HHI", fb, 0x32, 1, 0, 1)
    blob[FB:FB + 64] = fb

    # The memory-map snapshot and its descriptors.
    map_size = len(regions) * DESC_SIZE
    struct.pack_into("<6I", blob, SNAPSHOT, map_size, DESC_SIZE, DESC_VER, 0x1234, map_size + 32 * DESC_SIZE, 0)
    for i, (kind, phys, pages, attr) in enumerate(regions):
        if not attr & ATTR_RUNTIME:
            va = 0
        elif variant == "virt":
            va = rule[i]
        elif variant == "failed":
            va = (1 << 64) - 1
        elif variant == "broken":
            va = rule[i] + 0x1000
        else:
            va = phys
        struct.pack_into("<IIQQQQ", blob, DESCRIPTORS + i * DESC_SIZE, kind, 0, phys, va, pages, attr)

    # Configuration tables.
    pointers = {
        "rt_properties": base + 0x300, "cpu": virtual(CPU), "memres": base + MEMRES,
        "initrd": base + INITRD_REC, "seed": base + SEED, "fb": base + FB, "mmap": base + SNAPSHOT,
    }
    if variant == "broken":
        # The framebuffer record 256 MiB past the end of RAM (0x90000000 with
        # 1 GiB), or below RAM when that wraps past 4 GiB.
        beyond = (ram_end + 0x10000000) & 0xFFFFFFFF
        pointers.update(cpu=RAM_START - 4, memres=0xFFFFFFF8, fb=beyond, mmap=base + SNAPSHOT + 0x100)
    for i, name in enumerate(GUIDS):
        entry = CONFIG + i * 20
        blob[entry:entry + 16] = uuid.UUID(GUIDS[name]).bytes_le
        struct.pack_into("<I", blob, entry + 16, pointers[name])

    # The system table, its header CRC last.
    struct.pack_into("<QIIII", blob, SYSTAB, 0x5453595320494249, 0x00020046, 0x48, 0, 0)
    # FirmwareVendor, FirmwareRevision, console handles and protocols,
    # RuntimeServices, BootServices (gone after the exit), the tables.
    struct.pack_into("<12I", blob, SYSTAB + 24, virtual(0x200), 0x10000, 0, 0, 0, 0, 0, 0,
                     virtual(0x280), 0, len(GUIDS), virtual(CONFIG))
    struct.pack_into("<I", blob, SYSTAB + 16, zlib.crc32(bytes(blob[SYSTAB:SYSTAB + 0x48])))

    vamap = {"phys": "none", "virt": "ok", "failed": "failed", "broken": "bad"}[variant]
    expect = {
        "systab": f"{base:08x}", "sig": "ok", "stcrc": "ok",
        "mmap": f"{base + DESCRIPTORS:08x}:{map_size:x}:{DESC_SIZE:x}:{DESC_VER:x}",
        "tables": f"{len(GUIDS):x}", "vamap": vamap, "rt": "3",
        "xlat": "2" if variant == "virt" else "0",
        "image": "-",  # no EfiLoaderCode region: no loaded image in the map
    }
    if variant == "broken":
        expect.update(cpu="bad", mmtab=f"{pointers['mmap']:08x}", mmtab_match="no", memres="bad",
                      initrd=f"{initrd_addr:08x}:{initrd_size:x}:bad", seed="bad", fb="bad")
    else:
        expect.update(cpu=":".join(f"{w:08x}" for w in CPU_WORDS), mmtab=f"{base + SNAPSHOT:08x}",
                      mmtab_match="yes", memres="yes",
                      initrd=f"{initrd_addr:08x}:{initrd_size:x}:{zlib.crc32(initrd_bytes()):08x}",
                      seed=f"{SEED_SIZE:x}:{zlib.crc32(seed_bytes()):08x}:nonzero",
                      fb=f"{FB_WIDTH:x}x{FB_HEIGHT:x}:{FB_BASE:08x}:{FB_WIDTH * 4:x}:{FB_LAYOUT}:ok")
    return bytes(blob), expect


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--base", type=lambda s: int(s, 0), default=0x41000000)
    p.add_argument("--variant", choices=VARIANTS, default="phys")
    p.add_argument("--ram-end", type=lambda s: int(s, 0), default=RAM_END,
                   help="where the RAM the memory map describes ends (it starts at 0x40000000)")
    p.add_argument("--output", type=Path, required=True)
    p.add_argument("--print-expect", action="store_true", help="print the fields the kernel must report")
    args = p.parse_args()
    try:
        blob, expect = build(args.base, args.variant, args.ram_end)
    except ValueError as e:
        sys.exit(f"fake_uefi: {e}")
    args.output.write_bytes(blob)
    if args.print_expect:
        print(" ".join(f"{k}={v}" for k, v in expect.items()))


if __name__ == "__main__":
    main()
