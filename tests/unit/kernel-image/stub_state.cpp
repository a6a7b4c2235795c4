/*
 * Assigns the stub's globals one by one, since tests in one process share them and a value left by
 * one would steer the next. StubFirmwareTest runs this before and after each test, and sets
 * efi_system_table only afterwards because the reset nulls it. The fakes' own records are cleared
 * too.
 */
#include "stub_state.h"

#include "boot_state.h"
#include "cpu_features.h"
#include "early_heap.h"
#include "entry.h"
#include "fake_accept.h"
#include "fake_hw.h"
#include "fake_thunk.h"
#include "firmware.h"
#include "kaslr_placement.h"
#include "legacy_state.h"
#include "options.h"
#include "paging5.h"
#include "scripted_random.h"
#include "unaccepted_memory.h"

void stub_state_reset()
{
    firmware_64bit = 1;
    efi_system_table = nullptr;
    efi_loaded_image = nullptr;
    dxe_services_table = nullptr;
    memory_attribute_protocol = nullptr;
    boot_services_exited = false;
    active_boot_params = nullptr;
    early_heap = {};
    cpu_features = {};
    cpu_features_loaded = false;
    stub_options_publish(stub_options{});
    load_option_warned_descriptor = load_option_warned_workaround = false;
    kaslr = {};
    immovable_count = 0;
    unaccepted_table = nullptr;
    fake_accept::calls().clear();
    la57_toggle = nullptr;
    legacy_state_reset();
    fake_thunk::reset();
    scripted_random::reset();
}
