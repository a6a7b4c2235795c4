/*
 * Takes control from the firmware and hands it to the kernel. Both entry points lead to
 * stub_start, which takes or builds the boot_params block, reads the command line, unpacks the
 * kernel, loads the initrd, fills in the block and its setup_data records, exits boot services and
 * jumps. Memory and tables taken on the way sit in owner objects, so an early return gives them
 * back; after a successful exit_boot they are released to the kernel instead. Work that needs boot
 * services has to come before exit_boot.
 */
#include "entry.h"

#include <efi/guids.h>
#include <efi/protocols/dxe_services.h>

#include "../decompressor/boot_state.h"
#include "../decompressor/build_constants.h"
#include "../decompressor/char_class.h"
#include "../decompressor/extract.h"
#include "../decompressor/hw.h"
#include "../decompressor/kaslr.h"
#include "../decompressor/sev.h"
#include "../decompressor/memory_ops.h"
#include "../shared/boot_params_fields.h"
#include "boot_params_setup.h"
#include "efi32.h"
#include "event_log.h"
#include "firmware.h"
#include "graphics.h"
#include "helpers.h"
#include "initrd.h"
#include "memory_map.h"
#include "options.h"
#include "owners.h"
#include "paging5.h"
#include "platform_data.h"
#include "print.h"
#include "protection.h"
#include "randomness.h"
#include "secure_boot.h"
#include "unaccepted.h"

namespace {

constexpr char memory_override_words[3][14] = {"mem=", "memmap=", "hugepages="};
constexpr char16_t AMI_VENDOR[20] = u"American Megatrends";
constexpr uint32_t AMI_OLD_REVISION = 0x20000;

constexpr uint64_t PLACEMENT_LOW = 0x1000000;
// Since PLACEMENT_LOW is added to the random offset, the kernel's virtual range ends below
// 0x3F000000 + 0x1000000 = 0x40000000.
constexpr uint64_t VIRTUAL_END = 0x3F000000;
constexpr uint64_t NO_LIMIT = ~static_cast<uint64_t>(0);

const char* find_text(const char* haystack, const char* needle)
{
    for (; *haystack; haystack++) {
        size_t k = 0;
        while (needle[k] && haystack[k] == needle[k])
            k++;
        if (!needle[k])
            return haystack;
    }
    return nullptr;
}

// The failure tail, after the failing step's own message.
EFI_STATUS fail(EFI_STATUS status)
{
    stub_print(STUB_ERROR "ERROR: efi_stub_entry() failed!\n");
    return status;
}

// The PE path has no block yet: a fresh page with the few fields this path sets.
EFI_STATUS boot_params_create(EFI_HANDLE image, PagesOwner* page, PoolOwner<char>* cmdline, boot_params** out)
{
    void* loaded = nullptr;
    EFI_STATUS status = bs::handle_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        return status;
    }
    efi_loaded_image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(loaded);

    EFI_PHYSICAL_ADDRESS address = 0;
    status = pages_alloc_below(sizeof(boot_params), &address, NO_LIMIT);
    if (status != EFI_SUCCESS)
        return status;
    // Owned by the caller's object from here on, so a later failure frees the page.
    page->own(address, sizeof(boot_params));
    auto* bp = reinterpret_cast<boot_params*>(address);
    // New pages hold arbitrary bytes; clearing has to come before the fields are set.
    OVLAN_LIBC(memset)(bp, 0, sizeof *bp);
    bp->hdr.root_flags = 1;
    bp->hdr.vid_mode = 0xFFFF;
    bp->hdr.type_of_loader = 0x21;
    bp->hdr.initrd_addr_max = 0x7FFFFFFF;

    cmdline->own(load_options_to_cmdline(efi_loaded_image));
    if (!cmdline->get())
        return EFI_OUT_OF_RESOURCES;
    boot_params_set_cmdline(bp, reinterpret_cast<uint64_t>(cmdline->get()));
    *out = bp;
    return EFI_SUCCESS;
}

void dxe_services_lookup()
{
    dxe_services_table = config_table_find(&EFI_DXE_SERVICES_TABLE_GUID);
    // The table starts with its 8-byte signature. On a mismatch the pointer is cleared, which
    // leaves the same state as when no table was found.
    if (dxe_services_table && *static_cast<const uint64_t*>(dxe_services_table) != DXE_SERVICES_SIGNATURE) {
        stub_print(STUB_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
        dxe_services_table = nullptr;
    }
}


// Chooses where the kernel proper goes, then decompresses and protects it.
// kaslr_override_word: the memory-override word found on the command line.
// kernel holds the pages; *entry the entry's offset in them.
EFI_STATUS kernel_place(boot_params* bp, const stub_options& options, const char* kaslr_override_word,
                        PagesOwner* kernel, uint64_t* entry)
{
    uint64_t size = kernel_buffer_size();
    // The high half of the seed picks the virtual address, the low half the physical one. With
    // nokaslr it stays 0 and virt stays at PLACEMENT_LOW.
    uint64_t seed = 0;
    uint64_t virt = PLACEMENT_LOW;
    if (!options.nokaslr) {
        efi_rng_get(sizeof seed, &seed);
        // The status of efi_rng_get is ignored, so this second source is what the seed rests on
        // when that call fails.
        seed ^= kaslr_random_long("EFI");
        // Scales the high half onto the range without a division: with kernel_mem_size 0x3000000
        // and a high half of 0x80000000, 0x3C000000 is halved to 0x1E000000, and adding
        // PLACEMENT_LOW gives 0x1F000000 before rounding down to KERNEL_ALIGN.
        virt = ((((VIRTUAL_END - kernel_mem_size) * (seed >> 32)) >> 32) + PLACEMENT_LOW) & ~(KERNEL_ALIGN - 1);
        if (st_revision() <= AMI_OLD_REVISION && firmware_vendor_is(AMI_VENDOR, sizeof AMI_VENDOR)) {
            stub_print(STUB_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
            // Clears only the physical half; virt is already chosen and stays random.
            seed &= ~static_cast<uint64_t>(0xFFFFFFFF);
        } else if (kaslr_override_word) {
            stub_print(STUB_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                       kaslr_override_word);
            seed &= ~static_cast<uint64_t>(0xFFFFFFFF);
        }
        bp->hdr.loadflags |= KASLR_FLAG;
    }

    EFI_PHYSICAL_ADDRESS address = 0;
    // The cast passes on just the low half of the seed. On 32-bit firmware the limit is the last
    // address below 4 GiB.
    EFI_STATUS status = random_pages_alloc(size, KERNEL_ALIGN, &address, static_cast<uint32_t>(seed), EfiLoaderCode,
                                           PLACEMENT_LOW, firmware_64bit ? NO_LIMIT : 0xFFFFFFFF);
    if (status != EFI_SUCCESS)
        return status;
    // Owned before unpacking, so a failure below gives the pages back.
    kernel->own(address, size);
    *entry = unpack_kernel(address, virt, decompress_error_report);
    if (*entry == UNPACK_FAILED)
        return EFI_LOAD_ERROR;
    status = memory_range_protect(address, kernel_code_size);
    if (status == EFI_SUCCESS)
        status = memory_range_protect(address + kernel_init_code_offset, kernel_init_code_size);
    return status;
}

// Everything after the system-table check. Returns only on failure, once
// whatever the start took is given back.
EFI_STATUS stub_start(EFI_HANDLE image, boot_params* bp)
{
    // Declared first so that the block and the command line outlive the owners that follow:
    // destruction runs in reverse order.
    PagesOwner bp_page;
    PoolOwner<char> cmdline_buffer;
    if (!bp) {
        EFI_STATUS status = boot_params_create(image, &bp_page, &cmdline_buffer, &bp);
        if (status != EFI_SUCCESS)
            return status;
    }

    uint64_t unsupported = snp_unsupported_features(sev_status_read());
    if (unsupported) {
        stub_print(STUB_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
                   static_cast<unsigned long long>(unsupported));
        return EFI_UNSUPPORTED;
    }

    dxe_services_lookup();
    bs::locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &memory_attribute_protocol);

    PagesOwner trampoline;
    EFI_STATUS status = efi_setup_5level_paging(&trampoline);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: efi_setup_5level_paging() failed!\n");
        return fail(status);
    }

    const char* cmdline = reinterpret_cast<const char*>(boot_params_cmdline(bp));
    // The result points into memory_override_words, not into the command line.
    const char* kaslr_override_word = memory_override_find(cmdline);

    stub_options options{};
    status = stub_options_parse(cmdline, &options);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: Failed to parse options\n");
        return fail(status);
    }
    stub_options_publish(options);

    if (options.mem_encrypt > 0)
        bp->hdr.xloadflags |= MEM_ENCRYPT_FLAG;
    active_boot_params = bp;

    PagesOwner kernel;
    uint64_t kernel_entry = 0;
    status = kernel_place(bp, options, kaslr_override_word, &kernel, &kernel_entry);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: Failed to decompress kernel\n");
        return fail(status);
    }

    PagesOwner initrd_pages;
    TableOwner initrd_record;
    initrd_table* initrd = nullptr;
    status = initrd_load(options, efi_loaded_image, bp->hdr.initrd_addr_max, NO_LIMIT, &initrd);
    if (status != EFI_SUCCESS)
        return fail(status);
    if (initrd) {
        // The table and the pages are given back separately. An initrd of size 0 leaves the
        // ramdisk fields of the block untouched.
        initrd_record.own(&OVLAN_EFI_INITRD_MEDIA_GUID, initrd);
        initrd_pages.own(initrd->base, initrd->size);
        if (initrd->size)
            boot_params_set_ramdisk(bp, initrd->base, initrd->size);
    }

    // A nonzero state already in the block is kept.
    if (!bp->secure_boot)
        bp->secure_boot = secure_boot_state_get();
    mor_request_set();
    random_seed_table_refresh();
    TableOwner log_table;
    event_log_publish(&log_table);

    // Clears what a boot loader may have left, before gop_screen_setup fills it in.
    OVLAN_LIBC(memset)(&bp->screen_info, 0, sizeof bp->screen_info);
    gop_screen_setup(&bp->screen_info, options.graphics_request);

    // Placed before the calls that append setup_data records, so that it covers them if exit_boot
    // fails.
    SetupDataOwner records(bp);
    pci_roms_setup(bp);
    apple_platform_setup(bp);
    memory_acceptance_announce();

    status = exit_boot(image, bp, options);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: exit_boot() failed!\n");
        return fail(status);
    }

    // All of it is the kernel proper's now.
    EFI_PHYSICAL_ADDRESS kernel_address = kernel.release();
    bp_page.release();
    cmdline_buffer.release();
    trampoline.release();
    initrd_pages.release();
    initrd_record.release();
    log_table.release();
    records.release();

    // Boot services are gone here, so nothing from this point on may depend on them.
    sev_enable_guest(bp);
    paging_level_switch(options);
    hw::kernel_jump(kernel_address + kernel_entry, bp);
}

}  // namespace

// Searches word by word, so with "memmap=1G mem=2G" the answer is "mem=", the earlier one in the
// list. Returns null for a null command line or when no word counts.
const char* memory_override_find(const char* cmdline)
{
    if (!cmdline)
        return nullptr;
    // A word counts at the start or behind white space: "xmem=1 mem=2" holds "mem=".
    for (const auto& word : memory_override_words)
        for (const char* hit = find_text(cmdline, word); hit; hit = find_text(hit + 1, word))
            if (hit == cmdline || char_is_space(hit[-1]))
                return word;
    return nullptr;
}

// Passed to unpack_kernel as its reporter; the failure itself comes back to kernel_place as
// UNPACK_FAILED.
void decompress_error_report(const char* message)
{
    stub_print(STUB_WARNING "WARNING: Decompression failed: %s\n", message);
}

extern "C" EFI_STATUS EFIAPI efi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table)
{
    // Nothing is called through a table that fails its signature check: the
    // status goes straight back to whoever started the image.
    if (!system_table_valid(system_table))
        return EFI_INVALID_PARAMETER;
    // The null block makes stub_start build one.
    efi_stub_entry(image, system_table, nullptr);
}

// Serves efi_image_entry and callers that bring their own block; the table is checked here as well
// because the latter do not pass through efi_image_entry.
extern "C" void efi_stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table, boot_params* bp)
{
    efi_system_table = system_table;
    if (!system_table_valid(system_table))
        stub_exit(image, EFI_INVALID_PARAMETER);
    stub_exit(image, stub_start(image, bp));
}
