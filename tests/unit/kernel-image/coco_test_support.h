#pragma once
// Common ground of the encrypted-guest tests: every global of the SEV and TDX
// code back at its boot-time value, the fake processor reset, and a check
// that the fakes refused nothing the test did not expect.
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
        fake_hw::reset();
        guest_sev_status = 0;
        encryption_mask = 0;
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

    std::vector<std::string> expected_refusals;
};

inline uint64_t address_of(const void* p)
{
    return reinterpret_cast<uint64_t>(p);
}
