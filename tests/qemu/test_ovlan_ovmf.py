"""OVMF loads the ovlan image as a PE32+ EFI application, as the
removable-media boot loader, at an address of its own choosing (the image
has no base relocations and asks for image base 0), and starts it."""
import sys

import rig

BOOT_OPTION_STARTED = "BdsDxe: starting Boot0001"


def check_started_image(c, boot):
    """What the started image does: the EFI stub decompresses and places the
    test kernel proper, which reports its hand-over and powers off with a
    verdict. This is the one place that knows what follows StartImage."""
    k = boot.report.source("kernel")
    c.true("the test kernel reported to the end", k.complete, boot.describe())
    c.equal("the test kernel's verdict", boot.verdict, 1)
    c.equal("its relocated references agree with its placement", k.get1("reloc.agree"), 1)
    c.equal("it runs 2 MiB-aligned at or above 16 MiB", k.get1("phys.valid"), 1)
    c.equal("it got a boot_params block", k.get1("boot_params.present"), 1)
    c.equal("with EFI information from a 64-bit firmware", k.get1("efi.loader_signature"), 0x34364C45)
    c.true("and the firmware's memory map", k.get1("efi.mmap.count", 0) > 0)


def main(image):
    m = rig.Machine("ovlan-ovmf", timeout=180)
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=image)
    # If the image returns, the boot manager falls through to the shell, which powers off.
    m.esp.put("/startup.nsh", data=b"reset -s\r\n")
    boot = m.boot()
    text = boot.serial_text()
    c = rig.Checks()
    c.true("the firmware loaded the image and started it", BOOT_OPTION_STARTED in text, text[-2000:])
    c.true("no load error", "failed to load" not in text and "Load Error" not in text, text[-2000:])
    check_started_image(c, boot)
    return c.finish(m, boot)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
