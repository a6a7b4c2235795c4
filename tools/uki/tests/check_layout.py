"""korvane-uki on the real stub, read back by GNU objdump: every payload
section at the next page after the one before, VirtualSize its file's
length, file data aligned and equal to the input, header fields updated."""
import os
import shutil
import sys
import tempfile

from uki_check import align, objdump_header, objdump_sections, payload, report, run


def main(tool, stub, objdump):
    work = tempfile.mkdtemp(prefix="korvane-uki-layout-")
    # Sizes at and around the alignment boundaries, plus one of many pages;
    # eleven sections, well within the header room of the stub.
    files = {}
    for seed, (key, size) in enumerate([
        ("ovlan", 300001), ("osrel", 1), ("initrd", 0x200), ("splash", 0x1001), ("dtb-a", 0x1000),
        ("dtb-b", 0xFFF), ("profile0", 9), ("initrd0", 0x201), ("profile1", 10),
    ]):
        files[key] = payload(work, key, size, seed + 1)
    cmdline, cmdline1 = b"console=ttyS0 quiet", b"profile one"
    out = os.path.join(work, "uki.efi")
    # Scrambled on purpose: the tool lays sections out in the stub's order.
    args = [tool, "--dtbauto", files["dtb-a"][0], "--cmdline", cmdline.decode(), "--stub", stub,
            "--section", ".splash=" + files["splash"][0], "--dtbauto", files["dtb-b"][0],
            "--ovlan", files["ovlan"][0], "--initrd", files["initrd"][0], "--osrel", files["osrel"][0],
            "--profile", files["profile0"][0], "--initrd", files["initrd0"][0],
            "--profile", files["profile1"][0], "--cmdline", cmdline1.decode(),
            "-o", out]
    want = [
        (".ovlan", files["ovlan"][1]), (".osrel", files["osrel"][1]), (".cmdline", cmdline),
        (".initrd", files["initrd"][1]), (".splash", files["splash"][1]),
        (".dtbauto", files["dtb-a"][1]), (".dtbauto", files["dtb-b"][1]),
        (".profile", files["profile0"][1]), (".initrd", files["initrd0"][1]),
        (".profile", files["profile1"][1]), (".cmdline", cmdline1),
    ]
    r = run(args)
    print(r.stderr, end="")
    checks = [("korvane-uki succeeds without a message", r.returncode == 0 and r.stderr == "")]
    if r.returncode != 0:
        return report(checks)

    stub_hdr, hdr = objdump_header(objdump, stub), objdump_header(objdump, out)
    stub_secs, secs = objdump_sections(objdump, stub), objdump_sections(objdump, out)
    base = int(hdr["ImageBase"], 16)
    sect_align, file_align = int(hdr["SectionAlignment"], 16), int(hdr["FileAlignment"], 16)
    new = secs[len(stub_secs):]
    with open(out, "rb") as f:
        image = f.read()

    checks += [
        ("stub sections unchanged", secs[:len(stub_secs)] == stub_secs),
        ("section names in the stub's order", [s[0] for s in new] == [n for n, _ in want]),
        ("first new section at the stub's SizeOfImage",
         bool(new) and new[0][2] == base + align(int(stub_hdr["SizeOfImage"], 16), sect_align)),
    ]
    prev_end = None
    for (name, size, vma, off), (_, data) in zip(new, want):
        label = f"{name} at {vma:#x}"
        checks += [
            (f"{label}: size is the payload's length", size == len(data)),
            (f"{label}: page-aligned right after the previous", vma % sect_align == 0 and
             (prev_end is None or vma == align(prev_end, sect_align))),
            (f"{label}: file offset aligned, past the headers",
             off % file_align == 0 and off >= int(hdr["SizeOfHeaders"], 16)),
            (f"{label}: file bytes equal the input", image[off:off + size] == data),
        ]
        prev_end = vma + size
    ranges = sorted((off, off + size) for _, size, _, off in secs)
    mem = sorted((vma, vma + size) for _, size, vma, _ in secs)
    raw_total = sum(align(len(d), file_align) for _, d in want)
    checks += [
        ("no two sections overlap in the file", all(a[1] <= b[0] for a, b in zip(ranges, ranges[1:]))),
        ("no two sections overlap in memory", all(a[1] <= b[0] for a, b in zip(mem, mem[1:]))),
        ("SizeOfImage covers the last section, page-aligned",
         int(hdr["SizeOfImage"], 16) == align(prev_end - base, sect_align)),
        ("SizeOfInitializedData grew by the raw sizes",
         int(hdr["SizeOfInitializedData"], 16) == int(stub_hdr["SizeOfInitializedData"], 16) + raw_total),
        ("file ends with the last section's aligned data", len(image) == new[-1][3] + align(new[-1][1], file_align)),
        ("CheckSum is 0", int(hdr["CheckSum"], 16) == 0),
        ("still PE32+ EFI application", hdr["Magic"] == "020b" and hdr["Subsystem"] == "0000000a"),
        ("SizeOfHeaders kept", hdr["SizeOfHeaders"] == stub_hdr["SizeOfHeaders"]),
    ]
    status = report(checks)
    if status == 0:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("kept " + work)
    return status


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
