"""Addons, hardware IDs and devicetrees under OVMF: UKIs and addons made by korvane-uki
around the built stub, the probe as the kernel image, started by the launcher.

  plain        swtpm and SMBIOS system and baseboard strings. The launcher starts
               auto.efi, then installs a devicetree table of its own and a fix-up
               protocol that asks for more room, then starts dt.efi; the probe fails
               both starts. Checked: the addon command lines after the image's in name
               order (global ones first), microcode and initrd blobs around the
               image's own in the stub's order, every refusal with its message and the
               next addon still loaded; the .dtbauto whose compatible string the
               machine's CHID (computed here) names in .hwids installed and measured
               into PCR 11; with the launcher's table present the candidates judged by
               its compatible string, the devicetree addons measured (before the
               fix-up) into PCR 12 and the last one, fixed up, seen by the probe; and
               after the failed start the launcher's own table back in place.
  secure_boot  OVMF with the snakeoil keys, no TPM; a signed UKI with a signed, an
               unsigned and an unsigned-but-shim-verified addon, started once without
               and once with the launcher's shim-lock verifier (which accepts that
               one addon only).

Usage: test_stub_addons.py plain|secure_boot KORVANE_UKI STUB LAUNCHER PROBE
"""
import hashlib
import os
import re
import subprocess
import sys

import chid
import fdt
import rig
import uki
from test_stub_handover import assemble, pad4, write
from test_stub_trust import stub_events
from test_uki_boot import native_kernel as with_image_version_3

PROBE_STATUS = rig.EFI_LOAD_ERROR
UNAME = b"6.1.0-addons"
DTB_ADDON_TAG, UCODE_ADDON_TAG, INITRD_ADDON_TAG = 0x6c46f751, 0xdac08e1a, 0x49dffe0f
# The machine's SMBIOS strings, and what the CHIDs hash of them: blanks and leading
# zeros go.
SMBIOS = ["type=1,manufacturer=Korvane Labs ,product=Board One,family=Test Family,sku=007-B",
          "type=2,manufacturer=Korvane Boards,product=Main 1"]
SMBIOS_STRINGS = {"manufacturer": "Korvane Labs", "family": "Test Family", "product_name": "Board One",
                  "product_sku": "7-B", "baseboard_manufacturer": "Korvane Boards", "baseboard_product": "Main 1"}
FIXUP_STAMP = 0x4B4F5256


def build_addon(tool, out, args):
    r = subprocess.run([tool, "--addon", *args, "-o", out], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if r.returncode != 0:
        print(r.stdout, end="")
    return r.returncode == 0


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def console_of(boot):
    return re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", boot.serial_text()).replace("\r", "")


def said(console, message):
    """The message on a line of its own after the stub's "file:line@function: " prefix."""
    return re.search(r"^[\w.-]+\.cpp:\d+@\w+: " + re.escape(message) + "$", console, re.M) is not None


def boot_two_starts(m, launcher_conf):
    """Boots with these launcher instructions; the common checks of a boot in which the
    probe runs twice. Returns the result, the checks, the launcher's report, the probe's
    runs and the firmware console without escape sequences."""
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text(launcher_conf))
    r = m.boot()
    c = rig.Checks()
    launch = r.report.source("launcher")
    runs = r.report.runs("probe")
    c.equal("launcher powered off with verdict 1", r.verdict, 1)
    c.equal("launcher followed every instruction", launch.get1("config.errors"), 0)
    c.equal("the probe ran twice and reported in full", [run.complete for run in runs], [True, True])
    return r, c, launch, runs, console_of(r)


def tagged(events):
    """(tag, description) of the tagged events among stub_events() results, with their
    digests."""
    out = []
    for kind, text, digest in events:
        if kind == uki.EV_EVENT_TAG and text:
            tag, data = text
            out.append((tag, uki.ipl_description(data), digest))
    return out


def main_plain(tool, stub, launcher, probe):
    m = rig.Machine("stub-addons", timeout=400, tpm=True, smbios=SMBIOS)
    d = m.workdir
    kernel = with_image_version_3(probe, d)

    # Devicetrees. auto.efi's candidates: a, b, c; its .hwids names b by the machine's most
    # specific CHID (3) and c by a less specific one (11), listed first: 3 wins.
    dt = {name: fdt.blob([compatible], name) for name, compatible in [
        ("fallback", "korvane,fallback"), ("cand-a", "korvane,board-a"), ("cand-b", "korvane,board-b"),
        ("cand-c", "korvane,board-c"), ("firmware", "korvane,firmware-board"),
        ("image-dtb", "korvane,image"), ("image-fw", "korvane,firmware-board"), ("image-other", "korvane,other"),
        ("p-dtb", "korvane,addon-p"), ("q-dtb", "korvane,addon-q-plain"), ("q-other", "korvane,other"),
        ("q-fw", "korvane,firmware-board")]}
    dt["image-fw"] = fdt.blob(["korvane,firmware-board", "korvane,soc"], "image's own for the firmware board")
    dt["q-fw"] = fdt.blob(["korvane,firmware-board"], "addon q for the firmware board", ["cpus", "memory"])
    hwids = chid.hwids_table([
        (chid.chid(11, SMBIOS_STRINGS), "korvane,board-c"),
        (chid.chid(3, {**SMBIOS_STRINGS, "product_sku": "007-B"}), "korvane,board-a"),  # untrimmed: no match
        (chid.chid(3, SMBIOS_STRINGS), "korvane,board-b"),
    ])
    blobs = {
        "uname": UNAME, "other-uname": b"6.1.0-other", "uname-prefix": UNAME[:5], "sbat": b"sbat,1\n",
        "initrd": rig.newc_archive([("base", 0o100644, b"image initrd\n")]), "ucode": b"UCODE",
        "A.initrd": rig.newc_archive([("a", 0o100644, b"addon A\n")]), "A.ucode": b"UC-A",
        "x.initrd": b"INITRD-X", "x.ucode": b"UCODE-XYZ", "hwids": hwids,
        **{f"{name}.dtb": data for name, data in dt.items()},
    }
    f = {name: write(d, name, data) for name, data in blobs.items()}

    images = {
        "auto.efi": ["--ovlan", kernel, "--cmdline", "base", "--uname", f["uname"], "--initrd", f["initrd"],
                     "--ucode", f["ucode"], "--dtb", f["fallback.dtb"], "--dtbauto", f["cand-a.dtb"],
                     "--dtbauto", f["cand-b.dtb"], "--dtbauto", f["cand-c.dtb"], "--hwids", f["hwids"]],
        "dt.efi": ["--ovlan", kernel, "--cmdline", "dt", "--dtb", f["image-dtb.dtb"],
                   "--dtbauto", f["image-other.dtb"], "--dtbauto", f["image-fw.dtb"]],
        "uki-as-addon.efi": ["--ovlan", kernel, "--cmdline", "never-uki"],
    }
    addons = {
        "/loader/addons/A-first.addon.efi": ["--cmdline", "global-A", "--initrd", f["A.initrd"],
                                             "--ucode", f["A.ucode"], "--uname", f["uname"]],
        "/loader/addons/b-second.addon.efi": ["--cmdline", "  global-b\n"],
        "/loader/addons/d-uname.addon.efi": ["--cmdline", "never-uname", "--uname", f["other-uname"]],
        "/loader/addons/d-uname-prefix.addon.efi": ["--cmdline", "never-prefix", "--uname", f["uname-prefix"]],
        "/loader/addons/e-nothing.addon.efi": ["--uname", f["uname"], "--sbat", f["sbat"]],
        "/loader/addons/f-next.addon.efi": ["--cmdline", "global-f"],
        "/loader/addons/.hidden.addon.efi": ["--cmdline", "never-hidden"],
        "/EFI/Linux/auto.efi.extra.d/x.addon.efi": ["--cmdline", "own-x", "--initrd", f["x.initrd"],
                                                    "--ucode", f["x.ucode"]],
        "/EFI/Linux/dt.efi.extra.d/p.addon.efi": ["--dtb", f["p-dtb.dtb"]],
        "/EFI/Linux/dt.efi.extra.d/q.addon.efi": ["--dtb", f["q-dtb.dtb"], "--dtbauto", f["q-other.dtb"],
                                                  "--dtbauto", f["q-fw.dtb"]],
    }
    for name, args in images.items():
        if not assemble(tool, stub, os.path.join(d, name), args):
            print(f"FAIL korvane-uki assembled {name}")
            return 1
    for path, args in addons.items():
        if not build_addon(tool, os.path.join(d, os.path.basename(path)), args):
            print(f"FAIL korvane-uki built the addon {path}")
            return 1
        m.esp.put(path, source=os.path.join(d, os.path.basename(path)))
    m.esp.put("/EFI/Linux/auto.efi", source=os.path.join(d, "auto.efi"))
    m.esp.put("/EFI/Linux/dt.efi", source=os.path.join(d, "dt.efi"))
    m.esp.put("/loader/addons/c-uki.addon.efi", source=os.path.join(d, "uki-as-addon.efi"))
    m.esp.put("/loader/addons/notes.txt", data=b"not an addon")
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=launcher)
    m.esp.put("/probe.conf", data=rig.config_text([("status", PROBE_STATUS)]))
    r, c, launch, runs, console = boot_two_starts(m, [
        ("start", "/EFI/Linux/auto.efi"),
        ("table", str(rig.EFI_DTB_TABLE_GUID)),
        ("table.data", dt["firmware"]),
        ("dt_fixup.extra", 0x2000),
        ("dt_fixup.stamp", FIXUP_STAMP),
        ("protocol", "dt_fixup"),
        ("start", "/EFI/Linux/dt.efi"),
    ])
    c.equal("both starts failed with the probe's status", [s.get("status") for s in launch.records("start")],
            [PROBE_STATUS] * 2)
    c.true("every image loaded by a start was unloaded again",
           all(s.get("loaded_images_after") == s.get("loaded_images_before") for s in launch.records("start")),
           [(s.get("loaded_images_before"), s.get("loaded_images_after")) for s in launch.records("start")])
    if len(runs) != 2:
        return c.finish(m, r)
    auto, dtrun = runs

    # Refusals, each naming its addon, and the addons after them still loaded: the
    # messages come once per start.
    for message in [
        "c-uki.addon.efi is a UKI, not an addon, ignoring.",
        ".uname mismatch between d-uname.addon.efi and UKI, ignoring",
        ".uname mismatch between d-uname-prefix.addon.efi and UKI, ignoring",
        "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in e-nothing.addon.efi, "
        "ignoring: Not found",
    ]:
        c.true(f"console: {message}", said(console, message))
    c.true("nothing said of the hidden addon or the text file",
           "hidden" not in console and "notes.txt" not in console)

    # auto.efi: command line, initrd order, the devicetree chosen by the CHID.
    addon_line = "global-A global-b global-f own-x"
    c.equal("auto.efi: the addon lines after .cmdline, global ones first, each in name order",
            auto.bytes("image.load_options"), uki.ucs2z("base " + addon_line))
    initrd = b"".join(pad4(blobs[k]) for k in ["x.ucode", "A.ucode", "ucode", "initrd", "A.initrd", "x.initrd"])
    c.equal("auto.efi: initrd = microcode addons last found first, .ucode, .initrd, initrd addons first found "
            "first, each padded to 4", auto.bytes("initrd.data"), initrd)
    c.equal("auto.efi: the .dtbauto its CHID 3 names, not the earlier record's (CHID 11) nor .dtb",
            (auto.get1("table.devicetree.size"), auto.get1("table.devicetree.sha256")),
            (len(dt["cand-b"]), hashlib.sha256(dt["cand-b"]).digest()))

    try:
        log0, log1 = rig.tpm_event_log(auto), rig.tpm_event_log(dtrun)
    except (KeyError, rig.LogError) as e:
        c.true("the event logs parse", False, repr(e))
        return c.finish(m, r)
    pcr11 = stub_events(log0, 11)
    c.equal("auto.efi: PCR 11 holds the chosen .dtbauto and .hwids as loaded",
            [digest for kind, text, digest in pcr11 if text in (".dtbauto", ".hwids")][1::2],
            [sha256(dt["cand-b"]), sha256(hwids)])
    pcr12_0 = stub_events(log0, 12)
    c.equal("auto.efi: PCR 12: the addon line, then each microcode and initrd addon by name, over its blob",
            [(kind, text if kind == uki.EV_IPL else None, digest) for kind, text, digest in pcr12_0],
            [(uki.EV_IPL, addon_line, sha256(uki.ucs2z(addon_line)))] + [(uki.EV_EVENT_TAG, None, sha256(b))
             for b in (blobs["x.ucode"], blobs["A.ucode"], blobs["A.initrd"], blobs["x.initrd"])])
    c.equal("auto.efi: tagged events' tags and names", [(t, n) for t, n, _ in tagged(pcr12_0)],
            [(UCODE_ADDON_TAG, "x.addon.efi"), (UCODE_ADDON_TAG, "A-first.addon.efi"),
             (INITRD_ADDON_TAG, "A-first.addon.efi"), (INITRD_ADDON_TAG, "x.addon.efi")])

    # dt.efi, with the launcher's devicetree table and fix-up protocol.
    c.equal("dt.efi, which has no .uname: the global addon lines, those with another release too",
            dtrun.bytes("image.load_options"), uki.ucs2z("dt global-A global-b never-prefix never-uname global-f"))
    c.equal("dt.efi: the image's .dtbauto chosen by the firmware table's compatible string, measured",
            [digest for kind, text, digest in stub_events(log1, 11, log0.events[-1].offset + 1)
             if text == ".dtbauto"][1:], [sha256(dt["image-fw"])])
    pcr12_1 = stub_events(log1, 12)[len(pcr12_0):]
    c.equal("dt.efi: devicetree addons measured in name order over the blobs as collected (q's .dtbauto for "
            "the firmware board), before any fix-up",
            [(t, n, digest) for t, n, digest in tagged(pcr12_1) if t == DTB_ADDON_TAG],
            [(DTB_ADDON_TAG, "p.addon.efi", sha256(dt["p-dtb"])), (DTB_ADDON_TAG, "q.addon.efi", sha256(dt["q-fw"]))])
    seen = fdt.with_boot_cpuid(dt["q-fw"], FIXUP_STAMP)
    c.equal("dt.efi: the probe sees the last addon's devicetree as the fix-up left it",
            (dtrun.get1("table.devicetree.size"), dtrun.bytes("table.devicetree.data")), (len(seen), seen))
    fixups = launch.records("dt_fixup.call")
    c.equal("fix-ups: each of the three installs asked for more room, then fixed the larger copy",
            [(x.get("status"), x.get("flags")) for x in fixups],
            [(rig.EFI_BUFFER_TOO_SMALL, 3), (rig.EFI_SUCCESS, 3)] * 3)
    c.equal("after the failed start the launcher's own devicetree table is back",
            (launch.get1("after.table.devicetree.present"), launch.bytes("after.table.devicetree.data")),
            (1, dt["firmware"]))
    rig.check_tpm_replay(c, dtrun)
    c.report_parses(r)
    return c.finish(m, r)


def main_secure_boot(tool, stub, launcher, probe):
    m = rig.Machine("stub-addons-secure-boot", timeout=300, firmware="ovmf-secboot")
    d = m.workdir
    kernel = with_image_version_3(probe, d)
    if not assemble(tool, stub, os.path.join(d, "sb.efi"), ["--ovlan", kernel, "--cmdline", "sb"]):
        print("FAIL korvane-uki assembled sb.efi")
        return 1
    built = {}
    for name, line in [("a-signed", "signed"), ("b-unsigned", "unsigned"), ("c-shim", "shim-verified")]:
        path = os.path.join(d, f"{name}.addon.efi")
        if not build_addon(tool, path, ["--cmdline", line]):
            print(f"FAIL korvane-uki built {name}")
            return 1
        built[name] = m.sign(path) if name == "a-signed" else path
        m.esp.put(f"/loader/addons/{name}.addon.efi", source=built[name])
    with open(built["c-shim"], "rb") as fh:
        shim_accepts = hashlib.sha256(fh.read()).digest()
    m.esp.put("/EFI/Linux/sb.efi", source=m.sign(os.path.join(d, "sb.efi")))
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=m.sign(launcher))
    m.esp.put("/probe.conf", data=rig.config_text([("status", rig.EFI_SUCCESS)]))
    # The launcher is signed: it running at all shows Secure Boot let it.
    r, c, launch, runs, console = boot_two_starts(m, [
        ("start", "/EFI/Linux/sb.efi"),
        ("shim_lock.status", rig.EFI_SECURITY_VIOLATION),
        ("shim_lock.accept", shim_accepts),
        ("protocol", "shim_lock"),
        ("start", "/EFI/Linux/sb.efi"),
    ])
    if len(runs) != 2:
        return c.finish(m, r)
    without, with_shim = runs
    c.equal("without a shim: only the signed addon's line", without.bytes("image.load_options"),
            uki.ucs2z("sb signed"))
    c.equal("with the shim: the signed addon and the one the shim verifies", with_shim.bytes("image.load_options"),
            uki.ucs2z("sb signed shim-verified"))
    refused = "Failed to read '{0}.addon.efi' from '\\loader\\addons\\{0}.addon.efi', ignoring: Access denied"
    c.equal("the unsigned addon refused at both starts with its message",
            len(re.findall(re.escape(refused.format("b-unsigned")), console)), 2)
    c.equal("the shim-verified addon refused only without the shim",
            len(re.findall(re.escape(refused.format("c-shim")), console)), 1)
    calls = launch.records("shim_lock.call")
    c.true("the shim verified the accepted addon's file, and accepted it",
           any(x.get("sha256") == shim_accepts and x.get("status") == rig.EFI_SUCCESS for x in calls),
           [(x.get("size"), x.get("status")) for x in calls])
    c.true("the shim refused every other image it was asked about",
           all(x.get("status") == rig.EFI_SECURITY_VIOLATION for x in calls if x.get("sha256") != shim_accepts))
    c.equal("the firmware's hooks are the same after each start as before",
            [s.get("security_hooks_kept") for s in launch.records("start")], [1, 1])
    c.report_parses(r)
    return c.finish(m, r)


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:6]
    sys.exit({"plain": main_plain, "secure_boot": main_secure_boot}[mode](*args))
