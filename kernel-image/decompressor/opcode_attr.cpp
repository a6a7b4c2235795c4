// Lookups into the opcode attribute tables, through pointer arrays that
// insn_tables_init fills at run time (the image can hold no pointer table in
// initialised data); a missing table is a null pointer.
#include "opcode_tables.h"

namespace {

// [escape id][last-prefix id]; escape id 0 stays empty.
const opcode_attr* escape_tables[4][LAST_PREFIX_IDS];
// [VEX/EVEX map][pp]; map 0 stays empty.
const opcode_attr* avx_tables[AVX_MAPS][LAST_PREFIX_IDS];
// [XOP map - 8]
const opcode_attr* xop_tables[XOP_MAPS];
// [group id][last-prefix id]; group id 0 stays empty.
const opcode_attr* group_tables[GROUP_IDS][LAST_PREFIX_IDS];

// A table without entries becomes null, which the lookups test before they index.
const opcode_attr* present(const opcode_table& t)
{
    return opcode_build::any_entry(t.at) ? t.at : nullptr;
}
const opcode_attr* present(const group_table& t)
{
    return opcode_build::any_entry(t.at) ? t.at : nullptr;
}

// Taking the row by reference to an array fixes its length at compile time, so the loop cannot run
// past it.
void install_map(const opcode_attr* (&slot)[LAST_PREFIX_IDS], const opcode_map& m)
{
    for (unsigned v = 0; v < LAST_PREFIX_IDS; v++)
        slot[v] = present(m.variant[v]);
}

void install_group(unsigned id, const opcode_group& g)
{
    for (unsigned v = 0; v < LAST_PREFIX_IDS; v++)
        group_tables[id][v] = present(g.variant[v]);
}

}  // namespace

void insn_tables_init()
{
    install_map(escape_tables[1], escape_map_0f);
    install_map(escape_tables[2], escape_map_0f38);
    install_map(escape_tables[3], escape_map_0f3a);
    // VEX/EVEX maps 1-3 share the escape tables. This copies pointers, so it must follow the three
    // installs above or it would copy nulls.
    for (unsigned map = 1; map <= 3; map++)
        for (unsigned v = 0; v < LAST_PREFIX_IDS; v++)
            avx_tables[map][v] = escape_tables[map][v];
    install_map(avx_tables[4], evex_map_4);
    install_map(avx_tables[5], evex_map_5);
    install_map(avx_tables[6], evex_map_6);
    install_map(avx_tables[7], avx_map_7);
    xop_tables[8 - XOP_FIRST_MAP] = xop_map_8.at;
    xop_tables[9 - XOP_FIRST_MAP] = xop_map_9.at;
    xop_tables[10 - XOP_FIRST_MAP] = xop_map_10.at;
    // Groups not installed here keep null rows, and attr_group then answers with the opcode's own
    // attributes alone.
    install_group(GRP_5, group_5);
    install_group(GRP_3_BYTE, group_3_byte);
    install_group(GRP_3, group_3);
    install_group(GRP_12, group_12);
    install_group(GRP_13, group_13);
    install_group(GRP_14, group_14);
    install_group(GRP_15, group_15);
    install_group(GRP_17, group_17);
    install_group(GRP_18, group_18);
    install_group(GRP_19, group_19);
}

opcode_attr attr_primary(uint8_t opcode)
{
    return primary_map.at[opcode];
}

// An escape id of 0 finds a null row and gives 0, the same answer as an opcode without attributes.
opcode_attr attr_escape(uint8_t opcode, unsigned last_prefix_id, opcode_attr esc_attr)
{
    unsigned esc = attr_escape_id(esc_attr);
    const opcode_attr* table = escape_tables[esc][0];
    if (!table)
        return 0;
    opcode_attr a = table[opcode];
    // Without the variant bit the prefix makes no difference, so the base entry holds for any
    // prefix id.
    if (!(a & ATTR_VARIANT) || last_prefix_id == 0)
        return a;
    if (last_prefix_id >= LAST_PREFIX_IDS)
        return 0;
    table = escape_tables[esc][last_prefix_id];
    return table ? table[opcode] : 0;
}

opcode_attr attr_group(uint8_t modrm, unsigned last_prefix_id, opcode_attr grp_attr)
{
    unsigned id = attr_group_id(grp_attr);
    // The group id is removed so that the result does not point to a group again.
    opcode_attr common = grp_attr & ~ATTR_GROUP_MASK;
    const opcode_attr* table = group_tables[id][0];
    if (!table)
        return common;
    // The reg field is bits 3-5 of ModRM: 0xD0 gives 2, the /2 member.
    unsigned reg = (modrm >> 3) & 7;
    opcode_attr entry = table[reg];
    if ((entry & ATTR_VARIANT) && last_prefix_id != 0) {
        table = last_prefix_id < LAST_PREFIX_IDS ? group_tables[id][last_prefix_id] : nullptr;
        // A missing variant still yields the shared attributes, so a ModRM byte or immediate
        // declared on the opcode is not lost.
        if (!table)
            return common;
        entry = table[reg];
    }
    return common | entry;
}

opcode_attr attr_avx(uint8_t opcode, unsigned map, unsigned pp)
{
    // Only maps 1-7 have tables; the pointer array ends at map 7.
    if (map == 0 || map >= AVX_MAPS || pp >= LAST_PREFIX_IDS)
        return 0;
    const opcode_attr* table = avx_tables[map][0];
    if (!table)
        return 0;
    opcode_attr a = table[opcode];
    // A group entry is returned whatever pp is, since attr_group picks the variant later. Other
    // opcodes use the pp table alone, without looking at the variant bit, so a form valid with a
    // prefix needs its own entry there.
    if (attr_group_id(a) || pp == 0)
        return a;
    table = avx_tables[map][pp];
    return table ? table[opcode] : 0;
}

opcode_attr attr_xop(uint8_t opcode, unsigned map)
{
    if (map < XOP_FIRST_MAP || map >= XOP_FIRST_MAP + XOP_MAPS)
        return 0;
    // Maps 11-31 pass the range check but have null slots, so they give 0 as well.
    const opcode_attr* table = xop_tables[map - XOP_FIRST_MAP];
    return table ? table[opcode] : 0;
}
