"""The stub's sidecar archives and random-seed refresh under OVMF, with images made by
korvane-uki around the built stub and the probe as their kernel image (".ovlan").

  sidecars   swtpm and virtio-rng; a GPT disk whose ESP is its second partition. The
             launcher starts b.efi (.osrel only, no drop-in directory of its own),
             then a.efi (.initrd, .osrel, .pcrsig, .pcrpkey, a .profile) with
             credentials, system and configuration extensions and files that are no
             drop-ins in a.efi.extra.d, and credentials in \\loader\\credentials.
             The probe's initrd holds the archives in slot order, byte for byte as the
             stub's writer makes them (names sorted, modes 040555/040500/0100400/0100444);
             each archive's EV_IPL event in PCR 12 or 13 has the SHA-256 of the bytes
             the probe received; the StubPcr variables follow the measured flags (b.efi:
             an empty credentials archive, nothing announced for PCR 12 or 13);
             "\\loader\\random-seed" is rewritten (read back from the disk image
             afterwards) and each start's seed table has 32 bytes, differs from the
             old file, from the other start's table and from the new file.
  sector4k   4096-byte sectors, the ESP between two other partitions: the seed file of
             exactly 32 bytes is refreshed and a table published; a global credential
             reaches the kernel image.
  read_only  the disk attached read-only: no seed table, the file unchanged, and not a
             single message from the stub.

Usage: test_stub_sidecars.py sidecars|sector4k|read_only KORVANE_UKI STUB LAUNCHER PROBE
"""
import hashlib
import os
import re
import sys

import newc
import ovlan_road
import rig
import uki
from test_stub_handover import assemble, write
from test_uki_boot import native_kernel as with_image_version_3

LOADER = rig.LOADER_INTERFACE_VENDOR_GUID
SEED_PATH = "/loader/random-seed"
OLD_SEED = bytes((i * 37 + 11) & 0xFF for i in range(512))
INITRD = rig.newc_archive([("etc", 0o40755, b""), ("etc/motd", 0o100644, b"sidecars\n")])
OS_RELEASE = b"ID=korvane\nVERSION_ID=12\n"
PCRSIG = b'{"sha256": []}\n'
PCRPKEY = b"-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n"
PROFILE = b"ID=only\nTITLE=the one profile\n"
OWN_DIR = "/EFI/korvane/a.efi.extra.d"
# Drop-ins of a.efi (name -> bytes), and files there that are none.
OWN_FILES = {
    "b.cred": b"second credential\n", "A.cred": b"first", "x.raw": bytes(range(256)) * 9, "Y.RAW": b"sysext Y",
    "z.confext.raw": b"confext z\n", "w.ConfExt.Raw": b"confext w\n",
}
NOT_DROP_INS = {".hidden.cred": b"hidden", "notes.txt": b"notes", "cred": b"no suffix", "d.cred/inner.cred": b"in"}
GLOBAL_FILES = {"g.cred": b"global g\n", "H.CRED": b"global H\n"}
STUB_MESSAGE = re.compile(r"[\w.-]+\.cpp:\d+@\w+: ")
# What the stub says each time its kernel image returns, as the probe does.
KERNEL_RETURNED = "Error starting kernel image: Success"


def drop_ins(files, match, exclude=None):
    """The files of a directory the stub packs, in its order (UCS-2 code units)."""
    chosen = [(name, data) for name, data in files.items()
              if name.lower().endswith(match) and not (exclude and name.lower().endswith(exclude))]
    return sorted(chosen, key=lambda f: f[0].encode("utf-16-be"))


CREDENTIALS = newc.stub_archive(".extra/credentials", 0o500, 0o400, drop_ins(OWN_FILES, ".cred"))
GLOBAL_CREDENTIALS = newc.stub_archive(".extra/global_credentials", 0o500, 0o400, drop_ins(GLOBAL_FILES, ".cred"))
SYSEXT = newc.stub_archive(".extra/sysext", 0o555, 0o444, drop_ins(OWN_FILES, ".raw", ".confext.raw"))
CONFEXT = newc.stub_archive(".extra/confext", 0o555, 0o444, drop_ins(OWN_FILES, ".confext.raw"))
OSREL_ARCHIVE = newc.embedded_archive("os-release", OS_RELEASE)
# (what, bytes, the measurement's PCR and description) in slot order.
A_ARCHIVES = [
    (".initrd", INITRD, None),
    ("credentials", CREDENTIALS, (12, "Credentials initrd")),
    ("global credentials", GLOBAL_CREDENTIALS, (12, "Global credentials initrd")),
    ("system extensions", SYSEXT, (13, "System extension initrd")),
    ("configuration extensions", CONFEXT, (12, "Configuration extension initrd")),
    (".pcrsig", newc.embedded_archive("tpm2-pcr-signature.json", PCRSIG), None),
    (".pcrpkey", newc.embedded_archive("tpm2-pcr-public-key.pem", PCRPKEY), None),
    (".osrel", OSREL_ARCHIVE, None),
    (".profile", newc.embedded_archive("profile", PROFILE), None),
]
B_ARCHIVES = [
    ("global credentials", GLOBAL_CREDENTIALS, (12, "Global credentials initrd")),
    (".osrel", OSREL_ARCHIVE, None),
]


def received_archives(run):
    """The archives of the initrd the probe received: (bytes, the probe's SHA-256)."""
    data = run.bytes("initrd.data")
    return [(data[a["offset"]:a["offset"] + a["size"]], a["sha256"]) for a in run.records("initrd.archive")]


def check_initrd(c, label, run, want):
    got = received_archives(run)
    c.equal(f"{label}: the initrd holds the archives in slot order, joined as the stub joins them",
            run.bytes("initrd.data"), ovlan_road.combined_initrd([data for _what, data, _m in want]))
    c.equal(f"{label}: the probe found {len(want)} archives", len(got), len(want))
    for (what, data, _m), (got_data, got_sha) in zip(want, got):
        c.equal(f"{label}: {what}: the stub's exact bytes", got_data, data)
        c.equal(f"{label}: {what}: the probe's SHA-256 of what it received", got_sha, hashlib.sha256(data).digest())
    members = [(m["name"].decode(), m["mode"]) for m in run.records("initrd.member")]
    c.true(f"{label}: the embedded files' directory and modes",
           ((".extra", 0o40555) in members and (".extra/os-release", 0o100444) in members), members)


def check_measurements(c, label, run, want, after):
    """The archives' EV_IPL events of this start: PCR, description and the SHA-256 of the
    bytes the probe received, in the order they were measured."""
    log = rig.tpm_event_log(run)
    events = [(e.pcr, uki.ipl_description(e.data), e.digests.get("sha256")) for e in log.events
              if e.offset >= after and e.pcr in (12, 13) and e.type == uki.EV_IPL]
    received = {what: sha for (what, _d, _m), (_data, sha) in zip(want, received_archives(run))}
    c.equal(f"{label}: PCR 12/13 events: one per archive, its digest the SHA-256 of what the probe received",
            events, [(m[0], m[1], received.get(what)) for what, _d, m in want if m])
    return max((e.offset for e in log.events), default=0) + 1


def check_variables(c, label, run, pcrs):
    got = rig.variables(run)
    for name in ("StubPcrKernelImage", "StubPcrKernelParameters", "StubPcrInitRDSysExts", "StubPcrInitRDConfExts"):
        v = got.get((LOADER, name), {})
        if name in pcrs:
            c.equal(f"{label}: {name} announces PCR {pcrs[name]}", v.get("data"), uki.ucs2z(str(pcrs[name])))
        else:
            c.equal(f"{label}: {name} not written", v.get("status"), rig.EFI_NOT_FOUND)


def seed_table(run):
    return run.get1("table.random_seed.present"), run.get1("table.random_seed.size"), run.get1("table.random_seed.seed")


def check_refreshed(c, m, tables, old):
    """The file after the boot, against the old one and the tables the starts saw."""
    new = m.esp.get(SEED_PATH)
    c.equal("the seed file keeps its size", len(new or b""), len(old))
    if not new:
        return
    c.true("its first 32 bytes are a new seed", new[:32] != old[:32] and any(new[:32]), new[:32].hex())
    c.equal("every byte after them is zero", new[32:], bytes(len(old) - 32))
    for i, (present, size, seed) in enumerate(tables):
        c.equal(f"start {i}: a seed table of 32 bytes", (present, size), (1, 32))
        c.true(f"start {i}: its seed differs from the old file's", seed != old[:32])
        c.true(f"start {i}: and from the file's new seed", seed != new[:32])
    c.equal("each start's table differs from the others'", len({t[2] for t in tables}), len(tables))


def stub_messages(r):
    text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", r.serial_text())
    return [line for line in text.splitlines() if STUB_MESSAGE.search(line) and KERNEL_RETURNED not in line]


def build(tool, stub, probe, d, name, sections):
    kernel = with_image_version_3(probe, d)
    files = {n: write(d, n, data) for n, data in [
        ("initrd.img", INITRD), ("os-release", OS_RELEASE), ("pcrsig.json", PCRSIG), ("pcrpkey.pem", PCRPKEY),
        ("profile", PROFILE)]}
    args = ["--ovlan", kernel]
    for option, f in sections:
        args += [option, files[f]]
    path = os.path.join(d, name)
    return path if assemble(tool, stub, path, args) else None


def main_sidecars(tool, stub, launcher, probe):
    m = rig.Machine("stub-sidecars", timeout=300, tpm=True, rng=True, partitions_before=[rig.Partition(8 * rig.MIB)])
    d = m.workdir
    a = build(tool, stub, probe, d, "a.efi", [("--initrd", "initrd.img"), ("--osrel", "os-release"),
                                              ("--pcrsig", "pcrsig.json"), ("--pcrpkey", "pcrpkey.pem"),
                                              ("--profile", "profile")])
    b = build(tool, stub, probe, d, "b.efi", [("--osrel", "os-release")])
    if not a or not b:
        print("FAIL korvane-uki assembled the images")
        return 1
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=launcher)
    m.esp.put("/EFI/korvane/a.efi", source=a)
    m.esp.put("/EFI/korvane/b.efi", source=b)
    for name, data in {**OWN_FILES, **NOT_DROP_INS}.items():
        m.esp.put(f"{OWN_DIR}/{name}", data=data)
    for name, data in GLOBAL_FILES.items():
        m.esp.put(f"/loader/credentials/{name}", data=data)
    m.esp.put(SEED_PATH, data=OLD_SEED)
    m.esp.put("/probe.conf", data=rig.config_text([("status", rig.EFI_SUCCESS)]))
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([
        ("start", "/EFI/korvane/b.efi"),
        ("start", "/EFI/korvane/a.efi"),
    ]))
    r = m.boot()
    c = rig.Checks()
    runs = r.report.runs("probe")
    c.equal("launcher powered off with verdict 1", r.verdict, 1)
    c.equal("the probe ran twice and reported in full", [run.complete for run in runs], [True, True])
    c.equal("the ESP is the disk's second partition", m.esp.partition_number, 2)
    if len(runs) != 2:
        return c.finish(m, r)
    b_run, a_run = runs

    check_initrd(c, "b.efi", b_run, B_ARCHIVES)
    check_initrd(c, "a.efi", a_run, A_ARCHIVES)
    try:
        after = check_measurements(c, "b.efi", b_run, B_ARCHIVES, 0)
        check_measurements(c, "a.efi", a_run, A_ARCHIVES, after)
    except (KeyError, rig.LogError) as e:
        c.true("the event logs parse", False, repr(e))
    rig.check_tpm_replay(c, a_run)
    # b.efi: its own credentials archive is empty, which counts as not measured; no
    # extensions either. a.efi: every archive measured.
    check_variables(c, "b.efi", b_run, {"StubPcrKernelImage": 11})
    check_variables(c, "a.efi", a_run, {"StubPcrKernelImage": 11, "StubPcrKernelParameters": 12,
                                        "StubPcrInitRDSysExts": 13, "StubPcrInitRDConfExts": 12})

    check_refreshed(c, m, [seed_table(b_run), seed_table(a_run)], OLD_SEED)
    tables = [t.get("guid") for t in a_run.records("table")]
    c.equal("a.efi: one seed table, the earlier one replaced",
            sum(str(g).lower() == str(rig.RANDOM_SEED_TABLE_GUID) for g in tables), 1)
    c.equal("no message from the stub but the kernel image's return", stub_messages(r), [])
    return c.finish(m, r)


def boot_one_image(m, tool, stub, launcher, probe, files):
    """Puts a UKI around the probe and the files {path: bytes} on the ESP, boots, and
    starts the UKI once: (boot result, checks, the probe's run or None)."""
    s = build(tool, stub, probe, m.workdir, "s.efi", [])
    c = rig.Checks()
    if not c.true("korvane-uki assembled the image", s):
        return None, c, None
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=launcher)
    m.esp.put("/EFI/korvane/s.efi", source=s)
    for path, data in files.items():
        m.esp.put(path, data=data)
    m.esp.put("/probe.conf", data=rig.config_text([("status", rig.EFI_SUCCESS)]))
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([("start", "/EFI/korvane/s.efi")]))
    r = m.boot()
    runs = r.report.runs("probe")
    c.equal("launcher powered off with verdict 1", r.verdict, 1)
    c.equal("the probe ran and reported in full", [run.complete for run in runs], [True])
    return r, c, runs[0] if len(runs) == 1 else None


def main_sector4k(tool, stub, launcher, probe):
    m = rig.Machine("stub-seed-4k", timeout=300, rng=True, sector_size=4096, disk_mib=80,
                    partitions_before=[rig.Partition(8 * rig.MIB)], partitions_after=[rig.Partition(8 * rig.MIB)])
    old = OLD_SEED[:32]
    credential = b"on 4 KiB sectors\n"
    r, c, run = boot_one_image(m, tool, stub, launcher, probe,
                               {"/loader/credentials/k.cred": credential, SEED_PATH: old})
    if run:
        c.equal("the global credential reached the kernel image", run.bytes("initrd.data"),
                newc.stub_archive(".extra/global_credentials", 0o500, 0o400, [("k.cred", credential)]))
        check_refreshed(c, m, [seed_table(run)], old)
        c.equal("no message from the stub but the kernel image's return", stub_messages(r), [])
    return c.finish(m, r)


def main_read_only(tool, stub, launcher, probe):
    m = rig.Machine("stub-seed-read-only", timeout=300, rng=True, disk_read_only=True)
    r, c, run = boot_one_image(m, tool, stub, launcher, probe, {SEED_PATH: OLD_SEED})
    if run:
        c.equal("no seed table", run.get1("table.random_seed.present"), 0)
        c.equal("the seed file is as it was", m.esp.get(SEED_PATH), OLD_SEED)
        c.equal("no message from the stub but the kernel image's return", stub_messages(r), [])
    return c.finish(m, r)


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:6]
    sys.exit({"sidecars": main_sidecars, "sector4k": main_sector4k, "read_only": main_read_only}[mode](*args))
