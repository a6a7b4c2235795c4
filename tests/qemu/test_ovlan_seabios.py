"""QEMU's own x86 boot-protocol loader (-kernel under SeaBIOS) accepts the
ovlan image and enters its real-mode setup: the setup's marker appears on
the debug console and, through the BIOS video service, in VGA text memory.
The setup halts there, so the rig stops the machine on the marker and the
screen is read through the QEMU monitor first."""
import os
import socket
import subprocess
import sys
import time

import rig

MARKER = b"ovlan: real-mode setup entered\n"
NO_SIGNATURE = b"\x07No setup signature found...\n"
SETUP_SIGNATURE_AT = 0x4678
VGA_TEXT = 0xB8000
VGA_TEXT_SIZE = 80 * 25 * 2


def monitor_command(path, command):
    """Sends one HMP command to the monitor socket and waits for its prompt."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        data = b""
        while not data.endswith(b"(qemu) "):
            data += s.recv(4096)
        s.sendall(command.encode() + b"\n")
        data = b""
        while not data.endswith(b"(qemu) "):
            data += s.recv(4096)


def boot_until_marker(m, timeout, marker=MARKER):
    """Runs the machine until the marker shows on the debug console, then
    saves the VGA text page; returns (debug console bytes, screen text, seconds)."""
    sock = m.path("monitor.sock")
    screen = m.path("vga.bin")
    cmd = m.command() + ["-vga", "std", "-monitor", f"unix:{sock},server=on,wait=off"]
    start = time.monotonic()
    with open(m.path("qemu.log"), "wb") as log:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            debugcon = b""
            while time.monotonic() - start < timeout and proc.poll() is None:
                debugcon = rig._read(m.path("debugcon.log"))
                if marker in debugcon:
                    monitor_command(sock, f"pmemsave {VGA_TEXT:#x} {VGA_TEXT_SIZE} \"{screen}\"")
                    break
                time.sleep(0.1)
        finally:
            proc.kill()
            proc.wait()
    text = ""
    if os.path.exists(screen):
        with open(screen, "rb") as f:
            cells = f.read()
        text = cells[0::2].decode("ascii", "replace")
    return debugcon, text, time.monotonic() - start


def main(image):
    m = rig.Machine("ovlan-seabios", firmware="seabios", kernel=image)
    debugcon, screen, elapsed = boot_until_marker(m, timeout=60)
    print(f"[test] seabios -kernel run took {elapsed:.1f} s")
    c = rig.Checks()
    c.true("the real-mode setup wrote its marker to the debug console", MARKER in debugcon, repr(debugcon[-200:]))
    c.true("the setup signature check passed", b"No setup signature" not in debugcon)
    c.true("the marker is on the BIOS screen", MARKER.decode().strip() in screen, repr(screen.strip()[-400:]))

    # A loader that did not load every setup sector misses the signature.
    with open(image, "rb") as f:
        unsigned = bytearray(f.read())
    unsigned[SETUP_SIGNATURE_AT:SETUP_SIGNATURE_AT + 4] = bytes(4)
    broken = m.path("no-signature.efi")
    with open(broken, "wb") as f:
        f.write(unsigned)
    m2 = rig.Machine("ovlan-seabios-nosig", firmware="seabios", kernel=broken)
    debugcon, screen, elapsed = boot_until_marker(m2, timeout=60, marker=NO_SIGNATURE)
    print(f"[test] seabios -kernel run without the setup signature took {elapsed:.1f} s")
    c.true("without the setup signature the setup reports it and stops", debugcon == NO_SIGNATURE, repr(debugcon[-200:]))
    c.true("that message is on the BIOS screen", "No setup signature found..." in screen, repr(screen.strip()[-400:]))
    m2.cleanup()
    return c.finish(m)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
