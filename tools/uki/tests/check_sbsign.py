"""An assembled image and an addon are signable: sbsign signs them with a
throwaway key, sbverify accepts the signatures with that certificate, and the
signed image is refused as a stub (it carries a certificate table)."""
import os
import shutil
import sys
import tempfile

from uki_check import objdump_sections, payload, report, run


def main(tool, stub, objdump, sbsign, sbverify, openssl):
    work = tempfile.mkdtemp(prefix="korvane-uki-sbsign-")
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    made = run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=korvane-uki test",
                "-days", "1", "-keyout", key, "-out", cert])
    kernel, _ = payload(work, "kernel", 200003, 1)
    initrd, _ = payload(work, "initrd", 0x1000, 2)
    dtb, _ = payload(work, "dtb", 77, 3)
    profile, _ = payload(work, "profile", 5, 4)
    uki, signed, again = (os.path.join(work, n) for n in ("uki.efi", "signed.efi", "again.efi"))
    built = run([tool, "--stub", stub, "--ovlan", kernel, "--initrd", initrd, "--cmdline", "quiet",
                 "--dtbauto", dtb, "--profile", profile, "--cmdline", "other", "-o", uki])
    sign = run([sbsign, "--key", key, "--cert", cert, "--output", signed, uki])
    verify = run([sbverify, "--cert", cert, signed])
    resign = run([tool, "--stub", signed, "--initrd", initrd, "-o", again])
    addon, signed_addon = os.path.join(work, "x.addon.efi"), os.path.join(work, "x.signed.addon.efi")
    built_addon = run([tool, "--addon", "--cmdline", "quiet", "--dtb", dtb, "-o", addon])
    sign_addon = run([sbsign, "--key", key, "--cert", cert, "--output", signed_addon, addon])
    verify_addon = run([sbverify, "--cert", cert, signed_addon])
    checks = [
        ("throwaway key made", made.returncode == 0),
        ("image assembled", built.returncode == 0),
        ("sbsign signs it", sign.returncode == 0 and os.path.exists(signed)),
        ("sbverify accepts the signature", verify.returncode == 0 and "Signature verification OK" in verify.stdout),
        ("signing kept every section",
         built.returncode == 0 and sign.returncode == 0 and
         objdump_sections(objdump, signed) == objdump_sections(objdump, uki)),
        ("an addon built, signed and verified",
         built_addon.returncode == 0 and sign_addon.returncode == 0 and verify_addon.returncode == 0 and
         "Signature verification OK" in verify_addon.stdout),
        ("signing kept the addon's sections",
         sign_addon.returncode == 0 and objdump_sections(objdump, signed_addon) == objdump_sections(objdump, addon)),
        ("a signed image is refused as a stub",
         resign.returncode == 1 and "is signed (it carries a certificate table)" in resign.stderr and
         not os.path.exists(again)),
    ]
    status = report(checks)
    if status == 0:
        shutil.rmtree(work, ignore_errors=True)
    else:
        for r in (made, built, sign, verify, resign, built_addon, sign_addon, verify_addon):
            print(r.stdout + r.stderr, end="")
        print("kept " + work)
    return status


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
