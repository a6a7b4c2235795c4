"""What the stub measures, announces and lets through, under OVMF with images made by
korvane-uki around the built stub and the probe as their kernel image (".ovlan").

  measured     swtpm and an SMBIOS OEM-string extra; the launcher starts a.efi with
               "@1" (profile 1), then with a caller's line (Secure Boot off). At each
               start the probe reports the TPM's PCRs and event log and the variables:
               PCR 11 from the TPM = the log's replay = the value computed here from
               the image file; PCR 12 holds the profile's tagged event, the caller's
               line and the extra; every loader-interface variable with its bytes and
               attributes, a LoaderFirmwareInfo set before the stub kept, and no
               StubPcrKernelParameters (no credentials were there to measure).
  secure_boot  OVMF with the snakeoil keys, no TPM; signed images around the unsigned
               probe. The unsigned probe is refused before and after a.efi starts it
               through the override (hooks restored), a caller's line is ignored when
               .cmdline exists and used when none does, the base part of an image whose
               line lies in its profiles is locked too, and no StubPcr variable is
               written without a TPM.

Usage: test_stub_trust.py measured|secure_boot KORVANE_UKI STUB LAUNCHER PROBE STUB_VERSION
"""
import hashlib
import os
import re
import sys

import rig
import uki
# Major image version 3, as the system's kernel image carries it (with 0 the stub would
# take the legacy handover); the probe is linked with 0.
from test_stub_handover import assemble, write
from test_uki_boot import native_kernel as with_image_version_3

LOADER = rig.LOADER_INTERFACE_VENDOR_GUID
ATTRIBUTES = 6  # boot-service and runtime access, volatile
CMDLINE = "console=ttyS0 quiet"
PROFILE1_CMDLINE = "profile one"
CALLER = "caller's own line"
EXTRA = "  smbios\textra "                 # sanitised to "smbios extra"
EXTRA_SANITISED = "smbios extra"
PRESET_FIRMWARE_INFO = "set before the stub"
STUB_VARIABLES = ["LoaderDevicePartUUID", "LoaderImageIdentifier", "LoaderFirmwareInfo", "LoaderFirmwareType",
                  "StubInfo", "StubFeatures", "StubProfile", "StubDevicePartUUID", "StubImageIdentifier",
                  "StubPcrKernelImage", "StubPcrKernelParameters", "StubPcrInitRDSysExts", "StubPcrInitRDConfExts"]


def version_text(value):
    return f"{value >> 16}.{value & 0xFFFF:02}"


def expected_variables(m, run, profile, pcrs):
    """The loader-interface variables the stub leaves for a start from /EFI/korvane/a.efi
    on the ESP: name -> value (None: absent)."""
    g = run.get1
    want = {
        "LoaderDevicePartUUID": uki.ucs2z(str(m.esp.partition_guid).upper()),
        "LoaderImageIdentifier": uki.ucs2z("\\EFI\\korvane\\a.efi"),
        "LoaderFirmwareInfo": uki.ucs2z(f"{g('firmware.vendor')} {version_text(g('firmware.revision', 0))}"),
        "LoaderFirmwareType": uki.ucs2z(f"UEFI {version_text(g('firmware.uefi_revision', 0))}"),
        "StubInfo": uki.ucs2z(f"korvane-stub {VERSION}"),
        "StubFeatures": bytes([0xFF, 0x07, 0, 0, 0, 0, 0, 0]),
        "StubProfile": uki.ucs2z(str(profile)),
        "StubDevicePartUUID": uki.ucs2z(str(m.esp.partition_guid).upper()),
        "StubImageIdentifier": uki.ucs2z("\\EFI\\korvane\\a.efi"),
        "StubPcrKernelImage": None, "StubPcrKernelParameters": None,
        "StubPcrInitRDSysExts": None, "StubPcrInitRDConfExts": None,
    }
    want.update({name: uki.ucs2z(str(pcr)) for name, pcr in pcrs.items()})
    return want


def check_variables(c, label, run, want, attributes=None):
    got = rig.variables(run)
    for name, value in want.items():
        v = got.get((LOADER, name), {})
        if value is None:
            c.equal(f"{label}: {name} not written", v.get("status"), rig.EFI_NOT_FOUND)
            continue
        c.equal(f"{label}: {name} holds its exact bytes", v.get("data"), value)
        c.equal(f"{label}: {name} is volatile, boot-service and runtime", v.get("attributes"),
                (attributes or {}).get(name, ATTRIBUTES))


def stub_events(log, pcr, after=0):
    """The log's events in a PCR from the offset on: (type, text, sha256 digest in hex),
    text being an EV_IPL description or (tag, data) of a tagged event."""
    out = []
    for e in log.find(pcr=pcr):
        if e.offset < after:
            continue
        text = uki.tagged_event(e.data) if e.type == uki.EV_EVENT_TAG else uki.ipl_description(e.data)
        out.append((e.type, text, e.digests.get("sha256", b"").hex()))
    return out


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def measured(m, image, runs, c):
    measured_so_far = []     # the PCR 11 buffers, in order, over all starts
    after = 0
    pcr12 = []
    profiles = [(1, PROFILE1_CMDLINE), (0, CALLER)]
    for i, ((profile, line), run) in enumerate(zip(profiles, runs)):
        label = f"start {i} (profile {profile})"
        c.equal(f"{label}: load options: the line with the SMBIOS extra appended, sanitised",
                run.bytes("image.load_options"), uki.ucs2z(f"{line} {EXTRA_SANITISED}"))
        try:
            log = rig.tpm_event_log(run)
        except (KeyError, rig.LogError) as e:
            c.true(f"{label}: the event log parses", False, repr(e))
            continue

        # PCR 11: the TPM, the log's replay and the image file agree.
        buffers = uki.pcr11_data(image, profile)
        measured_so_far += [data for _name, data in buffers]
        for bank in log.banks:
            tpm = rig.tpm_pcrs(run, bank).get(11)
            c.equal(f"{label}: PCR 11 ({bank}): the TPM's = the log's replay", log.replay(bank).get(11), tpm)
            c.equal(f"{label}: PCR 11 ({bank}): the TPM's = the value computed from the UKI file",
                    uki.replay(measured_so_far, bank), tpm)
        c.equal(f"{label}: PCR 11 events: EV_IPL, described by the section names, name then contents",
                stub_events(log, 11, after),
                [(uki.EV_IPL, name, sha256(data)) for name, data in buffers])

        # PCR 12: the profile (tagged), the caller's line, the extra.
        if profile:
            pcr12.append((uki.EV_EVENT_TAG, (uki.PROFILE_EVENT_TAG, uki.ucs2z(str(profile))),
                          sha256(uki.ucs2z(str(profile)))))
        else:
            pcr12.append((uki.EV_IPL, line, sha256(uki.ucs2z(line))))
        pcr12.append((uki.EV_IPL, EXTRA_SANITISED, sha256(uki.ucs2z(EXTRA_SANITISED))))
        c.equal(f"{label}: PCR 12 events", stub_events(log, 12), pcr12)
        for bank in log.banks:
            c.equal(f"{label}: PCR 12 ({bank}): the TPM's = the log's replay", log.replay(bank).get(12),
                    rig.tpm_pcrs(run, bank).get(12))

        # PCR 12 is not announced: the image has no credentials, and an empty credentials
        # archive counts as not measured, which is final for PCR 12.
        want = expected_variables(m, run, profile, {"StubPcrKernelImage": 11})
        want["LoaderFirmwareInfo"] = uki.ucs2z(PRESET_FIRMWARE_INFO)
        check_variables(c, label, run, want)
        after = max((e.offset for e in log.find(pcr=11)), default=0) + 1
    if runs:
        rig.check_tpm_replay(c, runs[-1])


def main_measured(tool, stub, launcher, probe):
    m = rig.Machine("stub-measured", timeout=300, tpm=True, oem_strings=[f"{uki.CMDLINE_EXTRA_KEY}={EXTRA}"])
    d = m.workdir
    kernel = with_image_version_3(probe, d)
    f = {name: write(d, name, data) for name, data in [
        ("initrd.img", rig.newc_archive([("etc", 0o40755, b""), ("etc/motd", 0o100644, b"measured\n")])),
        ("ucode.img", b"UCODE"), ("os-release", b"ID=korvane\n"), ("uname", b"6.1.0-test"),
        ("sbat.csv", b"sbat,1,SBAT Version,sbat,1,https://example.org/\n"), ("pcrsig.json", b'{"sig": "none"}'),
        ("pcrpkey.pem", b"-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n"),
        ("p0", b"ID=zero\n"), ("p1", b"ID=one\n")]}
    a = os.path.join(d, "a.efi")
    if not assemble(tool, stub, a, ["--ovlan", kernel, "--osrel", f["os-release"], "--cmdline", CMDLINE,
                                    "--initrd", f["initrd.img"], "--ucode", f["ucode.img"], "--uname", f["uname"],
                                    "--sbat", f["sbat.csv"], "--pcrsig", f["pcrsig.json"],
                                    "--pcrpkey", f["pcrpkey.pem"],
                                    "--profile", f["p0"],
                                    "--profile", f["p1"], "--cmdline", PROFILE1_CMDLINE]):
        print("FAIL korvane-uki assembled the image")
        return 1
    with open(a, "rb") as fh:
        image = fh.read()

    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=launcher)
    m.esp.put("/EFI/korvane/a.efi", source=a)
    m.esp.put("/probe.conf", data=rig.config_text([("status", rig.EFI_SUCCESS)]))
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([
        ("var", rig.variable_spec(LOADER, "LoaderFirmwareInfo")), ("var.attributes", ATTRIBUTES),
        ("var.data", uki.ucs2z(PRESET_FIRMWARE_INFO)),
        ("load_options", uki.ucs2z("@1")),
        ("start", "/EFI/korvane/a.efi"),
        ("load_options", uki.ucs2z(CALLER)),
        ("start", "/EFI/korvane/a.efi"),
    ]))
    r = m.boot()
    c = rig.Checks()
    launch = r.report.source("launcher")
    runs = r.report.runs("probe")
    c.equal("launcher powered off with verdict 1", r.verdict, 1)
    c.equal("the preset variable was written", launch.get1("set_var.0.status"), rig.EFI_SUCCESS)
    c.equal("the probe ran twice and reported in full", [run.complete for run in runs], [True, True])
    c.equal("both starts came back with the probe's status", [s.get("status") for s in launch.records("start")],
            [rig.EFI_SUCCESS] * 2)
    if len(runs) == 2:
        measured(m, image, runs, c)
    return c.finish(m, r)


def main_secure_boot(tool, stub, launcher, probe):
    m = rig.Machine("stub-secure-boot", timeout=300, firmware="ovmf-secboot")
    d = m.workdir
    kernel = with_image_version_3(probe, d)
    p0 = write(d, "p0", b"ID=zero\n")
    images = {
        "s.efi": ["--ovlan", kernel, "--cmdline", CMDLINE],
        "n.efi": ["--ovlan", kernel],
        "p.efi": ["--ovlan", kernel, "--profile", p0, "--cmdline", PROFILE1_CMDLINE],
    }
    for name, args in images.items():
        if not assemble(tool, stub, os.path.join(d, name), args):
            print(f"FAIL korvane-uki assembled {name}")
            return 1
        m.esp.put(f"/EFI/korvane/{name}", source=m.sign(os.path.join(d, name)))
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=m.sign(launcher))
    # The kernel image inside the UKIs is this very file, unsigned.
    m.esp.put("/EFI/korvane/unsigned.efi", source=kernel)
    m.esp.put("/probe.conf", data=rig.config_text([("status", rig.EFI_SUCCESS)]))
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([
        ("start", "/EFI/korvane/unsigned.efi"),
        ("load_options", uki.ucs2z("evil=1")),
        ("start", "/EFI/korvane/s.efi"),
        ("start", "/EFI/korvane/unsigned.efi"),
        ("load_options", uki.ucs2z(CALLER)),
        ("start", "/EFI/korvane/n.efi"),
        ("load_options", uki.ucs2z("@4294967295 evil=1")),
        ("start", "/EFI/korvane/p.efi"),
    ]))
    r = m.boot()
    c = rig.Checks()
    launch = r.report.source("launcher")
    starts = launch.records("start")
    runs = r.report.runs("probe")
    console = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", r.serial_text())

    c.equal("signed launcher ran and powered off with verdict 1", r.verdict, 1)
    c.equal("loads: the unsigned probe refused, the signed UKI loaded, the probe refused again after it, "
            "the other UKIs loaded", [s.get("load_status") for s in starts],
            [rig.EFI_ACCESS_DENIED, rig.EFI_SUCCESS, rig.EFI_ACCESS_DENIED, rig.EFI_SUCCESS, rig.EFI_SUCCESS])
    c.equal("every UKI started its unsigned kernel image, whose status came back",
            [s.get("status") for s in starts if s.get("load_status") == rig.EFI_SUCCESS], [rig.EFI_SUCCESS] * 3)
    c.equal("the firmware's hooks are the same after each UKI as before",
            [s.get("security_hooks_kept") for s in starts if s.get("load_status") == rig.EFI_SUCCESS], [1] * 3)
    c.true("no kernel image refused", "Error loading kernel image" not in console)
    c.equal("the probe ran three times and reported in full", [run.complete for run in runs], [True] * 3)
    if len(runs) != 3:
        return c.finish(m, r)
    s_run, n_run, p_run = runs
    c.equal("with .cmdline the caller's line is ignored", s_run.bytes("image.load_options"), uki.ucs2z(CMDLINE))
    c.equal("without .cmdline the caller's line is used", n_run.bytes("image.load_options"), uki.ucs2z(CALLER))
    c.equal("the base part of an image whose .cmdline lies in its profiles: no line at all",
            p_run.get1("image.load_options.size"), 0)
    for label, run, profile in (("s.efi", s_run, 0), ("n.efi", n_run, 0), ("p.efi", p_run, uki.PROFILE_BASE)):
        v = rig.variables(run)
        c.equal(f"{label}: SecureBoot as the kernel image reads it",
                v.get((rig.EFI_GLOBAL_VARIABLE, "SecureBoot"), {}).get("data"), b"\x01")
        want = expected_variables(m, run, profile, {})
        for name in ("LoaderImageIdentifier", "StubImageIdentifier"):
            want[name] = uki.ucs2z(f"\\EFI\\korvane\\{label}")
        # The first start set the common ones; later starts leave them.
        want["LoaderImageIdentifier"] = uki.ucs2z("\\EFI\\korvane\\s.efi")
        check_variables(c, f"{label}, no TPM", run, want)
    return c.finish(m, r)


if __name__ == "__main__":
    mode, args, VERSION = sys.argv[1], sys.argv[2:6], sys.argv[6]
    sys.exit({"measured": main_measured, "secure_boot": main_secure_boot}[mode](*args))
