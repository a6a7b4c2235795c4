"""Reader of the fixtures' report lines (written by tests/fixtures/efi-app/report.cpp
and the test kernel).

One record per line, ASCII, '\\n'-terminated:  <source>.<key> <value>
  <source>  the fixture: probe, launcher, kernel, ...
  <key>     [a-z0-9_.]+ ; may repeat, values are kept in order
  <value>   0x<hex number> -> int, hex:<lower-case hex bytes> -> bytes, text:<printable ASCII> -> str
Consecutive hex: lines of one key ending in ".chunk" are joined into one bytes value.
A fixture ends its report with "<source>.end 0x0"; one that may run several times in a
boot starts each report with "<source>.begin 0x0", and Report.runs() splits them.
"""
import re

_LINE = re.compile(rb"([a-z0-9_]+)\.([a-z0-9_.]+) (0x[0-9a-f]+|hex:(?:[0-9a-f]{2})*|text:[\x20-\x7e]*)")


class SourceReport(dict):
    """key -> [values...] of one source, with helpers for the common shapes."""

    @property
    def complete(self):
        return "end" in self

    def one(self, key):
        """The key's only value; KeyError when absent, ValueError when repeated."""
        values = self[key]
        if len(values) != 1:
            raise ValueError(f"{key}: {len(values)} values")
        return values[0]

    def get1(self, key, default=None):
        """The key's last value, or default."""
        values = self.get(key)
        return values[-1] if values else default

    def bytes(self, key):
        """A byte value written whole or in chunks (key or key + '.chunk'); the last one."""
        for k in (key + ".chunk", key):
            if k in self:
                return self[k][-1]
        raise KeyError(key)

    def records(self, prefix):
        """Indexed records <prefix>.<n>.<field> as a list of {field: value}, in index order.
        A field written in chunks appears under its name without '.chunk'."""
        found = {}
        start = prefix + "."
        for key, values in self.items():
            if not key.startswith(start):
                continue
            index, _, name = key[len(start):].partition(".")
            if not index.isdigit() or not name:
                continue
            if name.endswith(".chunk"):
                name = name[:-len(".chunk")]
            found.setdefault(int(index), {})[name] = values[-1]
        return [found[i] for i in sorted(found)]


class Report(dict):
    """source -> SourceReport of all its lines; lines that follow no rule are kept in .junk."""

    def __init__(self):
        super().__init__()
        self.junk = []
        self._runs = {}

    def source(self, name):
        return self.get(name, SourceReport())

    def runs(self, name):
        """One SourceReport per run of the source, each from its "begin" line on."""
        return self._runs.get(name, [])


def _value(raw):
    if raw.startswith(b"0x"):
        return int(raw, 16)
    if raw.startswith(b"hex:"):
        return bytes.fromhex(raw[4:].decode())
    return raw[5:].decode("ascii")


def parse_report(data):
    """Parses a debug-console capture into Report[source][key] = [values...]."""
    report = Report()
    previous = None
    lines = data.split(b"\n")
    # A capture cut off in mid-line leaves a last piece without its newline.
    tail = lines.pop()
    for line in lines:
        m = _LINE.fullmatch(line)
        if not m:
            report.junk.append(line)
            previous = None
            continue
        source, key = m.group(1).decode(), m.group(2).decode()
        value = _value(m.group(3))
        runs = report._runs.setdefault(source, [])
        if key == "begin" or not runs:
            runs.append(SourceReport())
        joined = key.endswith(".chunk") and previous == (source, key) and isinstance(value, bytes)
        for target in (report.setdefault(source, SourceReport()), runs[-1]):
            values = target.setdefault(key, [])
            if joined and isinstance(values[-1], bytes):
                values[-1] += value
            else:
                values.append(value)
        previous = (source, key)
    if tail:
        report.junk.append(tail)
    return report
