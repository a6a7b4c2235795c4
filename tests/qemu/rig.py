"""QEMU test rig: ESP disk images and firmware boots under TCG.

Each boot runs in its own temporary directory so that ctest can run many of
them side by side.
"""
import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass, field

OVMF_DIR = "/usr/share/OVMF"
OVMF_CODE = os.path.join(OVMF_DIR, "OVMF_CODE_4M.fd")
OVMF_VARS = os.path.join(OVMF_DIR, "OVMF_VARS_4M.fd")

MIB = 1024 * 1024


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


class EspImage:
    """A GPT disk with one FAT EFI system partition, written with mtools."""

    def __init__(self, path, size_mib=64, esp_mib=48):
        self.path = path
        self.offset = MIB
        subprocess.run(["truncate", "-s", f"{size_mib}M", path], check=True)
        run(["sgdisk", "-o", "-n", f"1:2048:+{esp_mib}M", "-t", "1:ef00", "-c", "1:ESP", path])
        run(["mformat", "-i", self._image(), "-T", str(esp_mib * 2048), "-F", "-v", "ESP", "::"])

    def _image(self):
        return f"{self.path}@@{self.offset}"

    def _mkdirs(self, esp_path):
        parts = [p for p in esp_path.replace("\\", "/").split("/") if p][:-1]
        for i in range(1, len(parts) + 1):
            d = "::/" + "/".join(parts[:i])
            subprocess.run(["mmd", "-D", "s", "-i", self._image(), d],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def put(self, esp_path, data=None, source=None):
        """Places a file at esp_path ("/EFI/BOOT/BOOTX64.EFI"), from bytes or a host file."""
        self._mkdirs(esp_path)
        with tempfile.NamedTemporaryFile(delete=False) as tmp:
            if source is not None:
                with open(source, "rb") as f:
                    shutil.copyfileobj(f, tmp)
            else:
                tmp.write(data)
        try:
            run(["mcopy", "-o", "-i", self._image(), tmp.name, "::" + esp_path.replace("\\", "/")])
        finally:
            os.unlink(tmp.name)

    def get(self, esp_path):
        with tempfile.NamedTemporaryFile(delete=False) as tmp:
            name = tmp.name
        try:
            r = subprocess.run(["mcopy", "-o", "-i", self._image(), "::" + esp_path.replace("\\", "/"), name],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode != 0:
                return None
            with open(name, "rb") as f:
                return f.read()
        finally:
            os.unlink(name)


@dataclass
class BootResult:
    exit_code: int
    timed_out: bool
    serial: bytes
    workdir: str
    extra: dict = field(default_factory=dict)

    def serial_text(self):
        return self.serial.decode("utf-8", "replace")


class Machine:
    """One QEMU x86-64 machine with OVMF, booting from an ESP disk image."""

    def __init__(self, name, timeout=120):
        self.workdir = tempfile.mkdtemp(prefix=f"korvane-{name}-")
        self.timeout = timeout
        self.esp = EspImage(os.path.join(self.workdir, "disk.img"))

    def boot(self):
        vars_copy = os.path.join(self.workdir, "vars.fd")
        shutil.copyfile(OVMF_VARS, vars_copy)
        serial = os.path.join(self.workdir, "serial.log")
        cmd = [
            "qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-m", "512M",
            "-cpu", "max", "-smp", "1", "-nographic", "-nodefaults", "-nic", "none",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
            "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
            "-drive", f"if=none,id=esp,format=raw,file={self.esp.path}",
            "-device", "virtio-blk-pci,drive=esp,bootindex=1",
            "-serial", f"file:{serial}",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
            "-no-reboot",
        ]
        timed_out = False
        try:
            p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=self.timeout)
            code = p.returncode
        except subprocess.TimeoutExpired:
            timed_out, code = True, -1
        with open(serial, "rb") as f:
            data = f.read()
        return BootResult(code, timed_out, data, self.workdir)

    def cleanup(self):
        shutil.rmtree(self.workdir, ignore_errors=True)
