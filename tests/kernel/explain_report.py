#!/usr/bin/env python3
"""Reads the test kernel's report lines on standard input (TALIX-KERNEL, and
after a UEFI handover TALIX-UEFI and TALIX-BOOTARGS) and says in words what
the kernel received."""
import sys

MODES = {0x10: "User", 0x13: "supervisor", 0x1A: "HYP", 0x1F: "System"}


def fields_of(line: str) -> dict[str, str]:
    return dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)


def explain_kernel(fields: dict[str, str]) -> None:
    def value(name):
        return int(fields[name], 16)

    cpsr, sctlr = value("cpsr"), value("sctlr")
    masked = [name for name, bit in (("IRQ", 0x80), ("FIQ", 0x40)) if cpsr & bit]
    on_off = lambda bit: "on" if sctlr & bit else "off"
    mode = MODES.get(cpsr & 0x1F, hex(cpsr & 0x1F))
    print(f"   kernel entered at {value('entry'):#010x} in {mode} mode, "
          f"{' and '.join(masked) or 'no interrupts'} masked")
    print(f"   r0={value('r0'):#x}  r1={value('r1'):#x} (machine type)  r2={value('r2'):#x} (boot information)")
    print(f"   MMU {on_off(1)}, data cache {on_off(4)}, instruction cache {on_off(0x1000)}; "
          f"processor id {fields['midr']}")
    if fields.get("hsctlr", "-") != "-":
        print(f"   HYP control register (HSCTLR) {value('hsctlr'):#x}")
    state = "intact" if fields.get("sum") == "ok" else "DAMAGED"
    print(f"   kernel bytes {state} ({value('size')} bytes)")


def number(text: str) -> int | None:
    """A hexadecimal field's value; None for "-", "bad" (hexadecimal digits
    too) and anything else that is not a number."""
    if text == "bad":
        return None
    try:
        return int(text, 16)
    except ValueError:
        return None


def cpu_state(cpsr: int, control: int) -> str:
    mode = MODES.get(cpsr & 0x1F, hex(cpsr & 0x1F))
    return f"{mode} mode, MMU {'on' if control & 1 else 'off'}"


def explain_uefi(f: dict[str, str], bootargs: str | None) -> None:
    get = lambda k: f.get(k, "-")
    print("   entered through the UEFI boot stub:")
    tree = "well-formed" if get("fdt") == "ok" else "MALFORMED"
    print(f"     device tree {tree}, {number(get('rsv')) or 0} memory reservations "
          "(the stub deletes them all)")
    if get("bootargs") == "-":
        print("     no command line")
    elif get("bootargs") == "bad":
        print("     command line property without its terminating NUL (BAD)")
    else:
        length, crc = get("bootargs").split(":")
        print(f"     command line, {int(length, 16)} bytes (CRC-32 {crc}): {bootargs or ''}")
    if get("sig") == "ok":
        crc = "correct" if get("stcrc") == "ok" else "WRONG"
        tables = get("tables")
        count, _, bad = tables.partition(":")
        listed = "its array unreadable (BAD)" if bad else "listed"
        print(f"     UEFI system table at 0x{get('systab')}: signature ok, header CRC {crc}; "
              f"{int(count, 16)} configuration tables {listed}")
    else:
        print(f"     UEFI system table at {get('systab')}: NOT READABLE or wrong signature")
    start, size, desc, ver = (get("mmap").split(":") + ["-"] * 4)[:4]
    if start == "-":
        print("     no UEFI memory map named in /chosen")
    else:
        n_size, n_desc = number(size), number(desc)
        count = f"{n_size // n_desc} descriptors" if n_size is not None and n_desc else f"size {size}"
        print(f"     UEFI memory map at 0x{start}: {count} of {n_desc if n_desc is not None else desc} bytes, "
              f"version {ver}; "
              f"the exit memory-map table {'names the same map' if get('mmtab_match') == 'yes' else 'does NOT match it'}")
    vamap = {
        "none": "no virtual map (runtime regions at their physical addresses)",
        "ok": "virtual addresses from 0x20000000 as the stub lays them out",
        "failed": "SetVirtualAddressMap was refused (virtual addresses all ones)",
        "bad": "virtual addresses NOT as the stub lays them out (BAD)",
        "-": "not known (no memory map)",
    }.get(get("vamap"), get("vamap"))
    translated = number(get("xlat")) or 0
    print(f"     runtime services: {number(get('rt')) or 0} runtime regions, {vamap}"
          + (f"; {translated} pointers followed from virtual to physical" if translated else ""))
    cpu = get("cpu")
    if cpu not in ("-", "bad"):
        w = [int(x, 16) for x in cpu.split(":")]
        print(f"     processor: stub started in {cpu_state(w[0], w[1])}, left in {cpu_state(w[2], w[3])}")
    else:
        print(f"     processor-state record: {'missing' if cpu == '-' else 'UNREADABLE'}")
    initrd = get("initrd")
    if initrd == "-":
        print("     no initial RAM disk")
    elif initrd.count(":") == 2:
        addr, size, crc = initrd.split(":")
        what = f"CRC-32 {crc}" if crc != "bad" else "lies outside RAM (BAD)"
        print(f"     initial RAM disk at 0x{addr}, {int(size, 16)} bytes, {what}")
    else:
        print("     initial RAM disk record UNREADABLE")
    explain_seed(get("seed"))
    explain_framebuffer(get("fb"))
    explain_pci(get("pci"))
    memres = {"yes": "present", "no": "missing", "bad": "UNREADABLE"}.get(get("memres"), "not known")
    print(f"     memory-reservation list {memres}")
    explain_loaded_image(get("image"))
    explain_tpm(get)


LOG_FORMATS = {"1": "TCG 1.2 format", "2": "crypto-agile format"}


def explain_tpm(get) -> None:
    """tpmlog, tpmfinal and the PCR 9 fields (tests/boot/README.md)."""
    log = get("tpmlog")
    if log == "-":
        print("     no TPM event log (no TPM, or the firmware gave no log)")
    elif log.count(":") != 2:
        print("     TPM event log record UNREADABLE")
    else:
        version, size, entries = log.split(":")
        what = LOG_FORMATS.get(version, f"UNKNOWN format {version}")
        size_text = f"{number(size)} bytes" if number(size) is not None else f"size {size}"
        walked = "MALFORMED or outside RAM (BAD)" if entries == "bad" else f"{number(entries)} entries, all well-formed"
        print(f"     TPM event log copied by the stub: {what}, {size_text}, {walked}")
    final = get("tpmfinal")
    if final == "-":
        print("     no TCG2 final-events table")
    elif final.count(":") != 1:
        print("     TCG2 final-events table UNREADABLE")
    else:
        count, later = final.split(":")
        state = {"bad": "its entries after the copy are MALFORMED (BAD)",
                 "-": "not read (no crypto-agile log to read it with)"}.get(
            later, f"{number(later)} of them logged after the stub copied the log")
        print(f"     TCG2 final-events table with {number(count)} events; {state}")
    if get("pcr9ev") == "-":
        if log != "-":
            print("     PCR 9 not known from the log")
        return
    print(f"     PCR 9 in the log: {number(get('pcr9ev'))} extends")
    for key, what in (("pcr9opts", "the load options"), ("pcr9initrd", "the initial RAM disk")):
        digest = get(key)
        print(f"       {what}: " + ("not measured" if digest == "-" else f"measured, SHA-256 {digest}"))


def explain_seed(seed: str) -> None:
    """seed=SIZE:CRC:zero|nonzero, bad or -."""
    if seed == "-":
        print("     no random seed")
        return
    parts = seed.split(":")
    size = number(parts[0]) if len(parts) == 3 else None
    if size is None:
        print("     random seed record BAD" if seed == "bad" else f"     random seed: field not understood ({seed})")
        return
    zero = "ALL ZERO (no randomness)" if parts[2] == "zero" else "not all zero"
    print(f"     random seed of {size} bytes, {zero}, CRC-32 {parts[1]}")


COLOURS = {"r": "red", "g": "green", "b": "blue", "x": "reserved"}


def colour_layout(layout: str) -> str:
    """r8@16,g8@8,b8@0,x8@24 as words: the colours with bits, from the top bit
    down; BGR and RGB of 8 bits each named as such."""
    fields = []
    for item in layout.split(","):
        size, _, pos = item[1:].partition("@")
        if item[:1] not in COLOURS or not size.isdigit() or not pos.isdigit():
            return f"layout not understood ({layout})"
        if int(size):
            fields.append((int(pos), int(size), COLOURS[item[0]]))
    depth = sum(size for _, size, _ in fields)
    named = {"r8@16,g8@8,b8@0,x8@24": "BGR, 8 bits each", "r8@0,g8@8,b8@16,x8@24": "RGB, 8 bits each"}.get(layout)
    if named:
        return f"{depth} bits a pixel, {named}"
    top_down = ", ".join(f"{name} {size} bits at {pos}" for pos, size, name in sorted(fields, reverse=True))
    return f"{depth} bits a pixel: {top_down}"


def explain_framebuffer(fb: str) -> None:
    """fb=WxH:BASE:LINELEN:LAYOUT:ok|bad, bad or -."""
    if fb == "-":
        print("     no framebuffer")
        return
    if fb == "bad":
        print("     framebuffer record BAD")
        return
    parts = fb.split(":")
    mode = parts[0].split("x")
    if len(parts) != 5 or len(mode) != 2 or None in (number(mode[0]), number(mode[1]), number(parts[1]),
                                                      number(parts[2])):
        print(f"     framebuffer: field not understood ({fb})")
        return
    width, height, base, line = number(mode[0]), number(mode[1]), number(parts[1]), number(parts[2])
    verdict = "" if parts[4] == "ok" else "; the record does NOT describe a usable framebuffer (BAD)"
    print(f"     framebuffer {width}x{height} at {base:#x}, {line} bytes a line, "
          f"{colour_layout(parts[3])}{verdict}")


def explain_pci(pci: str) -> None:
    """pci=BB:DD.F:CMD,...[,+N], none, bad or -."""
    if pci == "-":
        print("     no PCI host bridge (ECAM) in the device tree")
        return
    if pci == "bad":
        print("     PCI host bridge's configuration window NOT usable (BAD): not read")
        return
    if pci == "none":
        print("     PCI: no PCI-to-PCI bridge on the root bus")
        return
    for item in pci.split(","):
        if item.startswith("+"):
            print(f"     PCI: {number(item[1:])} more bridges not listed")
            continue
        bus, dev, command = (item.split(":") + ["", "", ""])[:3]
        value = number(command)
        if value is None:
            print(f"     PCI: bridge field not understood ({item})")
            continue
        master = "bus mastering enabled" if value & 4 else "bus mastering stopped"
        print(f"     PCI bridge {bus}:{dev}: command {value:#06x}, {master}")


def explain_loaded_image(image: str) -> None:
    """image=START:BYTES:SIZEOFIMAGE:CRC, START:BYTES:bad or -."""
    if image == "-":
        print("     loaded image: not found in the memory map (no EfiLoaderCode region starting with the image header)")
        return
    parts = image.split(":")
    size = number(parts[1]) if len(parts) >= 3 else None
    if size is None:
        print(f"     loaded image: field not understood ({image})")
        return
    where = f"loaded image at 0x{parts[0]}, {size:#x} bytes allocated by the firmware"
    size_of_image = number(parts[2])
    if size_of_image is None:
        print(f"     {where}; its PE header UNREADABLE")
        return
    fits = "which fits the allocation" if size_of_image <= size else "MORE than the allocation (BAD)"
    code = parts[3] if len(parts) > 3 else "?"
    code = "its code lies outside the region (BAD)" if code == "bad" else f"CRC-32 of its code {code}"
    print(f"     {where}; SizeOfImage {size_of_image:#x}, {fits}; {code}")


def main():
    kernel = uefi = bootargs = None
    for line in sys.stdin.read().splitlines():
        if line.startswith("TALIX-KERNEL") and kernel is None:
            kernel = fields_of(line)
        elif line.startswith("TALIX-UEFI") and uefi is None:
            uefi = fields_of(line)
        elif line.startswith("TALIX-BOOTARGS ") and bootargs is None:
            bootargs = line[len("TALIX-BOOTARGS "):]
    if kernel is not None:
        if "cpsr" in kernel:
            explain_kernel(kernel)
        else:
            print("   kernel header DAMAGED")
    if uefi:
        explain_uefi(uefi, bootargs)


if __name__ == "__main__":
    main()
