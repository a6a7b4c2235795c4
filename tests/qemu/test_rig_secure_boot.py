"""The rig's Secure Boot mode: OVMF with the snakeoil keys enrolled, a TPM behind
tpm-crb. The launcher and the probe, signed here with the snakeoil key, run; the
firmware refuses the unsigned probe; the signed one reports Secure Boot enabled and
user mode, and its event log accounts for every PCR of the TPM in every bank."""
import sys

import rig
import tcg_log

SIGNED = "/EFI/korvane/probe.efi"
UNSIGNED = "/EFI/korvane/unsigned.efi"
PROBE_STATUS = rig.EFI_SUCCESS


def main(launcher, probe):
    m = rig.Machine("rig-secure-boot", timeout=240, firmware="ovmf-secboot", tpm="crb")
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=m.sign(launcher))
    m.esp.put(SIGNED, source=m.sign(probe))
    m.esp.put(UNSIGNED, source=probe)
    m.esp.put("/probe.conf", data=rig.config_text([("status", PROBE_STATUS)]))
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([
        ("start", UNSIGNED),
        ("load_options", "signed".encode("utf-16-le")),
        ("start", SIGNED),
    ]))
    r = m.boot()
    c = rig.Checks()
    launcher_report = r.report.source("launcher")
    probe_report = r.report.source("probe")
    starts = launcher_report.records("start")

    c.equal("signed launcher ran and powered off with verdict 1", r.verdict, 1)
    c.report_parses(r)
    c.equal("two starts reported", len(starts), 2)
    if len(starts) != 2:
        return c.finish(m, r)
    unsigned, signed = starts
    # OVMF's LoadImage refuses an image that db does not trust with EFI_ACCESS_DENIED.
    c.equal("unsigned probe refused", unsigned.get("load_status"), rig.EFI_ACCESS_DENIED)
    c.true("refused probe never ran", "status" not in unsigned)
    c.equal("refused image left nothing loaded", launcher_report.get1("after.loaded_images"),
            unsigned.get("loaded_images_before"))
    c.equal("signed probe loaded", signed.get("load_status"), rig.EFI_SUCCESS)
    c.equal("signed probe's status reached the launcher", signed.get("status"), PROBE_STATUS)
    c.equal("firmware's image-authentication hooks untouched", signed.get("security_hooks_kept"), 1)
    c.equal("probe ran once and completed its report", [run.complete for run in r.report.runs("probe")], [True])
    c.equal("probe saw its load options", probe_report.bytes("image.load_options"), "signed".encode("utf-16-le"))

    variables = rig.variables(probe_report)
    for name, want in (("SecureBoot", b"\x01"), ("SetupMode", b"\x00")):
        c.equal(f"{name} as the probe read it", variables.get((rig.EFI_GLOBAL_VARIABLE, name), {}).get("data"), want)

    log = rig.check_tpm_replay(c, probe_report)
    if log is not None:
        measured = [tcg_log.variable_event(e.data)
                    for e in log.find(pcr=7, type=tcg_log.EV_EFI_VARIABLE_DRIVER_CONFIG)]
        c.equal("SecureBoot 1 measured into PCR 7",
                [value for vendor, name, value in measured if (vendor, name) == (rig.EFI_GLOBAL_VARIABLE, "SecureBoot")],
                [b"\x01"])
    return c.finish(m, r)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
