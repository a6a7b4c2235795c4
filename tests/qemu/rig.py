"""QEMU test rig: disk images, firmware boots under TCG, and what they leave behind.

Each Machine lives in its own temporary directory (disk image, firmware variables,
TPM state, captures), so that ctest can run many boots side by side. See README.md
in this directory for the firmware modes, the captures and the report format.
"""
import functools
import os
import shutil
import subprocess
import tempfile
import time
import uuid
from dataclasses import dataclass, field

import gpt
from gpt import Partition
from monitor import Monitor
from newc import newc_archive, member_list
from qmp import Qmp, QmpError
from report import Report, SourceReport, parse_report
from screen import Screen, parse_ppm, read_ppm
from tcg_log import ALGORITHMS, EventLog, LogError

OVMF_DIR = "/usr/share/OVMF"
OVMF_CODE = os.path.join(OVMF_DIR, "OVMF_CODE_4M.fd")
OVMF_VARS = os.path.join(OVMF_DIR, "OVMF_VARS_4M.fd")
OVMF_SECBOOT_CODE = os.path.join(OVMF_DIR, "OVMF_CODE_4M.snakeoil.fd")
OVMF_SECBOOT_VARS = os.path.join(OVMF_DIR, "OVMF_VARS_4M.snakeoil.fd")
OVMF32_CODE = os.path.join(OVMF_DIR, "OVMF32_CODE_4M.secboot.fd")
OVMF32_VARS = os.path.join(OVMF_DIR, "OVMF32_VARS_4M.fd")

# The published test key that the Secure Boot variables of OVMF_VARS_4M.snakeoil.fd
# trust (PK, KEK and db). Only ever used to sign test images.
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_PASSPHRASE = "snakeoil"

QEMU = "qemu-system-x86_64"
SWTPM = "swtpm"

MIB = 1024 * 1024

# Where the fixtures write, and how QEMU reports their verdict.
DEBUGCON_PORT = 0xE9
FIRMWARE_DEBUG_PORT = 0x402
DEBUG_EXIT_PORT = 0xF4


@dataclass(frozen=True)
class Firmware:
    code: str = None
    vars: str = None
    secure: bool = False   # SMM and the secure flash that authenticated variables need


FIRMWARES = {
    "ovmf": Firmware(OVMF_CODE, OVMF_VARS),
    "ovmf-secboot": Firmware(OVMF_SECBOOT_CODE, OVMF_SECBOOT_VARS, secure=True),
    "ovmf-ia32": Firmware(OVMF32_CODE, OVMF32_VARS, secure=True),
    "seabios": Firmware(),
}


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


class EspImage:
    """A GPT disk with an EFI system partition (FAT, written with mtools) and optional
    further partitions before or after it, with 512- or 4096-byte logical sectors."""

    def __init__(self, path, size_mib=64, esp_mib=48, sector_size=512, partitions_before=(),
                 partitions_after=()):
        if sector_size not in (512, 4096):
            raise ValueError("sector size must be 512 or 4096")
        self.path = path
        self.sector_size = sector_size
        self.partition = Partition(esp_mib * MIB, gpt.ESP_TYPE, "ESP")
        self.partitions = [*partitions_before, self.partition, *partitions_after]
        self.partition_number = len(partitions_before) + 1
        with open(path, "wb") as f:
            f.truncate(size_mib * MIB)
        self.disk_guid = gpt.write_gpt(path, size_mib * MIB, sector_size, self.partitions)
        self.offset = self.partition.offset(sector_size)
        sectors = self.partition.size // sector_size
        if sector_size == 512:
            fmt = ["-F"]
        else:
            # One sector per cluster keeps it FAT16 rather than FAT12.
            fmt = ["-M", str(sector_size), "-S", str(sector_size.bit_length() - 8), "-c", "1"]
        run(["mformat", "-i", self._image(), "-T", str(sectors), *fmt, "-v", "ESP", "::"])

    @property
    def partition_guid(self):
        return self.partition.guid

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
        with tempfile.NamedTemporaryFile() as tmp:
            if source is not None:
                with open(source, "rb") as f:
                    shutil.copyfileobj(f, tmp)
            else:
                tmp.write(data)
            tmp.flush()
            run(["mcopy", "-o", "-i", self._image(), tmp.name, "::" + esp_path.replace("\\", "/")])

    def get(self, esp_path):
        """The file's bytes, or None when it does not exist."""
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

    def write_partition(self, partition, data, offset=0):
        """Raw bytes into one of the extra partitions."""
        if offset + len(data) > partition.size:
            raise ValueError("data does not fit in the partition")
        with open(self.path, "r+b") as f:
            f.seek(partition.offset(self.sector_size) + offset)
            f.write(data)


@dataclass
class BootResult:
    exit_code: int
    timed_out: bool
    serial: bytes          # the serial port: the firmware console (OVMF mirrors ConOut there)
    workdir: str
    extra: dict = field(default_factory=dict)
    debugcon: bytes = b""  # port 0xE9: the fixtures' reports
    firmware_debug: bytes = b""  # port 0x402: the firmware's debug output, if it writes any
    elapsed: float = 0.0
    stopped: bool = False  # ended by the rig on a marker or after a session, not by the machine
    session: object = None  # what boot(session=...) returned
    pauses: int = 0        # times the guest stopped itself through pvpanic (display machines)

    def serial_text(self):
        return self.serial.decode("utf-8", "replace")

    @functools.cached_property
    def report(self):
        return parse_report(self.debugcon)

    @property
    def verdict(self):
        """The value written to the isa-debug-exit port, or None when the machine ended
        another way (QEMU exits with 2 * verdict + 1)."""
        if self.timed_out or self.stopped or self.exit_code <= 0 or self.exit_code % 2 == 0:
            return None
        return (self.exit_code - 1) // 2

    def describe(self, tail=4000):
        """Text for a failed test: how the boot ended and the end of each capture."""
        lines = [f"exit code {self.exit_code}, timed out {self.timed_out}, stopped {self.stopped}, "
                 f"{self.elapsed:.1f} s, work directory {self.workdir}",
                 "---- serial (firmware console) ----", self.serial_text()[-tail:],
                 "---- debug console ----", self.debugcon.decode("ascii", "replace")[-tail:]]
        if self.report.junk:
            lines += ["---- unparsed debug-console lines ----"] + [repr(j[:200]) for j in self.report.junk[:20]]
        return "\n".join(lines)


def sign_image(source, dest, workdir):
    """Signs a PE image with the snakeoil test key (sbsign). The key is decrypted into a
    private file of workdir for the call and removed right after."""
    fd, key = tempfile.mkstemp(prefix="snakeoil-", suffix=".key", dir=workdir)
    os.close(fd)
    try:
        run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", f"pass:{SNAKEOIL_PASSPHRASE}", "-out", key])
        run(["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", dest, source])
    finally:
        os.unlink(key)
    return dest


def smbios_escape(value):
    """QEMU's option syntax doubles commas inside a value."""
    return value.replace(",", ",,")


class Machine:
    """One QEMU x86-64 machine under TCG.

    firmware: "ovmf" (default), "ovmf-secboot" (Secure Boot with the snakeoil keys
    enrolled), "ovmf-ia32" (32-bit UEFI) or "seabios" (QEMU's own -kernel loader).
    tpm: a swtpm TPM 2.0 behind tpm-tis ("tis") or tpm-crb ("crb"); True means "tis".
    rng: a virtio-rng device (OVMF then offers EFI_RNG_PROTOCOL).
    oem_strings: SMBIOS type 11 strings; smbios: further raw -smbios arguments.
    sector_size, disk_mib, esp_mib, partitions_before/after: the boot disk (EspImage);
    disk_read_only: the guest may not write to it.
    kernel, append, initrd: QEMU's -kernel, -append and -initrd.
    cpu: QEMU's -cpu model ("max"; "qemu32" has no long mode).
    vga: a display adapter ("std", ...) shown nowhere (-display none); without one the
    machine has none and runs -nographic.
    monitor: an HMP monitor socket, which boot(session=...) hands to the session.
    display: a standard VGA card (OVMF's graphics output; the rig can take screendumps),
    a pvpanic device with which the guest stops itself, and a QMP monitor.
    """

    def __init__(self, name, timeout=120, firmware="ovmf", tpm=False, rng=False, oem_strings=(), smbios=(),
                 sector_size=512, disk_mib=64, esp_mib=48, partitions_before=(), partitions_after=(),
                 memory="512M", kernel=None, append=None, initrd=None, extra_args=(), cpu="max", vga=None,
                 monitor=False, display=False, disk_read_only=False):
        if firmware not in FIRMWARES:
            raise ValueError(f"unknown firmware {firmware!r}; one of {sorted(FIRMWARES)}")
        self.name = name
        self.workdir = tempfile.mkdtemp(prefix=f"korvane-{name}-")
        self.timeout = timeout
        self.firmware = firmware
        self.tpm = "tis" if tpm is True else tpm
        self.rng = rng
        self.smbios = [f"type=11,value={smbios_escape(s)}" for s in oem_strings] + list(smbios)
        self.memory = memory
        self.kernel, self.append, self.initrd = kernel, append, initrd
        self.extra_args = list(extra_args)
        self.cpu, self.vga, self.monitor = cpu, vga, monitor
        self.display = display
        self.qmp = None
        self._screendumps = 0
        try:
            self.esp = EspImage(os.path.join(self.workdir, "disk.img"), size_mib=disk_mib, esp_mib=esp_mib,
                                sector_size=sector_size, partitions_before=partitions_before,
                                partitions_after=partitions_after)
        except BaseException:
            self.cleanup()
            raise
        self.sector_size = sector_size
        self.disk_read_only = disk_read_only

    def path(self, name):
        return os.path.join(self.workdir, name)

    def sign(self, source, name=None):
        """A copy of the image at source signed with the snakeoil key, in the work directory."""
        dest = self.path(name or ("signed-" + os.path.basename(source)))
        return sign_image(source, dest, self.workdir)

    def _firmware_args(self):
        fw = FIRMWARES[self.firmware]
        machine = "q35,smm=on" if fw.secure else "q35"
        args = ["-machine", machine]
        if fw.secure:
            args += ["-global", "driver=cfi.pflash01,property=secure,value=on",
                     "-global", "ICH9-LPC.disable_s3=1"]
        if fw.code:
            vars_copy = self.path("vars.fd")
            shutil.copyfile(fw.vars, vars_copy)
            args += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={fw.code}",
                     "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
        return args

    def _disk_args(self):
        blk = "virtio-blk-pci,drive=esp,bootindex=1"
        if self.sector_size != 512:
            blk += f",logical_block_size={self.sector_size},physical_block_size={self.sector_size}"
        drive = f"if=none,id=esp,format=raw,file={self.esp.path}" + (",readonly=on" if self.disk_read_only else "")
        return ["-drive", drive, "-device", blk]

    def _start_swtpm(self):
        state = self.path("tpm")
        os.makedirs(state, exist_ok=True)
        sock = os.path.join(state, "swtpm.sock")
        proc = subprocess.Popen([SWTPM, "socket", "--tpm2", "--tpmstate", f"dir={state}",
                                 "--ctrl", f"type=unixio,path={sock}", "--terminate",
                                 "--log", f"file={os.path.join(state, 'swtpm.log')},level=1"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not os.path.exists(sock):
            if proc.poll() is not None or time.monotonic() > deadline:
                _stop(proc, 0)
                raise RuntimeError(f"swtpm did not start; see {state}/swtpm.log")
            time.sleep(0.05)
        device = "tpm-crb" if self.tpm == "crb" else "tpm-tis"
        args = ["-chardev", f"socket,id=chrtpm,path={sock}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", f"{device},tpmdev=tpm0"]
        return proc, args

    def command(self):
        """The QEMU command line of a boot, without the TPM."""
        display = ["-display", "none", "-vga", self.vga] if self.vga else ["-nographic"]
        cmd = [QEMU, *self._firmware_args(), "-accel", "tcg", "-m", self.memory, "-cpu", self.cpu, "-smp", "1",
               *display, "-nodefaults", "-nic", "none", *self._disk_args(),
               "-serial", f"file:{self.path('serial.log')}",
               "-debugcon", f"file:{self.path('debugcon.log')}",
               "-chardev", f"file,id=fwdebug,path={self.path('firmware-debug.log')}",
               "-device", f"isa-debugcon,iobase={FIRMWARE_DEBUG_PORT:#x},chardev=fwdebug",
               "-device", f"isa-debug-exit,iobase={DEBUG_EXIT_PORT:#x},iosize=0x04",
               "-no-reboot"]
        if self.rng:
            cmd += ["-device", "virtio-rng-pci"]
        if self.monitor:
            cmd += ["-monitor", f"unix:{self.path('monitor.sock')},server=on,wait=off"]
        for s in self.smbios:
            cmd += ["-smbios", s]
        if self.kernel:
            cmd += ["-kernel", self.kernel]
        if self.append is not None:
            cmd += ["-append", self.append]
        if self.initrd:
            cmd += ["-initrd", self.initrd]
        if self.display:
            cmd += ([] if self.vga else ["-device", "VGA"]) + ["-device", "pvpanic", "-action", "panic=pause",
                    "-qmp", f"unix:{self.path('qmp.sock')},server=on,wait=off"]
        return cmd + self.extra_args

    def boot(self, stop_on=None, stop_on_serial=None, session=None, on_pause=None):
        """Runs the machine until it powers off, the timeout passes, or a marker (bytes)
        appears: stop_on in the debug-console capture, stop_on_serial in the serial one
        (for images that halt, or firmware that waits, instead of powering off); prints
        how long it took. A session (a function taking a LiveMachine) runs while the
        machine does, and the machine is stopped when it returns; what it returns is
        BootResult.session. On a display machine, each time the guest stops itself through
        pvpanic the rig calls on_pause(machine, n) (n counts from 1; screendump() works
        there) and resumes it."""
        for f in ("serial.log", "debugcon.log", "firmware-debug.log"):
            if os.path.exists(self.path(f)):
                os.unlink(self.path(f))
        cmd = self.command()
        timed_out = stopped = False
        pauses = 0
        tpm_proc = None
        try:
            if self.tpm:
                tpm_proc, tpm_args = self._start_swtpm()
                cmd += tpm_args
            with open(self.path("command.txt"), "w") as f:
                f.write(" ".join(cmd) + "\n")
            start = time.monotonic()
            session_result = None
            with open(self.path("qemu.log"), "wb") as log:
                proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
                try:
                    if self.display:
                        self.qmp = Qmp.connect(self.path("qmp.sock"), proc)
                    if session is not None:
                        live = LiveMachine(self, proc, start + self.timeout)
                        session_result = session(live)
                        timed_out = live.timed_out
                        stopped = proc.poll() is None and not timed_out
                    while session is None and proc.poll() is None:
                        if time.monotonic() - start > self.timeout:
                            timed_out = True
                            break
                        if ((stop_on is not None and stop_on in _read(self.path("debugcon.log"))) or
                                (stop_on_serial is not None and stop_on_serial in _read(self.path("serial.log")))):
                            stopped = True
                            break
                        if self.qmp and self._guest_paused(proc):
                            pauses += 1
                            if on_pause:
                                on_pause(self, pauses)
                            self.qmp.command("cont")
                            continue
                        time.sleep(0.1)
                finally:
                    if self.qmp:
                        self.qmp.close()
                        self.qmp = None
                    _stop(proc, 10, terminate=True)
            code = -1 if timed_out else proc.returncode
        finally:
            # swtpm --terminate ends when QEMU lets go of it; one QEMU never reached
            # is stopped here.
            if tpm_proc:
                _stop(tpm_proc, 5)
        elapsed = time.monotonic() - start
        print(f"[rig] {self.name}: {self.firmware} boot took {elapsed:.1f} s "
              f"({'timed out' if timed_out else 'stopped by the rig' if stopped else f'exit {code}'})", flush=True)
        return BootResult(code, timed_out, _read(self.path("serial.log")), self.workdir,
                          debugcon=_read(self.path("debugcon.log")),
                          firmware_debug=_read(self.path("firmware-debug.log")), elapsed=elapsed, stopped=stopped,
                          session=session_result, pauses=pauses)

    def _guest_paused(self, proc):
        """Whether the guest has stopped itself through pvpanic. QEMU closes its QMP
        socket as it exits, so a closed connection of a QEMU that is ending says no."""
        try:
            return self.qmp.command("query-status")["status"] == "guest-panicked"
        except (QmpError, OSError) as e:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                raise e from None
            return False

    def screendump(self):
        """What the display shows now, through QMP (a display machine, during boot());
        the PPM file stays in the work directory."""
        if not self.qmp:
            raise QmpError("screendump needs a display machine that is running")
        self._screendumps += 1
        path = self.path(f"screendump-{self._screendumps}.ppm")
        self.qmp.command("screendump", filename=path)
        return read_ppm(path)

    def cleanup(self):
        shutil.rmtree(self.workdir, ignore_errors=True)


class LiveMachine:
    """A running machine as a boot session sees it: waits for text in its captures,
    and its monitor (Machine(monitor=True))."""

    def __init__(self, machine, proc, deadline):
        self.machine, self.proc, self.deadline = machine, proc, deadline
        self.timed_out = False
        self.monitor = Monitor(machine.path("monitor.sock"), machine.workdir) if machine.monitor else None

    def capture(self, name):
        """The bytes so far of a capture: "serial", "debugcon" or "firmware-debug"."""
        return _read(self.machine.path(name + ".log"))

    def wait_for(self, name, marker, after=0):
        """Waits until marker appears in the capture past offset after; its end offset, or
        None when the machine ended or the machine's timeout passed first."""
        while True:
            at = self.capture(name).find(marker, after)
            if at >= 0:
                return at + len(marker)
            if self.proc.poll() is not None:
                return None
            if time.monotonic() > self.deadline:
                self.timed_out = True
                return None
            time.sleep(0.05)

    def running(self):
        return self.proc.poll() is None


def _stop(proc, grace, terminate=False):
    """Waits up to grace seconds for proc to end (after SIGTERM when terminate), then
    kills it; reaps it either way."""
    if proc.poll() is not None:
        return
    if terminate:
        proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def config_text(entries):
    """An instruction file for the probe or the launcher from [(key, value)], values
    written as in the reports: int -> 0x.., bytes -> hex:.., str -> text:..; a str that
    starts with "file:" names a file on the same volume."""
    lines = []
    for key, value in entries:
        if isinstance(value, bool) or not isinstance(value, (int, bytes, str)):
            raise TypeError(f"{key}: cannot write {value!r}")
        if isinstance(value, int):
            v = f"{value:#x}"
        elif isinstance(value, bytes):
            v = "hex:" + value.hex()
        elif value.startswith("file:"):
            v = value
        else:
            if "\n" in value or "\r" in value:
                raise ValueError(f"{key}: text values are one line")
            v = "text:" + value
        lines.append(f"{key} {v}\n")
    return "".join(lines).encode()


def variable_spec(vendor, name):
    """The "<guid> <name>" text that names a variable in an instruction file."""
    return f"{uuid.UUID(str(vendor))} {name}"


def efi_error(code):
    """An EFI error status as the 64-bit value the fixtures report."""
    return (1 << 63) | code


EFI_SUCCESS = 0
EFI_LOAD_ERROR = efi_error(1)
EFI_INVALID_PARAMETER = efi_error(2)
EFI_UNSUPPORTED = efi_error(3)
EFI_BUFFER_TOO_SMALL = efi_error(5)
EFI_NOT_FOUND = efi_error(14)
EFI_ACCESS_DENIED = efi_error(15)
EFI_ALREADY_STARTED = efi_error(20)
EFI_SECURITY_VIOLATION = efi_error(26)

LOADER_INTERFACE_VENDOR_GUID = uuid.UUID("4a67b082-0a4c-41cf-b6c7-440b29bb8c4f")
EFI_GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
EFI_DTB_TABLE_GUID = uuid.UUID("b1b621d5-f19c-41a5-830b-d9152c69aae0")
RANDOM_SEED_TABLE_GUID = uuid.UUID("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b")


def variables(source_report, prefix="var"):
    """The variable records of a probe or launcher report, keyed by (guid, name)."""
    return {(uuid.UUID(r["guid"]), r["name"]): r for r in source_report.records(prefix)}


def tpm_event_log(source_report):
    """The probe's TCG2 event log, with the final events that came after its copy."""
    log = source_report.bytes("tcg2.log")
    final = source_report.bytes("tcg2.final") if "tcg2.final.chunk" in source_report else None
    return EventLog(log, final, source_report.get1("tcg2.final.count_at_log", 0))


def tpm_pcrs(source_report, bank="sha256"):
    """PCR index -> value as the probe read them from the TPM."""
    prefix = f"tpm.pcr.{bank}."
    return {int(k[len(prefix):]): v[-1] for k, v in source_report.items() if k.startswith(prefix)}


PCR_COUNT = 24


def check_tpm_replay(checks, source_report):
    """Adds the checks that a report's TPM event log accounts for every PCR the TPM
    reported: the log parses, names exactly the banks the TPM holds, and in each bank all
    PCRs 0-23 are there and each equals the replay of its events, or its reset value
    when the log has none (so an extension the log does not record fails too). Returns
    the log, or None when it cannot be read."""
    try:
        log = tpm_event_log(source_report)
    except (KeyError, LogError) as e:
        checks.true("event log parses", False, repr(e))
        return None
    held = {bank: tpm_pcrs(source_report, bank) for bank in ALGORITHMS.values()}
    held = {bank: pcrs for bank, pcrs in held.items() if pcrs}
    checks.equal("the log's banks are the TPM's", sorted(log.banks), sorted(held))
    for bank in log.banks:
        pcrs = held.get(bank, {})
        checks.equal(f"{bank}: the TPM reported PCRs 0-{PCR_COUNT - 1}", sorted(pcrs), list(range(PCR_COUNT)))
        try:
            expected = log.expected(bank, range(PCR_COUNT))
        except (LogError, ValueError) as e:
            checks.true(f"{bank}: the log replays", False, repr(e))
            continue
        differ = [f"PCR {i}: TPM {pcrs[i].hex() if i in pcrs else None}, log {want.hex()}"
                  for i, want in expected.items() if pcrs.get(i) != want]
        checks.true(f"{bank}: every PCR is the log's replay or its reset value", not differ, "; ".join(differ))
    return log


class Checks:
    """Named checks of one test, printed as PASS/FAIL lines; finish() gives the exit code
    and, on failure, what the boot left behind (the work directory is kept)."""

    def __init__(self):
        self.results = []

    def true(self, name, ok, detail=""):
        self.results.append((name, bool(ok), detail))
        return bool(ok)

    def equal(self, name, got, want):
        return self.true(name, got == want, f"got {got!r}, want {want!r}")

    def report_parses(self, boot):
        """Every debug-console line of the boot is a report record (none was dropped)."""
        return self.equal("every debug-console line is a report record", boot.report.junk, [])

    def finish(self, machine=None, boot=None):
        if not self.results:
            self.true("the test made its checks", False)
        failed = [r for r in self.results if not r[1]]
        for name, ok, detail in self.results:
            print(("PASS " if ok else "FAIL ") + name + ("" if ok or not detail else f": {detail}"))
        if failed:
            if boot is not None:
                print(boot.describe())
        elif machine is not None:
            machine.cleanup()
        print(f"{len(self.results) - len(failed)} of {len(self.results)} checks passed", flush=True)
        return 1 if failed else 0


__all__ = ["BootResult", "Checks", "EspImage", "EventLog", "LiveMachine", "LogError", "Machine", "Monitor",
           "Partition", "Report",
           "SourceReport", "check_tpm_replay", "config_text", "member_list", "newc_archive", "parse_report",
           "sign_image", "tpm_event_log", "tpm_pcrs", "variable_spec", "variables"]
