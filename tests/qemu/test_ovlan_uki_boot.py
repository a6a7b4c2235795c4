"""The whole road in real firmware: OVMF -> korvane-stub -> ovlan -> test kernel.

  road    two boots side by side, both with virtio-rng:
          - the launcher starts a UKI (korvane-uki: the stub, ovlan, a microcode and
            an initrd archive, a command line of more than 2047 bytes with non-ASCII
            text) with swtpm and an earlier random-seed table; the launcher reports
            the TPM's log and PCRs at ExitBootServices
          - the launcher starts ovlan itself, first naming a missing initrd file
            (the start fails), then "initrd=\\a.img initrd=/b.img"
          and their placements must differ, the virtual offset too (should the two
          offsets agree, as two random ones do about once in 500 boots, the second
          boot runs once more and its offset must differ)
  fixed   the launcher starts ovlan with "nokaslr noinitrd", an initrd it serves,
          a "RandomSeed" variable and an earlier random-seed table, without RNG

Usage: test_ovlan_uki_boot.py road OVLAN LAUNCHER KERNEL_ELF STUB UKI_TOOL
       test_ovlan_uki_boot.py fixed OVLAN LAUNCHER KERNEL_ELF
"""
import struct
import sys
import threading

import newc
import ovlan_road as road
import rig
from test_ovlan_efi_boot import efi_type_at

MIB = 1 << 20
EFI_NOT_FOUND = rig.EFI_NOT_FOUND


def utf16(text):
    return text.encode("utf-16-le")


def seed_table(seed):
    return struct.pack("<I", len(seed)) + seed


def long_command_line():
    """More than 2047 bytes of UTF-8 with two- and three-byte characters, so that the
    kernel image cuts it at a space."""
    words = ["console=ttyS0", "korvane.caf\u00e9=\u20ac5"]
    i = 0
    while len(" ".join(words).encode()) < 2100:
        words.append(f"w{i:03d}=\u00e9t\u00e9")
        i += 1
    return " ".join(words)


UCODE_MEMBERS = [("kernel", 0o40755, b""), ("kernel/x86/microcode/GenuineIntel.bin", 0o100644, bytes(range(256)) * 3)]
INITRD_MEMBERS = [("init", 0o100755, b"#!/bin/sh\necho korvane\n"), ("etc", 0o40755, b""),
                  ("etc/payload.bin", 0o100644, bytes((i * 7 + 3) & 0xFF for i in range(70001)))]


def first_free_slot(kernel, phys):
    """The lowest 2 MiB-aligned start from 16 MiB where the final memory map leaves room
    for the kernel's pages (at phys): free memory, or those pages themselves."""
    mmap = kernel.records("efi.mmap")
    size = next((d["pages"] * 4096 for d in mmap if d["phys"] == phys), 0)
    free = []
    for d in sorted(mmap, key=lambda d: d["phys"]):
        if d["type"] != 7 and d["phys"] != phys:
            continue
        start, end = d["phys"], d["phys"] + d["pages"] * 4096
        if free and free[-1][1] == start:
            free[-1] = (free[-1][0], end)
        else:
            free.append((start, end))
    for start, end in free:
        slot = -(-max(start, 16 * MIB) // (2 * MIB)) * 2 * MIB
        if slot + size <= end:
            return slot
    return None


def check_placement(c, label, kernel, span, randomised):
    g = kernel.get1
    c.equal(f"{label}: the kernel proper ran and its checks passed", (kernel.complete, g("verdict")), (True, 1))
    fixed_at = None if randomised else first_free_slot(kernel, g("phys.base", 0))
    return road.check_placement(c, label, kernel, randomised, fixed_at, "the first free slot in memory-map order",
                                span)


def check_initrd(c, label, kernel, data, members):
    g = kernel.get1
    c.equal(f"{label}: the initrd's size", g("initrd.size"), len(data))
    c.equal(f"{label}: the initrd's bytes (sha256)", g("initrd.sha256"), road.sha256(data))
    if members is not None:
        got = [(m.get("name", b"").rstrip(b"\0").decode(), m.get("mode"), m.get("size"))
               for m in kernel.records("initrd.member")]
        c.equal(f"{label}: the initrd's members", got, members)
    c.equal(f"{label}: the initrd table names the same bytes", road.initrd_table(kernel),
            (g("initrd.addr"), g("initrd.size")))
    mmap = kernel.records("efi.mmap")
    table = road.config_table(kernel, road.INITRD_MEDIA_GUID) or {}
    c.equal(f"{label}: the initrd and its table are EfiLoaderData",
            (efi_type_at(mmap, g("initrd.addr", 0)), efi_type_at(mmap, table.get("addr", 0))), (2, 2))


def boot_uki(c, args, results):
    ovlan, launcher, stub, tool = args["ovlan"], args["launcher"], args["stub"], args["tool"]
    m = rig.Machine("ovlan-uki-road", timeout=300, tpm=True, rng=True)
    results["uki"] = (m, None)
    cmdline = long_command_line()
    ucode, initrd = newc.newc_archive(UCODE_MEMBERS), newc.newc_archive(INITRD_MEMBERS, start_inode=10)
    uki = m.path("uki.efi")
    ok, out = road.assemble_uki(tool, stub, ovlan, uki, cmdline, {
        "--ucode": road.write(m.path("ucode.img"), ucode), "--initrd": road.write(m.path("initrd.img"), initrd)})
    if not c.true("uki: korvane-uki assembled the image", ok, out):
        return
    earlier = bytes(range(0xA0, 0xC0))
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=launcher)
    m.esp.put("/EFI/Linux/uki.efi", source=uki)
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([
        ("table", f"{road.RANDOM_SEED_GUID}"), ("table.data", seed_table(earlier)),
        ("exit_hook", 1),
        ("start", "/EFI/Linux/uki.efi"),
    ]))
    r = m.boot()
    results["uki"] = (m, r)
    kernel, launch = r.report.source("kernel"), r.report.source("launcher")
    text = r.serial_text().replace("\r", "")

    want_cmdline = road.command_line_bytes(cmdline)
    c.true("uki: the .cmdline is longer than the kernel's limit", len(cmdline.encode()) > 2047)
    c.equal("uki: the command line is the UTF-8 of .cmdline, cut at a space", kernel.bytes("cmdline"), want_cmdline)
    c.true("uki: the cut is reported", f"EFI stub: ERROR: Command line is too long: truncated to {len(want_cmdline)} "
           "bytes\n" in text)
    combined = road.combined_initrd([ucode, initrd])
    check_initrd(c, "uki", kernel, combined, newc.member_list(UCODE_MEMBERS) + newc.member_list(INITRD_MEMBERS))
    placement = check_placement(c, "uki", kernel, args["span"], True)
    seed = road.random_seed(kernel) or b""
    c.equal("uki: the random-seed table is 32 RNG bytes and the earlier seed", (len(seed), seed[32:]), (64, earlier))
    seed_table_addr = (road.config_table(kernel, road.RANDOM_SEED_GUID) or {}).get("addr", 0)
    c.equal("uki: the random-seed table is EfiACPIReclaimMemory", efi_type_at(kernel.records("efi.mmap"),
                                                                             seed_table_addr), 9)
    c.true("uki: the RNG part is no copy of the earlier seed", seed[:32] not in (earlier, bytes(32)))

    # The measurements, as the TPM's log and PCRs stood at ExitBootServices.
    c.equal("uki: the launcher's hook reported at ExitBootServices", launch.get1("exit_hook.end"), 0)
    if "tcg2.log.chunk" not in launch:
        c.true("uki: the TPM's log was reported", False)
        return
    log = rig.tpm_event_log(launch)
    options = utf16(cmdline) + b"\0\0"
    c.equal("uki: PCR 9 holds the load options and the initrd, as tagged events", road.tagged_events(log), [
        (road.LOAD_OPTIONS_TAG, b"LOADED_IMAGE::LoadOptions\0", road.sha256(options)),
        (road.INITRD_TAG, b"Ovlan initrd\0", road.sha256(combined)),
    ])
    for bank in log.banks:
        c.equal(f"uki: PCR 9 replayed from the log equals the TPM's ({bank})",
                log.replay(bank).get(9), rig.tpm_pcrs(launch, bank).get(9))
    results["uki_placement"] = placement


def boot_files(c, args, results, name="files"):
    m = rig.Machine(f"ovlan-uki-{name}", timeout=300, rng=True)
    results[name] = (m, None)
    a, b = bytes((i * 13) & 0xFF for i in range(5000)), newc.newc_archive(INITRD_MEMBERS[:1])
    # Non-ASCII beyond the basic multilingual plane too: the launcher hands UTF-16 over as it is.
    options = "initrd=\\a.img initrd=/b.img korvane.smile=\U0001F600 caf\u00e9"
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=args["launcher"])
    m.esp.put("/EFI/ovlan/ovlan.efi", source=args["ovlan"])
    m.esp.put("/a.img", data=a)
    m.esp.put("/b.img", data=b)
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([
        ("load_options", utf16("quiet initrd=\\missing.img")),
        ("start", "/EFI/ovlan/ovlan.efi"),
        ("load_options", utf16(options)),
        ("start", "/EFI/ovlan/ovlan.efi"),
    ]))
    r = m.boot()
    results[name] = (m, r)
    kernel, launch = r.report.source("kernel"), r.report.source("launcher")
    text = r.serial_text().replace("\r", "")

    c.equal("files: a missing initrd file fails the start", launch.get1("start.0.status"), EFI_NOT_FOUND)
    first = text.find("EFI stub: ERROR: Failed to open file: missing.img\n")
    second = text.find("EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\n")
    tail = text.find("EFI stub: ERROR: efi_stub_entry() failed!\n")
    c.true("files: the missing file's messages, in order", 0 <= first < second < tail, f"{first}, {second}, {tail}")
    c.equal("files: the command line is the UTF-8 of the options (no NUL in them)", kernel.bytes("cmdline"),
            options.encode("utf-8"))
    # a is no archive: nothing to list, the bytes say it all.
    check_initrd(c, "files", kernel, a + b, None)
    results[f"{name}_placement"] = check_placement(c, name, kernel, args["span"], True)
    seed = road.random_seed(kernel)
    c.equal("files: the random-seed table holds the RNG's 32 bytes alone", len(seed or b""), 32)


def run_road(args):
    c = rig.Checks()
    results = {}
    threads = [threading.Thread(target=f, args=(c, args, results)) for f in (boot_uki, boot_files)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    a, b = results.get("uki_placement"), results.get("files_placement")
    c.true("the placement varies between boots", a is not None and b is not None and a != b, f"{a} vs {b}")
    offsets = [p[1] for p in (a, b) if p is not None]
    if len(offsets) == 2 and offsets[0] == offsets[1]:
        # Two random offsets agree about once in 500 boots; a fixed one always does.
        boot_files(c, args, results, "files_again")
        again = results.get("files_again_placement")
        offsets += [again[1]] if again is not None else []
    c.true("the virtual offset is not always the same", len(set(offsets)) > 1,
           ", ".join(f"{d:#x}" for d in offsets))
    boots = [results[name] for name in ("uki", "files", "files_again") if name in results]
    failed = not all(ok for _n, ok, _d in c.results)
    if failed:
        for m, r in boots:
            if r is not None:
                print(r.describe())
        return c.finish()
    for m, _r in boots:
        m.cleanup()
    return c.finish()


def run_fixed(args):
    c = rig.Checks()
    m = rig.Machine("ovlan-uki-fixed", timeout=300)
    variable = bytes(range(0x10, 0x20))
    earlier = bytes(range(0xE0, 0xE8))
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=args["launcher"])
    m.esp.put("/EFI/ovlan/ovlan.efi", source=args["ovlan"])
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([
        ("var", f"{road.RANDOM_SEED_GUID} RandomSeed"), ("var.data", variable),
        ("table", road.RANDOM_SEED_GUID), ("table.data", seed_table(earlier)),
        ("load_options", utf16("nokaslr noinitrd efi=debug")),
        ("initrd", newc.newc_archive(INITRD_MEMBERS)),
        ("start", "/EFI/ovlan/ovlan.efi"),
    ]))
    r = m.boot()
    kernel = r.report.source("kernel")
    text = r.serial_text().replace("\r", "")
    check_placement(c, "fixed", kernel, args["span"], False)
    g = kernel.get1
    c.equal("fixed: noinitrd loads nothing", (g("initrd.present"), g("hdr.ramdisk_image"), g("hdr.ramdisk_size")),
            (0, 0, 0))
    c.equal("fixed: no initrd table", road.config_table(kernel, road.INITRD_MEDIA_GUID), None)
    c.true("fixed: the served initrd was not asked for", "Loaded initrd" not in text)
    c.equal("fixed: the random-seed table is the variable's bytes, then the earlier seed", road.random_seed(kernel),
            variable + earlier)
    return c.finish(m, r)


def main(argv):
    mode = argv[1]
    args = {"ovlan": argv[2], "launcher": argv[3], "span": road.kernel_span(argv[4])}
    if mode == "road":
        args.update(stub=argv[5], tool=argv[6])
        return run_road(args)
    if mode == "fixed":
        return run_fixed(args)
    print(f"unknown mode {mode}")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
