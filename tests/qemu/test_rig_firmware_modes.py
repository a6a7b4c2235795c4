"""The rig's other firmware modes start: the 32-bit OVMF reaches its shell (and the rig
stops it on a console marker), and SeaBIOS hands QEMU's -kernel loader a minimal
boot-protocol image, whose real-mode setup code reports its command line on the debug
console and powers off through the exit device."""
import struct
import sys

import rig

CMDLINE = "console=ttyS0 korvane.rig=seabios"


def boot_protocol_image():
    """Boot sector, one setup sector and a token protected-mode part. The loader enters
    the setup code at the start of its second sector (segment 0x1020, offset 0), which
    jumps over the setup header to code that prints
        smoke.cmdline text:<the command line at 0x20000>
        smoke.end 0x0
    on port 0xE9 and writes verdict 1 to port 0xF4."""
    msg1 = b"smoke.cmdline text:"
    msg2 = b"\nsmoke.end 0x0\n"
    code_at = 0x80  # offset of the code in the setup sector, behind the header

    def call(at, target):  # E8 rel16 from the byte behind the call
        return b"\xE8" + struct.pack("<h", target - (at + 3))

    print_fn = bytes.fromhex("ac 84c0 7403 ee ebf8 c3")  # lodsb; test al,al; jz ret; out dx,al; jmp; ret
    main_len = 2 + 2 + 3 + 3 + 3 + 3 + 2 + 2 + 3 + 2 + 2 + 3 + 3 + 3 + 2 + 1 + 1 + 2
    print_at = code_at + main_len
    msg1_at = print_at + len(print_fn)
    msg2_at = msg1_at + len(msg1) + 1
    code = b""
    code += bytes.fromhex("8cc8 8ed8")                                # ds = cs
    code += bytes.fromhex("bae900")                                   # dx = 0xE9
    code += b"\xBE" + struct.pack("<H", msg1_at)                      # si = msg1
    code += call(code_at + len(code), print_at)
    code += bytes.fromhex("b80020 8ed8 31f6")                         # ds:si = 0x2000:0, the command line
    code += call(code_at + len(code), print_at)
    code += bytes.fromhex("8cc8 8ed8")
    code += b"\xBE" + struct.pack("<H", msg2_at)
    code += call(code_at + len(code), print_at)
    code += bytes.fromhex("baf400 b001 ee f4 ebfd")                   # out 0xF4, 1; hlt loop
    assert len(code) == main_len

    setup = bytearray(512)
    setup[0:2] = bytes([0xEB, code_at - 2])                           # jump over the header
    setup[0x02:0x06] = b"HdrS"
    struct.pack_into("<H", setup, 0x06, 0x0206)                       # protocol version
    setup[0x11] = 0x01                                                # loadflags: LOADED_HIGH
    struct.pack_into("<I", setup, 0x14, 0x100000)                     # code32_start
    struct.pack_into("<I", setup, 0x2C, 0x37FFFFFF)                   # initrd_addr_max
    struct.pack_into("<I", setup, 0x38, 255)                          # cmdline_size
    body = code + print_fn + msg1 + b"\0" + msg2 + b"\0"
    setup[code_at:code_at + len(body)] = body

    boot = bytearray(512)
    boot[0x1F1] = 1                                                   # setup_sects
    boot[0x1FE:0x200] = b"\x55\xaa"
    return bytes(boot + setup) + bytes(512)


def ia32(c):
    m = rig.Machine("rig-ovmf-ia32", timeout=120, firmware="ovmf-ia32")
    r = m.boot(stop_on_serial=b"Mapping table")
    text = r.serial_text()
    c.true("stopped on the shell's mapping table", r.stopped and not r.timed_out)
    c.true("32-bit firmware reached its shell", "UEFI Interactive Shell" in text, text[-500:])
    return m, r


def seabios(c):
    m = rig.Machine("rig-seabios", timeout=60, firmware="seabios", append=CMDLINE)
    m.kernel = m.path("bootproto.img")
    with open(m.kernel, "wb") as f:
        f.write(boot_protocol_image())
    r = m.boot()
    smoke = r.report.source("smoke")
    c.equal("setup code powered off with verdict 1", r.verdict, 1)
    c.equal("command line as the loader placed it", smoke.get1("cmdline"), CMDLINE)
    c.true("report complete", smoke.complete)
    c.report_parses(r)
    return m, r


def main(mode):
    c = rig.Checks()
    m, r = {"ovmf-ia32": ia32, "seabios": seabios}[mode](c)
    return c.finish(m, r)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
