#pragma once
// A strict reader of one newc ("070701") cpio archive, written apart from the stub's
// writer: every header field, every padding byte and the end record are checked, so a
// test sees any byte the writer gets wrong.

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

struct NewcEntry {
    size_t offset;  // of its header, from the archive's start
    uint32_t ino, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor, rdevmajor, rdevminor, namesize, check;
    std::string name;  // without its NUL
    std::vector<uint8_t> data;
};

// The entries up to and including the end record "TRAILER!!!", which must end the data
// exactly; none, with the reason in *why, on the first fault.
inline std::optional<std::vector<NewcEntry>> read_newc(const std::vector<uint8_t>& a, std::string* why)
{
    auto fail = [&](size_t at, const std::string& what) {
        *why = what + " at offset " + std::to_string(at);
        return std::nullopt;
    };
    auto zeros = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i++)
            if (a[i] != 0)
                return false;
        return true;
    };
    std::vector<NewcEntry> out;
    size_t pos = 0;
    for (;;) {
        if (pos % 4 != 0)
            return fail(pos, "entry not 4-aligned");
        if (a.size() - pos < 110)
            return fail(pos, "truncated header");
        if (std::string(a.begin() + pos, a.begin() + pos + 6) != "070701")
            return fail(pos, "bad magic");
        uint32_t f[13];
        for (size_t i = 0; i < 13; i++) {
            uint32_t v = 0;
            for (size_t k = 0; k < 8; k++) {
                char c = static_cast<char>(a[pos + 6 + 8 * i + k]);
                int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                              : -1;
                if (d < 0)
                    return fail(pos + 6 + 8 * i + k, "bad hex digit");
                v = v << 4 | static_cast<uint32_t>(d);
            }
            f[i] = v;
        }
        NewcEntry e{pos, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], {}, {}};
        size_t name_at = pos + 110;
        if (e.namesize == 0 || a.size() - name_at < e.namesize || a[name_at + e.namesize - 1] != 0)
            return fail(pos, "bad name");
        e.name.assign(a.begin() + name_at, a.begin() + name_at + e.namesize - 1);
        if (e.name.find('\0') != std::string::npos)
            return fail(pos, "NUL inside the name");
        size_t data_at = (name_at + e.namesize + 3) & ~size_t{3};
        if (data_at > a.size() || !zeros(name_at + e.namesize, data_at))
            return fail(pos, "bad padding after the name");
        if (a.size() - data_at < e.filesize)
            return fail(pos, "truncated data");
        e.data.assign(a.begin() + data_at, a.begin() + data_at + e.filesize);
        size_t next = (data_at + e.filesize + 3) & ~size_t{3};
        if (next > a.size() || !zeros(data_at + e.filesize, next))
            return fail(pos, "bad padding after the data");
        bool trailer = e.name == "TRAILER!!!";
        out.push_back(std::move(e));
        pos = next;
        if (trailer) {
            if (pos != a.size())
                return fail(pos, "bytes after the end record");
            return out;
        }
    }
}
