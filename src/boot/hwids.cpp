#include "boot/hwids.h"

// Hardware-ID matching is not built yet: no record is chosen and no candidate fits, so
// the ".dtbauto" entry stays empty and ".dtb" is used.

void hwids_choose_record(const pe_section_header* table, size_t n_table, ByteView image,
                         const hwids_record** ret_device, ByteView* ret_hwids)
{
    *ret_device = nullptr;
    *ret_hwids = ByteView{};
}

bool pe_use_this_dtb(ByteView dtb, const hwids_record* device, ByteView hwids)
{
    return false;
}
