#pragma once
// An SEV-SNP guest's surroundings for host tests: memory below 4 GiB (the
// CC blob's setup_data record holds a 32-bit address) with the blob, the
// CPUID table, the secrets page and the SVSM calling area, and a
// boot-parameter block that leads to the blob.
#include <sys/mman.h>

#include <bootproto/boot_params.h>

#include "cc_blob.h"
#include "coco_test_support.h"

struct LowMemory {
    static constexpr size_t BYTES = 16 * 4096;
    LowMemory()
    {
        void* p = mmap(nullptr, BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED)
            abort();
        base = static_cast<uint8_t*>(p);
    }
    ~LowMemory() { munmap(base, BYTES); }
    LowMemory(const LowMemory&) = delete;
    uint64_t address(size_t offset) const { return reinterpret_cast<uint64_t>(base) + offset; }
    template <class T> T* at(size_t offset) const { return reinterpret_cast<T*>(base + offset); }
    uint8_t* base;
};

class SevGuest : public CocoTest {
public:
    static constexpr size_t BLOB = 0x0000, SECRETS = 0x1000, CPUID_TABLE = 0x2000, CAA = 0x4000, RECORD = 0x5000;

    void SetUp() override
    {
        CocoTest::SetUp();
        memset(low.base, 0, LowMemory::BYTES);
        memset(&bp, 0, sizeof bp);
        hv = fake_sev::Platform{};
        blob()->magic = CC_BLOB_MAGIC;
        blob()->secrets_phys = low.address(SECRETS);
        blob()->secrets_len = 4096;
        blob()->cpuid_phys = low.address(CPUID_TABLE);
        blob()->cpuid_len = 8192;
        cpuid_entry({0, 0, 1, 0, 0x10, 0x68747541, 0x444D4163, 0x69746E65});
        cpuid_entry({0x80000000, 0, 1, 0, 0x80000021, 0, 0, 0});
        cpuid_entry({0x8000001F, 0, 1, 0, 0x1B, 51, 0, 0});
        cpuid_entry({0x40000000, 0, 1, 0, 0x40000010, 0, 0, 0});
    }
    cc_blob_info* blob() { return low.at<cc_blob_info>(BLOB); }
    snp_cpuid_info* table() { return low.at<snp_cpuid_info>(CPUID_TABLE); }
    void cpuid_entry(snp_cpuid_entry e) { table()->entries[table()->count++] = e; }
    // The SVSM's secrets-page fields.
    void secrets(uint64_t svsm_size, uint64_t caa, uint8_t vmpl)
    {
        memcpy(low.at<uint8_t>(SECRETS) + SNP_SECRETS_SVSM_SIZE, &svsm_size, 8);
        memcpy(low.at<uint8_t>(SECRETS) + SNP_SECRETS_SVSM_CAA, &caa, 8);
        *(low.at<uint8_t>(SECRETS) + SNP_SECRETS_SVSM_VMPL) = vmpl;
    }
    // The blob named by a SETUP_CC_BLOB record.
    void blob_through_setup_data()
    {
        auto* record = low.at<setup_data>(RECORD);
        record->type = SETUP_CC_BLOB;
        record->len = 4;
        uint32_t address = static_cast<uint32_t>(low.address(BLOB));
        memcpy(record + 1, &address, 4);
        bp.hdr.setup_data = low.address(RECORD);
    }
    // The platform installed and the processor reporting SEV.
    void start(bool svsm_present = false)
    {
        hv.install();
        fake_sev::cpu_reports_sev(51, svsm_present);
    }
    fake_hw::Stop enable() { return FAKE_HW_RUN(sev_enable_guest(&bp)); }
    unsigned requests(uint64_t code) const
    {
        unsigned n = 0;
        for (uint64_t r : hv.msr_requests)
            n += (r & 0xFFF) == code;
        return n;
    }

    LowMemory low;
    boot_params bp;
    fake_sev::Platform hv;
};
