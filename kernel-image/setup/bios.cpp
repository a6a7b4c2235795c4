/*
 * Starts BIOS register blocks from zero, current segments and a set carry.
 */
#include "bios_regs.h"

#include "machine.h"

void regs_init(bios_regs* regs)
{
    *regs = bios_regs{};
    regs->eflags = EFLAGS_CF;
    regs->ds = regs->es = rm::data_segment();
    regs->fs = rm::fs_segment();
    regs->gs = rm::gs_segment();
}
