// korvane-uki's reading of the stub: its PE32+ headers, section table and the room for
// new section headers; then a UKI assembled from it, which must read back with the stub's
// sections followed by the payloads, each payload's bytes where its header says.
// Input: the stub image.
#include <string>
#include <vector>

#include "assemble.h"
#include "fuzz_fail.h"
#include "stub_image.h"

namespace {

// Larger alignments are accepted, but would have the harness write files of gigabytes.
constexpr uint32_t FILE_ALIGNMENT_ASSEMBLED_MAX = 0x10000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uki::StubImage stub;
    std::string error;
    if (!uki::read_stub_image(ByteView(data, size), "stub.efi", &stub, &error))
        return 0;
    if (stub.header_room_end > size || stub.section_table + stub.sections.size() * 40 > stub.header_room_end)
        fuzz_fail("the header room lies outside the headers");
    if (stub.file_alignment > FILE_ALIGNMENT_ASSEMBLED_MAX)
        return 0;

    std::vector<uki::Payload> payloads = {
        {".ovlan", "kernel", {'M', 'Z', 1}},
        {".cmdline", "--cmdline", {'q', 'u', 'i', 'e', 't'}},
        {".profile", "--profile", {'I', 'D', '=', '1'}},
        {".cmdline", "--cmdline", {'x'}},
    };
    std::vector<uint8_t> uki;
    if (!uki::assemble_uki(stub, "stub.efi", payloads, &uki, &error))
        return 0;

    uki::StubImage back;
    if (!uki::read_stub_image(ByteView(uki.data(), uki.size()), "uki.efi", &back, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        fuzz_fail("the assembled image does not read back");
    }
    if (back.sections.size() != stub.sections.size() + payloads.size())
        fuzz_fail("the assembled image has another number of sections");
    for (size_t i = 0; i < payloads.size(); i++) {
        const uki::StubSection& s = back.sections[stub.sections.size() + i];
        const std::vector<uint8_t>& want = payloads[i].bytes;
        if (s.name != payloads[i].name || s.virtual_size != want.size() || s.raw_size < want.size() ||
            !std::equal(want.begin(), want.end(), uki.begin() + s.raw_offset))
            fuzz_fail("a payload section does not hold its payload");
    }
    return 0;
}
