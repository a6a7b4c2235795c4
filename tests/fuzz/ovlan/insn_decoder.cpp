// The instruction decoder on the bytes at a faulting instruction: a window of up to 15
// bytes, as the #VC handler gives it, in 64-bit or 32-bit mode, stage by stage or at once.
// Input: one control byte (bit 0: 32-bit mode; bits 1-3: the stage run first), then the
// window.
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_input.h"
#include "insn_decoder.h"
#include "opcode_attr.h"

namespace {

constexpr size_t WINDOW_MAX = 15;

int run_stage(decoded_insn* insn, unsigned stage)
{
    switch (stage) {
    case 0: return decode_prefixes(insn);
    case 1: return decode_opcode(insn);
    case 2: return decode_modrm(insn);
    case 3: return decode_sib(insn);
    case 4: return decode_displacement(insn);
    case 5: repeat_prefix_present(insn); return 0;
    default: return insn_decode(insn);
    }
}

unsigned field_bytes(const insn_field& f)
{
    return f.got ? f.nbytes : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool tables = (insn_tables_init(), true);
    (void)tables;
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    bool x86_64 = !(control & 1);
    std::vector<uint8_t> window = exact_copy(in.take_bytes(WINDOW_MAX));

    decoded_insn insn{};
    insn.window_start = window.data();
    insn.window_end = window.data() + window.size();
    insn.next_byte = window.data();
    insn.opnd_bytes = 4;
    insn.addr_bytes = x86_64 ? 8 : 4;
    insn.x86_64 = x86_64;

    // A later stage after a failed one is no use the handler makes.
    int first = run_stage(&insn, (control >> 1) & 7);
    int result = first == 0 ? insn_decode(&insn) : first;
    if (first != 0 && first != INSN_ERR_INVALID && first != INSN_ERR_NO_DATA)
        fuzz_fail("a stage returned an unknown result");
    if (result == 0) {
        if (insn.next_byte < insn.window_start || insn.next_byte > insn.window_end ||
            insn.length != insn.next_byte - insn.window_start || insn.length > WINDOW_MAX)
            fuzz_fail("a decoded instruction does not lie in its window");
        unsigned parts = field_bytes(insn.prefixes) + field_bytes(insn.rex_prefix) + field_bytes(insn.vex_prefix) +
                         field_bytes(insn.opcode) + field_bytes(insn.modrm) + field_bytes(insn.sib) +
                         field_bytes(insn.displacement) + field_bytes(insn.immediate1) +
                         field_bytes(insn.immediate2) + static_cast<unsigned>(insn.emulate_prefix_size);
        if (parts != insn.length)
            fuzz_fail("the parts of a decoded instruction do not add up to its length");
    } else if (result != INSN_ERR_INVALID && result != INSN_ERR_NO_DATA) {
        fuzz_fail("the decoder returned an unknown result");
    }
    return 0;
}
