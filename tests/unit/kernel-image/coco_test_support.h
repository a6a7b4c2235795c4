#pragma once
// Common ground of the encrypted-guest tests: every global of the SEV and TDX
// code (and of the legacy path around it) back at its boot-time value, the
// fake processor reset, the decompressor's identity map of the GHCB page for
// the tests that share it, and a check that the fakes refused nothing the
// test did not expect.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "cbit_check.h"
#include "cpu_features.h"
#include "fake_hw.h"
#include "fake_sev_platform.h"
#include "fake_tdx_module.h"
#include "ghcb_page.h"
#include "identmap.h"
#include "legacy_state.h"
#include "memory_accept.h"
#include "port_io.h"
#include "sev.h"
#include "snp_cpuid.h"
#include "snp_pages.h"
#include "../../../kernel-image/shared/unaccepted_memory.h"

// Page-aligned, zeroed host memory that stands for guest physical memory.
struct GuestPages {
    explicit GuestPages(size_t pages = 1)
        : bytes(static_cast<uint8_t*>(aligned_alloc(4096, pages * 4096)))
    {
        memset(bytes.get(), 0, pages * 4096);
    }
    uint8_t* get() const { return bytes.get(); }
    uint64_t address(size_t offset = 0) const { return reinterpret_cast<uint64_t>(bytes.get()) + offset; }
    struct Free {
        void operator()(uint8_t* p) const { free(p); }
    };
    std::unique_ptr<uint8_t, Free> bytes;
};

class CocoTest : public testing::Test {
protected:
    void SetUp() override
    {
        legacy_state_reset();
        ghcb_version = 0;
        active_ghcb = nullptr;
        memset(&ghcb_page, 0, sizeof ghcb_page);
        memset(&snp_cpuid_table, 0, sizeof snp_cpuid_table);
        cpuid_std_max = cpuid_hyp_max = cpuid_ext_max = 0;
        snp_vmpl = 0;
        svsm_caa = 0;
        snp_evict_needed = 0;
        snp_detected = 0;
        tdx_tested = tdx_guest = 0;
        port_io_table = {};
        unaccepted_table = nullptr;
        cbit_check_word = 0;
        cpu_features = {};
        cpu_features_loaded = false;
    }
    void TearDown() override { EXPECT_EQ(fake_hw::state().refusals, expected_refusals); }
    // A refusal the test provokes on purpose.
    void expect_refusal(const std::string& why) { expected_refusals.push_back(why); }
    // The GHCB page in the decompressor's identity map as identmap_init
    // leaves it in an SEV guest: its 2 MiB mapped encrypted (bit 51), in
    // tables of the test's own.
    void map_ghcb_page()
    {
        encryption_mask = uint64_t{1} << 51;
        memset(table_pages_memory.get(), 0, TABLE_PAGES * 4096);
        identmap_pages = {table_pages_memory.address(), TABLE_PAGES * 4096, 0};
        identmap_info = {};
        identmap_info.alloc_page = identmap_alloc_page;
        identmap_info.context = &identmap_pages;
        identmap_info.page_flags = IDENTMAP_LEAF_FLAGS | encryption_mask;
        identmap_info.table_flags = IDENTMAP_TABLE_FLAGS | encryption_mask;
        physical_address_mask &= ~encryption_mask;
        identmap_top = reinterpret_cast<uint64_t>(identmap_alloc_page(&identmap_pages));
        identmap_add_range(ghcb_page_address(), ghcb_page_address() + 4096);
    }
    // The GHCB page's entry (4 KiB once split, else the 2 MiB leaf).
    uint64_t ghcb_page_entry() const { return identmap_entry(ghcb_page_address()); }
    // The entry of the decompressor's four-level map that maps address: the 4 KiB
    // entry, or the 2 MiB leaf (or the empty entry where a level is missing).
    static uint64_t identmap_entry(uint64_t address)
    {
        auto* t = reinterpret_cast<const uint64_t*>(identmap_top);
        for (unsigned shift : {39u, 30u, 21u, 12u}) {
            uint64_t e = t[(address >> shift) & 511];
            if (shift == 12 || (shift == 21 && (e & PTE_LARGE)) || !(e & PTE_PRESENT))
                return e;
            t = reinterpret_cast<const uint64_t*>(e & physical_address_mask & ~uint64_t{0xFFF});
        }
        return 0;
    }

    static constexpr size_t TABLE_PAGES = 8;
    GuestPages table_pages_memory{TABLE_PAGES};
    std::vector<std::string> expected_refusals;
};

inline uint64_t address_of(const void* p)
{
    return reinterpret_cast<uint64_t>(p);
}
