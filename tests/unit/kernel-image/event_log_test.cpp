// The event-log copy: record sizes and the final-events count on crafted
// logs, the table against the fake TPM and confidential-computing service,
// and the memory-overwrite request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <efi/guids.h>
#include <efi/protocols/tcg2.h>
#include <efi/runtime_services.h>
#include <efi/tcg_event_log.h>
#include <fake_firmware/cc_measurement.h>
#include <fake_firmware/firmware.h>
#include <fake_firmware/tcg2.h>

#include "event_log.h"
#include "measure.h"
#include "stub_state.h"

namespace {

// An algorithm id with its digest size in bytes. header_event() writes the pair into the Spec ID
// table and event2() sizes its digests by it, so an event matches a header when both are built
// from the same constants.
struct Alg {
    uint16_t id, size;
};
constexpr Alg SHA1{TPM_ALG_SHA1, 20};
constexpr Alg SHA256{TPM_ALG_SHA256, 32};

// Appends the raw bytes with no padding, so that fields land at the unaligned offsets of the
// packed records. The value's type sets the field's width.
template <class T> void put(std::vector<uint8_t>& v, T value)
{
    uint8_t b[sizeof(T)];
    memcpy(b, &value, sizeof(T));
    v.insert(v.end(), b, b + sizeof(T));
}

// A header event (TCG_PCR_EVENT with the Spec ID data) announcing the algorithms.
struct HeaderSpec {
    std::vector<Alg> algorithms;
    uint32_t pcr = 0, type = EV_NO_ACTION;
    uint8_t digest_byte = 0;
    const char* signature = "Spec ID Event03";
    // All ones is taken as the default, so 0xFFFFFFFE is the largest count a test can claim.
    uint32_t announced = 0xFFFFFFFF;  // numberOfAlgorithms; all ones: the list's length
    uint32_t event_size_extra = 0;    // added to EventSize beyond the data
};

// Builds the data first, because its length goes into the EventSize in front of it. With n
// algorithms the data takes 29 + 4n bytes and the fixed fields 4 + 4 + 20 + 4 = 32, so a header
// for SHA-256 alone is 32 + 33 = 65 bytes long.
std::vector<uint8_t> header_event(const HeaderSpec& h)
{
    std::vector<uint8_t> data;
    char sig[16] = {};
    strncpy(sig, h.signature, sizeof sig);
    data.insert(data.end(), sig, sig + 16);
    put<uint32_t>(data, 0);
    data.insert(data.end(), {0, 2, 2, 2});
    put<uint32_t>(data, h.announced == 0xFFFFFFFF ? static_cast<uint32_t>(h.algorithms.size()) : h.announced);
    for (const Alg& a : h.algorithms) {
        put(data, a.id);
        put(data, a.size);
    }
    data.push_back(0);  // vendorInfoSize
    std::vector<uint8_t> e;
    put(e, h.pcr);
    put(e, h.type);
    for (int i = 0; i < 20; i++)
        e.push_back(h.digest_byte);
    put<uint32_t>(e, static_cast<uint32_t>(data.size()) + h.event_size_extra);
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

// A TCG_PCR_EVENT2 with digests of these algorithms (count as given, by default theirs).
std::vector<uint8_t> event2(std::vector<Alg> digests, uint32_t event_size, uint32_t type = EV_EVENT_TAG,
                            uint32_t count = 0xFFFFFFFF)
{
    // The fixed part is 12 bytes, each digest adds 2 plus its size, and EventSize takes 4 more
    // before the data. A count given by the caller changes only the number field, not the digests
    // that follow.
    std::vector<uint8_t> e;
    put<uint32_t>(e, 9);
    put(e, type);
    put<uint32_t>(e, count == 0xFFFFFFFF ? static_cast<uint32_t>(digests.size()) : count);
    for (const Alg& a : digests) {
        put(e, a.id);
        e.insert(e.end(), a.size, 0x5A);
    }
    put(e, event_size);
    e.insert(e.end(), event_size, 0x33);
    return e;
}

// The algorithms view into header, which must outlive it.
spec_id_algorithms algorithms_of(const std::vector<uint8_t>& header)
{
    spec_id_algorithms a{};
    EXPECT_TRUE(spec_id_header_read(ByteView(header.data(), header.size()), &a));
    return a;
}

// tcg2_event_size() returns 0 for a record it cannot size and also for one with type 0 and no
// data, so a walk can stop on that one value. The wanted sizes add the fixed bytes, the digests,
// EventSize and the data in that order.
TEST(EventLogArithmetic, EventSizes)
{
    auto sha256_only = header_event({{SHA256}});
    auto both = header_event({{SHA1, SHA256}});
    struct Case {
        const char* name;
        const std::vector<uint8_t>& header;
        std::vector<uint8_t> event;
        uint32_t want;
    } cases[] = {
        {"SHA-256 only, 16 bytes of data", sha256_only, event2({SHA256}, 16), 12 + 2 + 32 + 4 + 16},
        {"two banks, either order", both, event2({SHA256, SHA1}, 5), 12 + 34 + 22 + 4 + 5},
        {"type 0 with data", sha256_only, event2({SHA256}, 3, 0), 12 + 34 + 4 + 3},
        {"empty: type 0 and no data", sha256_only, event2({SHA256}, 0, 0), 0},
        {"fewer digests than the header's algorithms", both, event2({SHA1}, 4), 0},
        {"more digests than the header's algorithms", sha256_only, event2({SHA256, SHA256}, 4), 0},
        {"an algorithm the header does not list", sha256_only, event2({SHA1}, 4), 0},
        {"a count far beyond the header's", sha256_only, event2({SHA256}, 4, EV_EVENT_TAG, 0x7FFFFFFF), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spec_id_algorithms a = algorithms_of(c.header);
        EXPECT_EQ(tcg2_event_size(ByteView(c.event.data(), c.event.size()), a), c.want);
    }
    // A record cut short inside its digests or before its EventSize has no size.
    spec_id_algorithms a = algorithms_of(sha256_only);
    auto e = event2({SHA256}, 16);
    // The cuts fall before the digest count, before the digest, inside it, right behind it, and
    // one byte short of the end of EventSize, which lies at 12 + 34 + 4 = 50.
    for (size_t cut : {8u, 12u, 30u, 46u, 49u})
        EXPECT_EQ(tcg2_event_size(ByteView(e.data(), cut), a), 0u) << cut;
    // The size may exceed the view, here 66 against 50, so a caller has to compare it with its own
    // limit before stepping over the record.
    EXPECT_EQ(tcg2_event_size(ByteView(e.data(), 50), a), 66u) << "the data itself is not read";
}

TEST(EventLogArithmetic, HeaderChecks)
{
    // Each invalid case departs from the valid one in a single respect. A count of 2 would end the
    // table at 28 + 8 = 36 in 33 bytes of data. With 0xFFFFFFFE, a 32-bit product of 4 bytes each
    // is 0xFFFFFFF8, and adding the offset 28 wraps to 20, which would seem to fit.
    struct Case {
        const char* name;
        HeaderSpec spec;
        size_t region_cut;  // bytes taken off the end of the region
        bool valid;
    } cases[] = {
        {"valid", {{SHA256}}, 0, true},
        {"PCR 1", {{SHA256}, 1}, 0, false},
        {"not EV_NO_ACTION", {{SHA256}, 0, EV_POST_CODE}, 0, false},
        {"a digest that is not zero", {{SHA256}, 0, EV_NO_ACTION, 1}, 0, false},
        {"another signature", {{SHA256}, 0, EV_NO_ACTION, 0, "Spec ID Event02"}, 0, false},
        {"no algorithms", {{}, 0, EV_NO_ACTION, 0, "Spec ID Event03", 0}, 0, false},
        // The algorithm table must lie inside the header event, whatever count it claims.
        {"a count beyond the event", {{SHA256}, 0, EV_NO_ACTION, 0, "Spec ID Event03", 2}, 0, false},
        {"a count of 2^32 - 2", {{SHA256}, 0, EV_NO_ACTION, 0, "Spec ID Event03", 0xFFFFFFFE}, 0, false},
        {"the header runs past the region", {{SHA256}}, 1, false},
        {"an EventSize beyond the region", {{SHA256}, 0, EV_NO_ACTION, 0, "Spec ID Event03", 0xFFFFFFFF, 0x7FFFFFF0},
         0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = header_event(c.spec);
        spec_id_algorithms a{};
        // The view's length is the region the header must fit in. Cutting one byte removes only
        // vendorInfoSize, which EventSize still claims.
        EXPECT_EQ(spec_id_header_read(ByteView(h.data(), h.size() - c.region_cut), &a), c.valid);
        if (c.valid) {
            EXPECT_EQ(a.count, 1u);
            EXPECT_EQ(a.header_size, h.size());
        }
    }
}

// A log in one buffer: the header, then the events; offsets of each record.
struct Log {
    std::vector<uint8_t> bytes;
    // Offsets, not pointers, because add() may move the buffer. For the same reason address() and
    // location() are used only after the last add().
    std::vector<size_t> at;
    void add(const std::vector<uint8_t>& record)
    {
        at.push_back(bytes.size());
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    uint64_t address(size_t record) const { return reinterpret_cast<uintptr_t>(bytes.data()) + at[record]; }
    uint64_t location() const { return reinterpret_cast<uintptr_t>(bytes.data()); }
};

// event_log_bytes() takes the addresses of the log and of its last entry, and adds that entry's
// size to the distance between them. The header is 69 bytes and the events are 82, 72 and 372, so
// the records begin at 0, 69, 151 and 223 and the log is 595 bytes long.
TEST(EventLogArithmetic, LogBytes)
{
    auto header = header_event({{SHA1, SHA256}});
    Log log;
    log.add(header);
    log.add(event2({SHA1, SHA256}, 10));
    log.add(event2({SHA1, SHA256}, 0, EV_SEPARATOR));
    log.add(event2({SHA256, SHA1}, 300));
    uint32_t all = static_cast<uint32_t>(log.bytes.size());
    EXPECT_EQ(event_log_bytes(log.location(), log.address(3), EVENT_LOG_FORMAT_TCG_2), all);
    EXPECT_EQ(event_log_bytes(log.location(), log.address(1), EVENT_LOG_FORMAT_TCG_2), log.at[2]);
    // The header alone is the log: its own size, not that of a crypto-agile record.
    EXPECT_EQ(event_log_bytes(log.location(), log.location(), EVENT_LOG_FORMAT_TCG_2), header.size());
    EXPECT_EQ(event_log_bytes(log.location(), 0, EVENT_LOG_FORMAT_TCG_2), 0u);
    EXPECT_EQ(event_log_bytes(log.address(1), log.location(), EVENT_LOG_FORMAT_TCG_2), 0u) << "last before the log";

    // A last entry whose size cannot be computed is left out; everything
    // before it is still copied: with a header whose EventSize reaches past
    // the last entry, and with a last entry that does not follow the
    // header's algorithms.
    Log bad;
    // The header claims to end at 32 + 33 + 4000 = 4065 while the last entry is at 65, so the
    // result is the 65 bytes in front of that entry.
    bad.add(header_event({{SHA256}, 0, EV_NO_ACTION, 0, "Spec ID Event03", 0xFFFFFFFF, 4000}));
    bad.add(event2({SHA256}, 4));
    EXPECT_EQ(event_log_bytes(bad.location(), bad.address(1), EVENT_LOG_FORMAT_TCG_2), bad.at[1]);
    Log odd;
    odd.add(header_event({{SHA256}}));
    odd.add(event2({SHA256}, 4));
    odd.add(event2({SHA1}, 4));
    EXPECT_EQ(event_log_bytes(odd.location(), odd.address(2), EVENT_LOG_FORMAT_TCG_2), odd.at[2]);

    // TCG 1.2 records: 32 bytes before the data.
    Log old;
    old.add(header_event({{SHA256}}));
    // EventSize sits at offset 28, behind the PCR index, the type and a 20-byte digest. The record
    // is 39 bytes and the log 65 + 39 = 104.
    std::vector<uint8_t> record(32 + 7, 0);
    uint32_t seven = 7;
    memcpy(record.data() + 28, &seven, 4);
    old.add(record);
    EXPECT_EQ(event_log_bytes(old.location(), old.address(1), EVENT_LOG_FORMAT_TCG_1_2), old.bytes.size());
}

TEST(EventLogArithmetic, FinalEventsBytes)
{
    auto header = header_event({{SHA256}});
    spec_id_algorithms a = algorithms_of(header);
    // Lays out a 64-bit version, a 64-bit number of events, and the events from offset 16. The
    // number is independent of the events given, so it can be wrong on its own.
    auto table = [](uint64_t count, std::vector<std::vector<uint8_t>> events) {
        std::vector<uint8_t> t;
        put<uint64_t>(t, 1);
        put<uint64_t>(t, count);
        for (const auto& e : events)
            t.insert(t.end(), e.begin(), e.end());
        t.resize(t.size() + 64, 0xEE);  // what lies behind is no event
        return t;
    };
    auto e66 = event2({SHA256}, 16);
    auto e50 = event2({SHA256}, 0, EV_SEPARATOR);
    // The number of events is taken as a signed 32-bit value: 0x80000000 gives nothing and
    // 0x100000002 counts as 2. With 0x7FFFFFFF the walk adds 66 + 50 = 116 and stops at the
    // filler.
    struct Case {
        const char* name;
        std::vector<uint8_t> t;
        // An event counts only if it ends within this many bytes. At 182 the third event's fields
        // end exactly at 132 + 50, but its data does not fit, so the result stays 132.
        uint32_t limit;
        uint32_t want;
    } cases[] = {
        {"three of 66 bytes", table(3, {e66, e66, e66}), 1000, 198},
        {"no events", table(0, {e66}), 1000, 0},
        {"only as many as announced", table(2, {e66, e66, e66}), 1000, 132},
        {"a negative count", table(0x80000000, {e66}), 1000, 0},
        {"a count beyond 32 bits", table(0x100000002, {e66, e66, e66}), 1000, 132},
        {"the walk ends at the first bad event", table(0x7FFFFFFF, {e66, e50}), 1000, 116},
        {"no more than the copy's own events", table(3, {e66, e66, e66}), 140, 132},
        {"an event whose data reaches past the copy's events", table(3, {e66, e66, e66}), 132 + 50, 132},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(final_events_bytes(c.t.data(), a, c.limit), c.want);
    }
}

class EventLogPublish : public StubFirmwareTest {
protected:
    // Null while no table is installed, and looked up anew on each call, so it also shows that a
    // failed attempt published nothing.
    const event_log_table* table()
    {
        return static_cast<const event_log_table*>(fw().configuration_table(EVENT_LOG_TABLE_GUID));
    }
    void measure(int n)
    {
        static const char data[] = "measured";
        for (int i = 0; i < n; i++)
            tagged_event_measure(data, sizeof data, TAGGED_EVENT_INITRD);
    }
    // The log's bytes as the firmware keeps them.
    std::vector<uint8_t> firmware_log(const fake_firmware::EventLog* log, int format)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(log->start(format));
        return {p, p + log->size(format)};
    }
    // A published record is still allocated when the test body ends, so tests that publish one
    // pass it to the fake memory here, after their last read of it.
    void hand_over()
    {
        if (table())
            fw().memory().hand_over(table());
    }
};

// The order of calls matters: two events are measured before the log is first asked for and three
// after it, so the copy holds five while the final-events table repeats the last three.
TEST_F(EventLogPublish, CryptoAgileLogWithTheFinalEventsItHolds)
{
    auto& tpm = fw().module<fake_firmware::Tpm>();
    EFI_TCG2_PROTOCOL* tcg2 = tpm.install();
    measure(2);
    // Someone asked for the log before: events from now on go to the final-events table too.
    EFI_PHYSICAL_ADDRESS location = 0, last = 0;
    BOOLEAN truncated = 0;
    ASSERT_EQ(tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated), EFI_SUCCESS);
    size_t before = tpm.log()->size(2);
    measure(3);

    event_log_publish();
    const event_log_table* t = table();
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> log = firmware_log(tpm.log(), 2);
    EXPECT_EQ(t->log_format, EVENT_LOG_FORMAT_TCG_2);
    EXPECT_EQ(t->log_size, log.size());
    EXPECT_EQ(std::vector<uint8_t>(t->log, t->log + t->log_size), log);
    EXPECT_EQ(t->final_events_counted, log.size() - before);
    // The operating system keeps this memory type until it has read the tables in it, so the copy
    // outlasts boot services.
    EXPECT_EQ(fw().memory().find(t)->type, static_cast<UINT32>(EfiACPIReclaimMemory));
    // The events that reach the final-events table from now on are beyond the count.
    measure(1);
    auto* final_table = static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE*>(
        fw().configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    // Three events from before the copy and one from after it. The counted bytes cover the first
    // three, which a reader of both can skip.
    EXPECT_EQ(final_table->NumberOfEvents, 4u);
    EXPECT_EQ(memcmp(final_table + 1, t->log + before, t->final_events_counted), 0);
    EXPECT_EQ(fw().con_out().text(), "");
    hand_over();
}

TEST_F(EventLogPublish, OnlyTheHeader)
{
    fw().module<fake_firmware::Tpm>().install();
    event_log_publish();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->log_size, fw().module<fake_firmware::Tpm>().log()->size(2));
    // With nothing measured, the last entry is the header itself, whose fixed fields alone take 32
    // bytes; its data has to be counted too.
    EXPECT_GT(table()->log_size, 32u);
    EXPECT_EQ(table()->final_events_counted, 0u);
    hand_over();
}

TEST_F(EventLogPublish, TcgOneTwoLogWhenTheCryptoAgileOneIsRefused)
{
    fake_firmware::Tcg2Options options;
    options.logs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    auto& tpm = fw().module<fake_firmware::Tpm>();
    tpm.install(options);
    measure(2);
    event_log_publish();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->log_format, EVENT_LOG_FORMAT_TCG_1_2);
    std::vector<uint8_t> log = firmware_log(tpm.log(), 1);
    EXPECT_EQ(std::vector<uint8_t>(table()->log, table()->log + table()->log_size), log);
    EXPECT_EQ(table()->final_events_counted, 0u);
    // One call for the crypto-agile log, which is refused, and one for the TCG 1.2 log.
    EXPECT_EQ(fw().calls().count("Tcg2.GetEventLog"), 2u);
    hand_over();
}

// No TPM is installed here, so both the measurement and the log come from the
// confidential-computing service. Its log is published under the same crypto-agile format number.
TEST_F(EventLogPublish, ConfidentialComputingLog)
{
    auto& cc = fw().module<fake_firmware::CcMeasurement>();
    cc.install();
    measure(1);
    event_log_publish();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->log_format, EVENT_LOG_FORMAT_TCG_2);
    std::vector<uint8_t> log = firmware_log(cc.log(), 2);
    EXPECT_EQ(std::vector<uint8_t>(table()->log, table()->log + table()->log_size), log);
    hand_over();
}

TEST_F(EventLogPublish, NothingWithoutALogAndFailuresAreQuiet)
{
    event_log_publish();
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(fw().con_out().text(), "");

    fw().module<fake_firmware::Tpm>().install();
    // Calls are counted from the beginning, so one more than the present count fails the very next
    // allocation.
    fw().calls().fail("AllocatePool", fw().calls().count("AllocatePool") + 1, EFI_OUT_OF_RESOURCES);
    event_log_publish();
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(fw().con_out().text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");

    fw().con_out().clear_capture();
    // The attempts before this one ended without reaching this service, so its first call is the
    // one to fail.
    fw().calls().fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    event_log_publish();
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(fw().con_out().text(), "") << "the record is given back silently (the fixture checks)";

    // Each request fails, so falling back to the TCG 1.2 format finds no log either.
    fw().calls().fail_every("Tcg2.GetEventLog", EFI_DEVICE_ERROR);
    event_log_publish();
    EXPECT_EQ(table(), nullptr);
}

class MemoryOverwriteRequest : public StubFirmwareTest {};

TEST_F(MemoryOverwriteRequest, SetOnlyWhereThePlatformHasIt)
{
    mor_request_set();
    EXPECT_EQ(fw().calls().count("SetVariable"), 0u);
    EXPECT_FALSE(fw().variables().get(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID));

    // The value goes from 0 to 1 while the attributes given here come back unchanged. In the first
    // half, without the variable, nothing is written and it is not created.
    fw().variables().set(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID, 7, {0});
    mor_request_set();
    auto v = fw().variables().get(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->data, std::vector<uint8_t>{1});
    EXPECT_EQ(v->attributes, 7u);
}

}  // namespace
