#!/usr/bin/env python3
"""Counts the cache operations that clean_caches_range issues, under QEMU.

Runs the walk build of the cache check program with every executed
instruction traced (-singlestep -d exec,nochain), splits the trace at each
execution of walk_marker and, in each piece, counts how often the chosen
instructions of the chosen routine ran. The trace shows an instruction even
when its condition fails, so the routines' maintenance operations are
unconditional instructions. The program makes one clean per piece:

  1. 128 bytes centred on 2 GiB          2. one byte above a line boundary
  3. an empty range                      4. the last 255 bytes of 4 GiB
  5. as 1, with caches_deferred set

    count_cache_ops.py --elf cache-walk --bin cache-walk.bin \\
        --function v7_clean_caches --insn 'cr7, cr14, \\{1\\}' --expect 2,1,0,4,0 \\
        -- -M virt -cpu cortex-a15

Exit status 0 when the counts are the expected ones.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], capture_output=True, text=True, check=True).stdout
    return {p[2]: int(p[0], 16) for p in (l.split() for l in out.splitlines()) if len(p) == 3}


def instruction_addresses(elf, function, pattern):
    """Addresses of the instructions of `function` whose disassembly matches."""
    out = subprocess.run(["arm-none-eabi-objdump", "-d", elf], capture_output=True, text=True,
                         check=True).stdout
    found, inside = [], False
    for line in out.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if head:
            inside = head.group(1) == function
            continue
        m = re.match(r"^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+(.*)$", line)
        if inside and m and re.search(pattern, m.group(2)):
            found.append(int(m.group(1), 16))
    return found


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--elf", required=True)
    p.add_argument("--bin", required=True)
    p.add_argument("--function", required=True)
    p.add_argument("--insn", required=True, help="regular expression on the disassembly")
    p.add_argument("--expect", required=True, help="comma-separated counts, one per clean")
    p.add_argument("--load", type=lambda s: int(s, 0), required=True, help="QEMU's -kernel load address")
    p.add_argument("qemu_args", nargs=argparse.REMAINDER)
    a = p.parse_args()

    syms = symbols(a.elf)
    marker = syms["walk_marker"] + a.load
    targets = {x + a.load for x in instruction_addresses(a.elf, a.function, a.insn)}
    if not targets:
        sys.exit(f"no instruction matching {a.insn!r} in {a.function}")

    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "exec.log")
        qemu = ["timeout", "60", "qemu-system-arm"] + [x for x in a.qemu_args if x != "--"] + [
            "-nographic", "-nic", "none", "-semihosting-config", "enable=on,target=native",
            "-kernel", a.bin, "-singlestep", "-d", "exec,nochain", "-D", log]
        env = dict(os.environ, QEMU_AUDIO_DRV="none")
        r = subprocess.run(qemu, capture_output=True, text=True, env=env)
        if r.returncode != 0 or "cache walk done" not in r.stdout + r.stderr:
            sys.exit(f"QEMU run failed ({r.returncode}):\n{r.stdout}{r.stderr}")
        counts, current = [], None
        trace = re.compile(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/")
        with open(log) as f:
            for line in f:
                m = trace.match(line)
                if not m:
                    continue
                pc = int(m.group(1), 16)
                if pc == marker:
                    if current is not None:
                        counts.append(current)
                    current = 0
                elif current is not None and pc in targets:
                    current += 1
    for line in (r.stdout + r.stderr).splitlines():
        if line.startswith("cache walk:"):
            print(line)
    want = [int(x) for x in a.expect.split(",")]
    print(f"{a.function} {a.insn}: counts {counts}, expected {want}")
    sys.exit(0 if counts == want else 1)


if __name__ == "__main__":
    main()
