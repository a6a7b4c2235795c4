"""Screen contents: the PPM files QEMU's screendump writes, read into RGB pixels and
compared with an expected picture."""
from dataclasses import dataclass


@dataclass(frozen=True)
class Screen:
    width: int
    height: int
    rgb: bytes  # 3 bytes per pixel, red first, rows from the top

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.rgb[i:i + 3])

    def mismatches(self, expected, limit=8):
        """Against expected RGB bytes of the same size: the number of pixels that differ
        and the first few of them as (x, y, got, want)."""
        if len(expected) != len(self.rgb):
            raise ValueError(f"expected {len(expected)} bytes, the screen has {len(self.rgb)}")
        count, first = 0, []
        for i in range(0, len(self.rgb), 3):
            got, want = self.rgb[i:i + 3], expected[i:i + 3]
            if got != want:
                count += 1
                if len(first) < limit:
                    p = i // 3
                    first.append((p % self.width, p // self.width, tuple(got), tuple(want)))
        return count, first


def parse_ppm(data):
    """A binary PPM (P6) with 8-bit samples."""
    fields, pos = [], 0
    while len(fields) < 4:
        while pos < len(data) and data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while end < len(data) and not data[end:end + 1].isspace():
            end += 1
        if end == pos:
            raise ValueError("truncated PPM header")
        fields.append(data[pos:end])
        pos = end
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise ValueError(f"not an 8-bit binary PPM: {magic!r}, maxval {maxval}")
    pixels = data[pos + 1:pos + 1 + 3 * width * height]
    if len(pixels) != 3 * width * height:
        raise ValueError("truncated PPM pixels")
    return Screen(width, height, bytes(pixels))


def read_ppm(path):
    with open(path, "rb") as f:
        return parse_ppm(f.read())
