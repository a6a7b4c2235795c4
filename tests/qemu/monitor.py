"""QEMU's human monitor (HMP) over a unix socket: commands, guest memory, the
processor's registers and typed keys, for tests that look into a machine while
it runs (a halted boot stage, a menu waiting for keys)."""
import os
import re
import socket
import tempfile
import time

PROMPT = b"(qemu) "

# sendkey names of the characters tests type.
KEY_NAMES = {"\r": "ret", "\n": "ret", " ": "spc", "\b": "backspace", "-": "minus", "=": "equal", ",": "comma",
             ".": "dot", "/": "slash"}


class Monitor:
    def __init__(self, path, workdir, timeout=10):
        self.path, self.workdir, self.timeout = path, workdir, timeout

    def command(self, text):
        """Runs one command; returns its output (the echo and prompt stripped)."""
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(self.timeout)
                s.connect(self.path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        with s:
            self._until_prompt(s)
            s.sendall(text.encode() + b"\n")
            out = self._until_prompt(s)
        # The monitor echoes the line with terminal escapes; the output starts behind it.
        text_out = out.decode("utf-8", "replace")
        text_out = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", text_out)
        return text_out.split("\n", 1)[1] if "\n" in text_out else ""

    @staticmethod
    def _until_prompt(s):
        data = b""
        while not data.endswith(PROMPT):
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionError("the monitor closed the connection")
            data += chunk
        return data[:-len(PROMPT)]

    def memory(self, address, size):
        """size bytes of guest physical memory from address."""
        fd, path = tempfile.mkstemp(prefix="pmem-", dir=self.workdir)
        os.close(fd)
        try:
            self.command(f'pmemsave {address:#x} {size} "{path}"')
            with open(path, "rb") as f:
                data = f.read()
        finally:
            os.unlink(path)
        if len(data) != size:
            raise RuntimeError(f"pmemsave gave {len(data)} of {size} bytes at {address:#x}")
        return data

    def registers(self):
        """The first processor's registers from "info registers": general registers and
        control registers as ints, segment registers, GDT, IDT, LDT and TR as
        (selector, base, limit, flags) and (base, limit)."""
        return parse_registers(self.command("info registers"))

    def type(self, text):
        """Types the characters of text, one key each."""
        for ch in text:
            name = KEY_NAMES.get(ch, ch.lower() if ch.isalnum() else None)
            if name is None:
                raise ValueError(f"no key for {ch!r}")
            if ch.isalpha() and ch.isupper():
                name = "shift-" + name
            self.command(f"sendkey {name}")
            time.sleep(0.05)


def parse_registers(text):
    regs = {}
    for name, value in re.findall(r"\b([A-Z][A-Z0-9]{1,5})=([0-9a-f]{8,16})\b", text):
        regs.setdefault(name, int(value, 16))
    for name, sel, base, limit, flags in re.findall(
            r"^(ES|CS|SS|DS|FS|GS|LDT|TR)\s*=([0-9a-f]{4}) ([0-9a-f]{8,16}) ([0-9a-f]{8}) ([0-9a-f]{8})", text, re.M):
        regs[name] = (int(sel, 16), int(base, 16), int(limit, 16), int(flags, 16))
    for name, base, limit in re.findall(r"^(GDT|IDT)=\s*([0-9a-f]{8,16}) ([0-9a-f]{8})", text, re.M):
        regs[name] = (int(base, 16), int(limit, 16))
    m = re.search(r"\bHLT=(\d)", text)
    if m:
        regs["HLT"] = int(m.group(1))
    return regs
