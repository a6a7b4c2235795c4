"""Firmware reaches the stub: OVMF starts the bare stub (no payload sections) as the
removable-media boot loader; the stub reports that it lacks its kernel section, with
the source-location prefix and in the error colour, and EFI_NOT_FOUND comes back to
the boot manager."""
import re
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
    # OVMF mirrors the console to serial with ANSI colours: light red is bold red.
    message = re.search(r"\x1b\[1m\x1b\[31m\x1b\[40m([\w.-]+\.cpp):(\d+)@(\w+): Image lacks \.ovlan section\.\r?\n", text)
    c = rig.Checks()
    for name, ok in {
        "machine powered off": not r.timed_out and r.exit_code == 0,
        "message with file:line@function prefix in light red": message is not None,
        "message names the section lookup": message is not None and message.group(3) == "find_sections",
        "boot manager saw EFI_NOT_FOUND": re.search(r"failed to start Boot\d+ .*: Not Found", text) is not None,
    }.items():
        c.true(name, ok)
    return c.finish(m, r)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
