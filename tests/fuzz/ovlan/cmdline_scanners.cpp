// The kernel command line as the decompressor and the EFI stub read it: the option and
// flag scanners over the line the boot-parameter block names, the token walk, the number
// parsers on every value, the decompressor's memory options and the EFI stub's options.
// Input: the command line (a NUL is added; an inner NUL ends it).
#include <string.h>

#include <string>
#include <vector>

#include <bootproto/boot_params.h>

#include "boot_state.h"
#include "cmdline.h"
#include "early_heap.h"
#include "fake_hw.h"
#include "fuzz_input.h"
#include "kaslr_placement.h"
#include "numbers.h"
#include "options.h"
#include "ovlan_firmware.h"
#include "param_walk.h"
#include "tokens.h"

namespace {

// "mem" is also the start of "memmap" and "mem_encrypt", so a scan that matched on a prefix alone
// would meet it here. The empty name at the end runs the scanners with nothing to match.
const char* const OPTIONS[] = {"mem", "memmap", "efi", "video", "console", "earlyprintk", "mem_encrypt", "nokaslr",
                               "acpi_rsdp", ""};
// Size 0 goes with a null buffer, and size 1 has room for the terminator alone.
const int BUFFER_SIZES[] = {0, 1, 2, 8, 64, 256};

void scan_options(uint64_t line)
{
    for (const char* option : OPTIONS) {
        for (int size : BUFFER_SIZES) {
            // Filled with 'x' so that a missing terminator shows: strnlen then gives the full
            // size, which is never the length expected below. The vector holds at least one byte
            // even for size 0.
            std::vector<char> buffer(size > 0 ? size : 1, 'x');
            int n = cmdline_scan_value(line, option, size > 0 ? buffer.data() : nullptr, size);
            if (n < -1)
                fuzz_fail("a value length below -1");
            // The scanner returns the value's whole length even when it had to cut it: a 20-byte
            // value in an 8-byte buffer gives n = 20 with 7 bytes kept. -1 leaves nothing to
            // compare.
            if (size > 0 && n >= 0 && strnlen(buffer.data(), size) != static_cast<size_t>(n < size - 1 ? n : size - 1))
                fuzz_fail("the value kept is not as long as said");
        }
        int position = cmdline_scan_flag(line, option);
        if (position < 0 || (position > 0 && static_cast<size_t>(position) > strlen(reinterpret_cast<const char*>(line))))
            fuzz_fail("a flag position outside the line");
    }
}

void parse_numbers(char* value)
{
    const char* end;
    for (unsigned base : {0u, 8u, 10u, 16u}) {
        parse_unsigned(value, &end, base);
        // Both ends are allowed: `end` equals `value` when no digit was read, and the terminator
        // when all the text was.
        if (end < value || end > value + strlen(value))
            fuzz_fail("a number ends outside its text");
        parse_signed(value, nullptr, base);
        unsigned int u32;
        uint64_t u64;
        parse_unsigned_strict(value, base, &u32);
        parse_unsigned_long_strict(value, base, &u64);
    }
    parse_size(value, &end);
    if (end < value || end > value + strlen(value))
        fuzz_fail("a size ends outside its text");
    option_list_contains(value, "on");
    option_list_contains(value, "");

    for (int n : {0, 1, 2, 5}) {
        std::string copy(value);
        // ints[0] receives the count, so one slot exists even for n = 0. The -7 makes a count that
        // was never written fail the check below; with n = 5 the count may be at most 4.
        std::vector<int> ints(n > 0 ? n : 1, -7);
        char* rest = parse_int_list(copy.data(), n, ints.data());
        if (rest < copy.data() || rest > copy.data() + copy.size())
            fuzz_fail("a number list ends outside its text");
        if (ints[0] < 0 || (n > 0 && ints[0] > n - 1))
            fuzz_fail("a number list counts more than its slots");
    }
    std::string copy(value);
    char* cursor = copy.data();
    int v;
    // The cursor carries over from one call to the next, and the bound ends the walk after 64
    // numbers however long the text is.
    for (int i = 0; i < 64; i++) {
        int read = parse_int_option(&cursor, &v);
        if (read == 3)
            cursor++;  // over the '-' of a range
        else if (read != 2)
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<char> line(text.c_str(), text.c_str() + text.size() + 1);
    uint64_t address = reinterpret_cast<uint64_t>(line.data());

    OvlanFirmware firmware;
    boot_params bp{};
    // The address is split into 32-bit halves, which cmdline_address() has to join again for the
    // scan to read this line.
    bp.hdr.cmd_line_ptr = static_cast<uint32_t>(address);
    bp.ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
    active_boot_params = &bp;
    scan_options(cmdline_address());
    cmdline_option_value("mem", nullptr, 0);
    cmdline_option_flag("quiet");

    // The walk gets its own writable copy, so the parsers further down still read the unsplit
    // line.
    std::vector<char> tokens(line);
    param_walk(tokens.data(), [](char* param, char* value) {
        parse_numbers(param);
        if (value)
            parse_numbers(value);
        return true;
    });

    // These globals outlive a call, so they are reset to keep one input's regions and limit out of
    // the next.
    kaslr = {};
    kaslr.memory_limit = ~uint64_t{0};
    early_heap = {};
    early_heap_init();
    if (FAKE_HW_RUN(kaslr_parse_memory_options(line.data())) != fake_hw::Stop::none)
        fuzz_fail("reading the memory options halted");
    if (kaslr.memmap_regions > MEMMAP_REGIONS_MAX)
        fuzz_fail("more memmap regions than their slots");

    stub_options options;
    if (stub_options_parse(line.data(), &options) != EFI_SUCCESS)
        fuzz_fail("the stub's options could not be read");
    // `bp` is a local, so the global pointer must not outlast this call.
    active_boot_params = nullptr;
    return 0;
}
