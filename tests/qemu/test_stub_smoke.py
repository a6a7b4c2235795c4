"""Firmware reaches the stub: OVMF starts it as the removable-media boot
loader, the stub writes to the firmware console and its status comes back
to the boot manager."""
import sys
import rig


def main(stub):
    m = rig.Machine("stub-smoke", timeout=180)
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=stub)
    # When the boot option returns, the boot manager falls through to the
    # firmware shell, which powers the machine off.
    m.esp.put("/startup.nsh", data=b"reset -s\r\n")
    r = m.boot()
    text = r.serial_text()
    checks = {
        "machine powered off": not r.timed_out and r.exit_code == 0,
        "stub wrote its marker": "korvane-stub: started" in text,
        "boot manager saw the returned status": "Unsupported" in text,
    }
    failed = [k for k, ok in checks.items() if not ok]
    for k, ok in checks.items():
        print(("PASS " if ok else "FAIL ") + k)
    if failed:
        print("---- serial ----")
        print(text[-4000:])
    else:
        m.cleanup()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
