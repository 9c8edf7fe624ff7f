#!/usr/bin/env python3
"""Reads the test kernel's report line on standard input and says in words
what the kernel received."""
import sys

MODES = {0x10: "User", 0x13: "supervisor", 0x1A: "HYP", 0x1F: "System"}


def main():
    line = sys.stdin.read().split()
    fields = dict(item.split("=", 1) for item in line[1:] if "=" in item)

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


if __name__ == "__main__":
    main()
