"""Shared helpers of the korvane-uki checks: payload files, running the
command, and GNU objdump's view of a PE image."""
import os
import re
import subprocess


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def payload(directory, name, size, seed):
    """A file of `size` bytes that differ from any other payload's."""
    data = bytes((seed * 31 + i * 7 + (i >> 9)) & 0xFF for i in range(size))
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data)
    return path, data


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def objdump_sections(objdump, image):
    """[(name, size, vma, file offset)] from `objdump -h -w`."""
    out = subprocess.run([objdump, "-h", "-w", image], check=True, stdout=subprocess.PIPE, text=True).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s", line)
        if m:
            rows.append((m.group(1), int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16)))
    return rows


def objdump_header(objdump, image):
    """The optional-header fields `objdump -p` prints, as text values."""
    out = subprocess.run([objdump, "-p", image], check=True, stdout=subprocess.PIPE, text=True).stdout
    fields = {}
    for line in out.splitlines():
        m = re.match(r"^(\w+)\s+([0-9a-fA-F]+)\b", line)
        if m and m.group(1) not in fields:
            fields[m.group(1)] = m.group(2)
    return fields


def report(checks):
    """Prints each check; returns the exit status."""
    for what, ok in checks:
        print(("PASS " if ok else "FAIL ") + what)
    return 0 if all(ok for _, ok in checks) else 1
