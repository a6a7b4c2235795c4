"""The probe on a bare machine: OVMF starts it as the removable-media boot loader, with
no TPM, no RNG device and nobody serving an initrd. It must report each of them absent,
follow its instruction file (an extra variable, lines it cannot follow) and power the
machine off with the verdict the file names."""
import struct
import sys

import rig

VERDICT = 0x2A
EXTRA = (rig.LOADER_INTERFACE_VENDOR_GUID, "LoaderSystemToken")


def main(probe):
    m = rig.Machine("rig-probe-bare", timeout=120)
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=probe)
    m.esp.put("/probe.conf", data=rig.config_text([
        ("var", rig.variable_spec(*EXTRA)),
        ("no_such_instruction", 1),
        ("poweroff", 0),  # would read as QEMU's own failure
        ("poweroff", VERDICT),
    ]))
    r = m.boot()
    c = rig.Checks()
    p = r.report.source("probe")

    c.equal("probe powered off with its verdict", r.verdict, VERDICT)
    c.report_parses(r)
    c.true("report complete", p.complete)
    c.equal("instruction file found", p.get1("config.found"), 1)
    c.equal("unknown instruction and verdict 0 reported by line", p.get("config.error_line"), [2, 3])
    path = "\\EFI\\BOOT\\BOOTX64.EFI\0".encode("utf-16-le")
    file_node = bytes([4, 4]) + struct.pack("<H", 4 + len(path)) + path
    c.equal("image path as the firmware loaded it", p.get1("image.file_path"), file_node + b"\x7f\xff\x04\x00")
    c.equal("no TPM", p.get1("tcg2.locate_status"), rig.EFI_NOT_FOUND)
    c.true("no PCR values without a TPM", not rig.tpm_pcrs(p))
    c.equal("no RNG", p.get1("rng.locate_status"), rig.EFI_NOT_FOUND)
    c.equal("no initrd provider", p.get1("initrd.locate_status"), rig.EFI_NOT_FOUND)
    c.equal("no devicetree, no random seed",
            (p.get1("table.devicetree.present"), p.get1("table.random_seed.present")), (0, 0))
    c.equal("no SMBIOS OEM strings", p.get1("smbios.oem_count"), 0)
    variables = rig.variables(p)
    c.equal("Secure Boot off, setup mode",
            [variables.get((rig.EFI_GLOBAL_VARIABLE, n), {}).get("data") for n in ("SecureBoot", "SetupMode")],
            [b"\0", b"\x01"])
    extra = variables.get(EXTRA, {})
    c.equal("extra variable reported absent", (extra.get("status"), extra.get("size")), (rig.EFI_NOT_FOUND, 0))
    c.equal("all variables reported", p.get1("var.count"), 16)
    return c.finish(m, r)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
