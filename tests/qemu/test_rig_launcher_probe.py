"""The rig end to end: under OVMF with a TPM, the launcher prepares the firmware and
starts the probe twice, first with chosen load options and an initrd it serves over
LoadFile2, then with shell arguments and no initrd. The host checks what the probe
reports against what it put in: the options' exact bytes, the initrd's hash and member
list, variables and tables, and an event log whose replay gives the TPM's own PCRs, the
probe's image measured with the digest computed here.

The disk has 4096-byte sectors and a partition before the ESP; the machine has a
virtio RNG and SMBIOS OEM strings, all of which the reports must show.
"""
import hashlib
import os
import struct
import subprocess
import sys

import rig
import tcg_log
from pe import authenticode_digest

PROBE_PATH = "/EFI/korvane/probe.efi"
PROBE_STATUS = rig.efi_error(21)  # EFI_ABORTED: a status only the probe returns here
# Not NUL-terminated, odd length, bytes of every kind.
LOAD_OPTIONS = "console=ttyS0 root=/dev/vda ä".encode("utf-16-le") + b"\x00\xff\x01"
OEM_STRINGS = ["io.korvane.rig=first, with a comma", "second"]
SHELL_ARGS = ["probe.efi", "--flag", "value with spaces"]
SEED = bytes(range(32))

FW_VARIABLE = (rig.LOADER_INTERFACE_VENDOR_GUID, "LoaderFirmwareInfo")
FW_VARIABLE_VALUE = "set by the launcher\0".encode("utf-16-le")


def initrd():
    """Two archives as a boot stub would join them, with zero fill between and behind."""
    first = [
        ("etc", 0o40755, b""),
        ("etc/hostname", 0o100644, b"korvane\n"),
        ("init", 0o100755, os.urandom(5001)),
        ("bin/sh", 0o120777, b"busybox"),
        ("empty", 0o100600, b""),
    ]
    second = [(".extra/credentials/token.cred", 0o100400, b"secret")]
    data = rig.newc_archive(first) + bytes(12) + rig.newc_archive(second) + bytes(508)
    return data, rig.member_list(first) + rig.member_list(second)


def devicetree(workdir):
    source = os.path.join(workdir, "test.dts")
    with open(source, "w") as f:
        f.write('/dts-v1/;\n/ { model = "korvane rig"; compatible = "korvane,rig"; };\n')
    return subprocess.run(["dtc", "-I", "dts", "-O", "dtb", source], check=True, capture_output=True).stdout


def main(launcher, probe):
    m = rig.Machine("rig-launcher-probe", timeout=240, tpm=True, rng=True, oem_strings=OEM_STRINGS,
                    sector_size=4096, partitions_before=[rig.Partition(8 * rig.MIB, name="before")],
                    partitions_after=[rig.Partition(4 * rig.MIB, name="after")])
    initrd_data, members = initrd()
    dtb = devicetree(m.workdir)
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=launcher)
    m.esp.put(PROBE_PATH, source=probe)
    m.esp.put("/initrd.cpio", data=initrd_data)
    m.esp.put("/probe.conf", data=rig.config_text([("status", PROBE_STATUS)]))
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([
        ("var", rig.variable_spec(*FW_VARIABLE)),
        ("var.attributes", 6),
        ("var.data", FW_VARIABLE_VALUE),
        ("report_var", rig.variable_spec(*FW_VARIABLE)),
        ("table", str(rig.EFI_DTB_TABLE_GUID)),
        ("table.data", dtb),
        ("table", str(rig.RANDOM_SEED_TABLE_GUID)),
        ("table.data", struct.pack("<I", len(SEED)) + SEED),
        ("protocol", "dt_fixup"),
        ("protocol", "shim_lock"),
        ("protocol", "console_control"),
        ("load_options", LOAD_OPTIONS),
        ("initrd", "file:/initrd.cpio"),
        ("start", PROBE_PATH),
        *[("shell_arg", a) for a in SHELL_ARGS],
        ("start", PROBE_PATH),
    ]))
    r = m.boot()
    c = rig.Checks()
    launcher_report = r.report.source("launcher")
    runs = r.report.runs("probe")

    c.equal("launcher powered off with verdict 1", r.verdict, 1)
    c.report_parses(r)
    c.equal("launcher followed every instruction", launcher_report.get1("config.errors"), 0)
    starts = launcher_report.records("start")
    c.equal("probe ran twice and completed both reports", [run.complete for run in runs], [True, True])
    c.equal("launcher reported both starts", len(starts), 2)
    if len(runs) != 2 or len(starts) != 2 or not launcher_report.complete:
        return c.finish(m, r)
    first, second = runs

    # The disk as the launcher's device sees it.
    c.equal("ESP block size", launcher_report.get1("device.block_size"), 4096)
    c.equal("ESP partition number", launcher_report.get1("device.partition.number"), 2)
    c.equal("ESP partition start", launcher_report.get1("device.partition.start"), m.esp.partition.first_lba)
    c.equal("ESP partition GUID", launcher_report.get1("device.partition.signature"),
            m.esp.partition_guid.bytes_le)

    # First start: load options and the launcher's initrd.
    c.equal("load options size", first.get1("image.load_options.size"), len(LOAD_OPTIONS))
    c.equal("load options bytes", first.bytes("image.load_options"), LOAD_OPTIONS)
    c.equal("initrd size query", first.get1("initrd.size_query.status"), rig.EFI_BUFFER_TOO_SMALL)
    c.equal("initrd size", first.get1("initrd.size"), len(initrd_data))
    c.equal("initrd boot-policy load refused", first.get1("initrd.boot_policy.status"), rig.EFI_UNSUPPORTED)
    c.equal("initrd load", first.get1("initrd.load.status"), rig.EFI_SUCCESS)
    c.equal("initrd SHA-256 (probe's own SHA-256)", first.get1("initrd.sha256"),
            hashlib.sha256(initrd_data).digest())
    c.equal("initrd bytes", first.bytes("initrd.data"), initrd_data)
    got = [(rec["name"].decode(), rec["mode"], rec["size"]) for rec in first.records("initrd.member")]
    c.equal("initrd member list", got, members)
    c.equal("initrd walked to its end", first.get1("initrd.newc.complete"), 1)

    variables = rig.variables(first)
    fw = variables.get(FW_VARIABLE, {})
    c.equal("pre-set variable seen by the probe", (fw.get("attributes"), fw.get("data")), (6, FW_VARIABLE_VALUE))
    sb = variables.get((rig.EFI_GLOBAL_VARIABLE, "SecureBoot"), {})
    c.equal("Secure Boot off", sb.get("data"), b"\0")
    c.equal("absent variable reported absent", variables.get((rig.LOADER_INTERFACE_VENDOR_GUID, "StubInfo"),
                                                             {}).get("status"), rig.EFI_NOT_FOUND)

    c.equal("devicetree table", (first.get1("table.devicetree.size"), first.get1("table.devicetree.sha256")),
            (len(dtb), hashlib.sha256(dtb).digest()))
    c.equal("random-seed table", (first.get1("table.random_seed.size"), first.get1("table.random_seed.seed")),
            (len(SEED), SEED))
    c.equal("firmware RNG", (first.get1("rng.locate_status"), first.get1("rng.status")), (0, 0))
    oem = [first.get1(f"smbios.oem.{i}") for i in range(first.get1("smbios.oem_count", 0))]
    c.equal("SMBIOS OEM strings", oem, OEM_STRINGS)

    # The TPM: replay of the log against the PCRs the TPM reports, in every bank.
    log = rig.check_tpm_replay(c, first)
    if log is None:
        return c.finish(m, r)
    for bank in log.banks:
        replayed = log.replay(bank)
        c.true(f"{bank}: PCRs 0-7 have events", all(i in replayed for i in range(8)), sorted(replayed))
    separators = log.find(type=tcg_log.EV_SEPARATOR)
    c.true("separator digests hash their data",
           separators and all(d == hashlib.new(b, e.data).digest() for e in separators for b, d in e.digests.items()))
    apps = log.find(pcr=4, type=tcg_log.EV_EFI_BOOT_SERVICES_APPLICATION)
    with open(probe, "rb") as f:
        probe_digest = authenticode_digest(f.read())
    c.true("probe image measured into PCR 4 with the host's digest",
           any(e.digests.get("sha256") == probe_digest for e in apps), [e.digests.get("sha256").hex() for e in apps])

    # Second start: shell arguments, no initrd provider.
    c.equal("shell arguments", [second.get1(f"shell.argv.{i}") for i in range(second.get1("shell.argc", 0))],
            SHELL_ARGS)
    c.equal("no initrd provider", second.get1("initrd.locate_status"), rig.EFI_NOT_FOUND)
    c.equal("no load options", second.get1("image.load_options.size"), 0)

    # The launcher's side of both starts and what was left behind.
    c.equal("probe's status reached the launcher", [s.get("status") for s in starts], [PROBE_STATUS] * 2)
    c.equal("initrd provider called three times", starts[0].get("initrd_calls"), 3)
    c.equal("initrd provider removed", starts[0].get("initrd_uninstall_status"), rig.EFI_SUCCESS)
    c.equal("no LoadFile2 left on the initrd path", launcher_report.get1("after.initrd_path.status"),
            rig.EFI_NOT_FOUND)
    c.true("probe unloaded after each start",
           all(s.get("loaded_images_after") == s.get("loaded_images_before") for s in starts))
    c.equal("firmware's image-authentication hooks untouched", [s.get("security_hooks_kept") for s in starts],
            [1, 1])
    after = rig.variables(launcher_report, "after.var").get(FW_VARIABLE, {})
    c.equal("variable still set afterwards", after.get("data"), FW_VARIABLE_VALUE)
    c.equal("devicetree table still installed", launcher_report.get1("after.table.devicetree.present"), 1)
    c.equal("test protocols installed and unused",
            [launcher_report.get1(f"{p}.{k}") for p in ("dt_fixup", "shim_lock", "console_control")
             for k in ("installed", "calls" if p != "console_control" else "set_calls")], [1, 0, 1, 0, 1, 0])
    return c.finish(m, r)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
