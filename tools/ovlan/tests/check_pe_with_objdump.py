"""objdump reads the image as a PE32+ EFI application without a base
relocation table, with the section table the layout gives."""
import re
import subprocess
import sys


def main(objdump, image):
    out = subprocess.run([objdump, "-p", "-h", image], check=True, capture_output=True, text=True).stdout
    checks = {
        "PE32+ for x86-64": "file format pei-x86-64" in out and re.search(r"^Magic\s+020b\s+\(PE32\+\)", out, re.M),
        "EFI application": re.search(r"^Subsystem\s+0000000a\s+\(EFI application\)", out, re.M),
        "image base 0": re.search(r"^ImageBase\s+0+$", out, re.M),
        "no base relocation directory": re.search(r"^Entry 5 0+ 0+ Base Relocation Directory", out, re.M),
        "relocations not stripped": "RELOCS_STRIPPED" not in out,
        "sections .setup .compat .text .data": re.findall(r"^\s+\d+ (\.\w+)\s", out, re.M)
        == [".setup", ".compat", ".text", ".data"],
    }
    for name, ok in checks.items():
        print(("PASS " if ok else "FAIL ") + name)
    if not all(checks.values()):
        print(out)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
