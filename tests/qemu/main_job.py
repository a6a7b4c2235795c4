"""The main job: boot the built stub under OVMF and show what happened."""
import os
import sys
import rig


def main(build_dir):
    stub = os.path.join(build_dir, "src", "korvane-stub.efi")
    m = rig.Machine("main-job", timeout=180)
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=stub)
    m.esp.put("/startup.nsh", data=b"reset -s\r\n")
    print(f"booting {stub} under OVMF (work directory {m.workdir}) ...", flush=True)
    r = m.boot()
    text = r.serial_text()
    print("---- firmware console ----")
    print(text)
    print("--------------------------")
    # The bare stub carries no kernel image and says so.
    ok = not r.timed_out and "Image lacks .ovlan section." in text
    print("main job: " + ("the stub ran" if ok else "FAILED: the stub did not run"))
    if ok:
        m.cleanup()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build"))
