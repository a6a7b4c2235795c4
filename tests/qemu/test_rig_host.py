"""Host tests of the rig's readers and writers: the report parser, the TPM event-log
reader and its PCR replay (on logs built here byte by byte), the GPT writer and the
instruction-file writer, the check that an event log accounts for the TPM's PCRs, and
the screendump reader."""
import contextlib
import hashlib
import io
import os
import struct
import subprocess
import tempfile
import unittest
import uuid
import zlib

import gpt
import rig
import screen
import tcg_log
from report import parse_report

SHA1, SHA256 = 0x0004, 0x000B


def spec_id_header(algorithms):
    spec = b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, len(algorithms))
    spec += b"".join(struct.pack("<HH", alg, size) for alg, size in algorithms) + b"\0"
    return struct.pack("<II20sI", 0, 3, bytes(20), len(spec)) + spec


def event2(pcr, type_, data, digests):
    out = struct.pack("<III", pcr, type_, len(digests))
    for alg, digest in digests:
        out += struct.pack("<H", alg) + digest
    return out + struct.pack("<I", len(data)) + data


def measured(pcr, type_, data):
    """A record whose digests are those of its data, in both banks."""
    return event2(pcr, type_, data, [(SHA1, hashlib.sha1(data).digest()), (SHA256, hashlib.sha256(data).digest())])


def extend(value, digest, algorithm):
    return hashlib.new(algorithm, value + digest).digest()


class ReportParser(unittest.TestCase):
    def test_values_repeats_and_junk(self):
        data = (b"probe.a 0x1f\nprobe.b hex:00ff\nprobe.c text:hello world\nprobe.a 0x0\n"
                b"firmware noise\nprobe.bad HEX:00\nkernel.e820 hex:\nprobe.odd hex:abc\nprobe.cut 0x")
        r = parse_report(data)
        self.assertEqual(r["probe"]["a"], [0x1f, 0])
        self.assertEqual(r["probe"].one("b"), b"\x00\xff")
        self.assertEqual(r["probe"].one("c"), "hello world")
        self.assertEqual(r["kernel"]["e820"], [b""])
        self.assertEqual(r.junk, [b"firmware noise", b"probe.bad HEX:00", b"probe.odd hex:abc", b"probe.cut 0x"])
        with self.assertRaises(ValueError):
            r["probe"].one("a")

    def test_chunks_join_only_when_consecutive(self):
        data = (b"probe.log.chunk hex:0102\nprobe.log.chunk hex:03\nprobe.x 0x1\nprobe.log.chunk hex:04\n"
                b"probe.data hex:01\nprobe.data hex:02\n")
        p = parse_report(data)["probe"]
        self.assertEqual(p["log.chunk"], [b"\x01\x02\x03", b"\x04"])
        self.assertEqual(p.bytes("log"), b"\x04")
        self.assertEqual(p["data"], [b"\x01", b"\x02"], "keys without .chunk are never joined")

    def test_records_and_runs(self):
        data = (b"probe.begin 0x0\nprobe.var.1.name text:B\nprobe.var.0.name text:A\nprobe.var.0.data.chunk hex:aa\n"
                b"probe.end 0x0\nprobe.begin 0x0\nprobe.var.0.name text:C\n")
        r = parse_report(data)
        runs = r.runs("probe")
        self.assertEqual(len(runs), 2)
        self.assertEqual(runs[0].records("var"), [{"name": "A", "data": b"\xaa"}, {"name": "B"}])
        self.assertTrue(runs[0].complete)
        self.assertFalse(runs[1].complete)
        self.assertEqual(runs[1].records("var"), [{"name": "C"}])
        self.assertEqual(r["probe"]["var.0.name"], ["A", "C"])
        self.assertEqual(r.runs("launcher"), [])


class EventLogReader(unittest.TestCase):
    ALGS = [(SHA1, 20), (SHA256, 32)]

    def test_replay_matches_a_hand_computed_chain(self):
        events = [
            measured(0, 0x8, b"crtm version"),
            event2(0, 3, b"not measured", [(SHA1, b"\x11" * 20), (SHA256, b"\x22" * 32)]),
            measured(0, 0x80000008, b"firmware blob"),
            measured(7, 4, b"\0\0\0\0"),
            event2(12, 6, b"tagged", [(SHA1, b"\x01" * 20), (SHA256, b"\x02" * 32)]),
        ]
        log = tcg_log.EventLog(spec_id_header(self.ALGS) + b"".join(events))
        self.assertEqual(log.spec_id.digest_sizes, {SHA1: 20, SHA256: 32})
        self.assertEqual([(e.pcr, e.type) for e in log.events],
                         [(0, 8), (0, 3), (0, 0x80000008), (7, 4), (12, 6)])
        self.assertEqual(log.events[4].data, b"tagged")
        for bank in ("sha1", "sha256"):
            zero = bytes(hashlib.new(bank).digest_size)
            pcr0 = extend(extend(zero, hashlib.new(bank, b"crtm version").digest(), bank),
                          hashlib.new(bank, b"firmware blob").digest(), bank)
            tag = (b"\x01" * 20) if bank == "sha1" else (b"\x02" * 32)
            self.assertEqual(log.replay(bank), {
                0: pcr0,
                7: extend(zero, hashlib.new(bank, b"\0\0\0\0").digest(), bank),
                12: extend(zero, tag, bank),
            })

    def test_startup_locality_sets_pcr0_start(self):
        locality = event2(0, 3, b"StartupLocality\0\x03", [(SHA256, bytes(32))])
        log = tcg_log.EventLog(spec_id_header([(SHA256, 32)]) + locality +
                               event2(0, 1, b"x", [(SHA256, b"\x05" * 32)]))
        self.assertEqual(log.replay()[0], extend(bytes(31) + b"\x03", b"\x05" * 32, "sha256"))

    def test_final_events_after_the_copy_are_appended(self):
        a, b, c = measured(1, 1, b"a"), measured(1, 1, b"b"), measured(1, 1, b"c")
        log_bytes = spec_id_header(self.ALGS) + a + b
        final = struct.pack("<QQ", 1, 2) + b + c  # b reached the log before the copy was taken
        log = tcg_log.EventLog(log_bytes, final, final_skip=1)
        self.assertEqual([e.data for e in log.events], [b"a", b"b", b"c"])

    def test_malformed_logs_are_refused(self):
        header = spec_id_header([(SHA256, 32)])
        good = event2(1, 1, b"data", [(SHA256, bytes(32))])
        cases = {
            "truncated event data": header + good[:-1],
            "truncated digest": header + good[:20],
            "algorithm not in the header": header + event2(1, 1, b"", [(SHA1, bytes(20))]),
            "not a crypto-agile header": struct.pack("<II20sI", 0, 3, bytes(20), 4) + b"abcd",
            "empty": b"",
        }
        for name, data in cases.items():
            with self.subTest(name), self.assertRaises(tcg_log.LogError):
                tcg_log.EventLog(data)


class TpmReplayCheck(unittest.TestCase):
    """rig.check_tpm_replay on probe reports built here: a log and the PCRs a TPM would
    report for it, then the same with one fault each."""
    ALGS = [(SHA1, 20), (SHA256, 32)]

    def report(self, log, pcrs):
        lines = [b"probe.tcg2.log.chunk hex:" + log.hex().encode()]
        lines += [f"probe.tpm.pcr.{bank}.{i} hex:{v.hex()}".encode() for bank, values in pcrs.items()
                  for i, v in values.items()]
        return parse_report(b"\n".join(lines) + b"\n")["probe"]

    def verdict(self, log, pcrs):
        c = rig.Checks()
        with contextlib.redirect_stdout(io.StringIO()):
            rig.check_tpm_replay(c, self.report(log, pcrs))
            return c.finish()

    def test_faults_in_log_or_pcrs_fail(self):
        log = spec_id_header(self.ALGS) + measured(4, 0x80000003, b"app") + measured(18, 1, b"drtm")
        parsed = tcg_log.EventLog(log)
        good = {bank: parsed.expected(bank, range(24)) for bank in ("sha1", "sha256")}
        self.assertEqual(good["sha256"][17], b"\xff" * 32, "PCRs 17-22 start at all ones")
        self.assertEqual(good["sha256"][18], extend(b"\xff" * 32, hashlib.sha256(b"drtm").digest(), "sha256"))
        self.assertEqual(good["sha1"][8], bytes(20))
        self.assertEqual(self.verdict(log, good), 0)

        def bent(bank, pcr, value):
            pcrs = {b: dict(v) for b, v in good.items()}
            if value is None:
                del pcrs[bank][pcr]
            else:
                pcrs[bank][pcr] = value
            return pcrs

        unlogged = extend(bytes(32), bytes(32), "sha256")
        cases = {
            "a PCR extended without a log event": (log, bent("sha256", 9, unlogged)),
            "a PCR the TPM did not report": (log, bent("sha1", 23, None)),
            "a bank the log lacks": (log, {**good, "sha384": {i: bytes(48) for i in range(24)}}),
            "a bank the TPM lacks": (log, {"sha256": good["sha256"]}),
            "an event without the bank's digest": (log + event2(5, 1, b"", [(SHA1, bytes(20))]), good),
            "no log": (b"", good),
        }
        for name, (l, pcrs) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.verdict(l, pcrs), 1)

    def test_variable_event(self):
        vendor = rig.EFI_GLOBAL_VARIABLE
        name = "SecureBoot".encode("utf-16-le")
        data = vendor.bytes_le + struct.pack("<QQ", 10, 1) + name + b"\x01"
        self.assertEqual(tcg_log.variable_event(data), (vendor, "SecureBoot", b"\x01"))
        with self.assertRaises(tcg_log.LogError):
            tcg_log.variable_event(data[:-1])


class ChecksVerdict(unittest.TestCase):
    def test_no_checks_is_a_failure(self):
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(rig.Checks().finish(), 1)
            c = rig.Checks()
            c.true("one", True)
            self.assertEqual(c.finish(), 0)


class GptWriter(unittest.TestCase):
    def image(self, sector_size, partitions):
        fd, path = tempfile.mkstemp()
        os.close(fd)
        self.addCleanup(os.unlink, path)
        with open(path, "wb") as f:
            f.truncate(32 * rig.MIB)
        guid = gpt.write_gpt(path, 32 * rig.MIB, sector_size, partitions)
        with open(path, "rb") as f:
            return f.read(), guid, path

    def test_sgdisk_finds_no_problem(self):
        esp = gpt.Partition(8 * rig.MIB, gpt.ESP_TYPE, "ESP")
        _, _, path = self.image(512, [gpt.Partition(4 * rig.MIB, name="first"), esp])
        out = subprocess.run(["sgdisk", "-v", path], capture_output=True, text=True).stdout
        self.assertIn("No problems found", out)
        info = subprocess.run(["sgdisk", "-i", "2", path], capture_output=True, text=True).stdout
        self.assertIn(str(esp.guid).upper(), info)
        self.assertIn("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", info)
        self.assertIn(f"First sector: {esp.first_lba} ", info)

    def test_4096_byte_sectors(self):
        esp = gpt.Partition(8 * rig.MIB, gpt.ESP_TYPE, "ESP")
        disk, guid, _ = self.image(4096, [esp])
        total = len(disk) // 4096
        for lba, entries_lba in ((1, 2), (total - 1, total - 1 - 4)):
            header = disk[lba * 4096:lba * 4096 + 92]
            self.assertEqual(header[:8], b"EFI PART")
            crc = struct.unpack_from("<I", header, 16)[0]
            self.assertEqual(zlib.crc32(header[:16] + bytes(4) + header[20:]), crc)
            my_lba, _, _, _, disk_guid, entries, count, size, entries_crc = struct.unpack_from(
                "<QQQQ16sQIII", header, 24)
            self.assertEqual((my_lba, entries, uuid.UUID(bytes_le=disk_guid)), (lba, entries_lba, guid))
            table = disk[entries * 4096:entries * 4096 + count * size]
            self.assertEqual(zlib.crc32(table), entries_crc)
            type_guid, part_guid, first, last = struct.unpack_from("<16s16sQQ", table, 0)
            self.assertEqual((uuid.UUID(bytes_le=type_guid), uuid.UUID(bytes_le=part_guid), first, last),
                             (gpt.ESP_TYPE, esp.guid, 256, 256 + 2048 - 1))
        self.assertEqual(disk[510:512], b"\x55\xaa")
        self.assertEqual(disk[446 + 4], 0xEE)


class InstructionFiles(unittest.TestCase):
    def test_values_are_written_as_in_reports(self):
        text = rig.config_text([("status", 0x8000000000000003), ("load_options", b"\x00\xff"),
                                ("var", rig.variable_spec(rig.EFI_GLOBAL_VARIABLE, "SecureBoot")),
                                ("initrd", "file:/initrd.img"), ("empty", b"")])
        self.assertEqual(text, b"status 0x8000000000000003\nload_options hex:00ff\n"
                               b"var text:8be4df61-93ca-11d2-aa0d-00e098032b8c SecureBoot\n"
                               b"initrd file:/initrd.img\nempty hex:\n")
        for bad in (("x", True), ("x", "two\nlines"), ("x", 1.5)):
            with self.subTest(bad), self.assertRaises((TypeError, ValueError)):
                rig.config_text([bad])


if __name__ == "__main__":
    unittest.main()


class ScreendumpReader(unittest.TestCase):
    def test_pixels_and_mismatches(self):
        # 3 x 2, with a comment in the header as some writers put there.
        pixels = bytes(range(18))
        s = screen.parse_ppm(b"P6\n# QEMU\n3 2\n255\n" + pixels)
        self.assertEqual((s.width, s.height), (3, 2))
        self.assertEqual(s.pixel(0, 0), (0, 1, 2))
        self.assertEqual(s.pixel(2, 1), (15, 16, 17))
        self.assertEqual(s.mismatches(pixels), (0, []))
        other = bytearray(pixels)
        other[3 * 4 + 1] ^= 0xFF
        self.assertEqual(s.mismatches(bytes(other)), (1, [(1, 1, (12, 13, 14), (12, 13 ^ 0xFF, 14))]))

    def test_other_formats_and_short_files_are_refused(self):
        for data in (b"P5\n3 2\n255\n" + bytes(6), b"P6\n3 2\n65535\n" + bytes(36), b"P6\n3 2\n255\n" + bytes(17),
                     b"P6\n3"):
            with self.subTest(data=data[:12]), self.assertRaises(ValueError):
                screen.parse_ppm(data)
