/*
 * Builds system and service tables in one low-memory arena and answers calls by function id. The
 * constructor numbers every service slot and makes dispatch the thunk's handler; a call is then
 * looked up in handlers_ by its id and fails as unsupported if nothing is registered. It also
 * points the global efi_system_table at the arena and clears firmware_64bit, so only one instance
 * can be in use at a time. The destructor undoes this before it unmaps the arena.
 */
#include "fake_firmware32.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <cstring>
#include <new>

#include <efi/memory.h>

#include "firmware.h"

namespace fake32 {

namespace {

constexpr size_t ARENA = 64 << 20;
constexpr size_t PAGE = 4096;

std::function<void()>* low_stack_body;

void low_stack_trampoline()
{
    (*low_stack_body)();
}

}  // namespace

uint32_t low(const void* p)
{
    auto v = reinterpret_cast<uintptr_t>(p);
    if (v >> 32)
        throw std::bad_alloc();  // the test program and its data must lie below 4 GiB
    return static_cast<uint32_t>(v);
}

Firmware32::Firmware32()
{
    // MAP_32BIT places the arena where a 32-bit pointer can reach it, and anonymous pages start
    // out zero, which is what lets take promise zeroed memory without clearing it.
    base_ = static_cast<uint8_t*>(
        mmap(nullptr, ARENA, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0));
    if (base_ == MAP_FAILED)
        throw std::bad_alloc();
    st = make<EFI_SYSTEM_TABLE32>();
    bs = make<EFI_BOOT_SERVICES32>();
    rt = make<EFI_RUNTIME_SERVICES32>();
    con_out = make<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL32>();
    st->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st->BootServices = low(bs);
    st->RuntimeServices = low(rt);
    st->ConOut = low(con_out);
    // Every service a known id that nothing answers until a handler is set.
    auto* slots = reinterpret_cast<uint32_t*>(bs);
    // Starts at the first service so that the table header keeps its contents. The ids count up
    // from 0xF0000000: RaiseTPL gets that value and the next slot 0xF0000001.
    for (size_t off = offsetof(EFI_BOOT_SERVICES32, RaiseTPL); off < sizeof *bs; off += 4)
        slots[off / 4] = next_id_++;
    slots = reinterpret_cast<uint32_t*>(rt);
    for (size_t off = offsetof(EFI_RUNTIME_SERVICES32, GetTime); off < sizeof *rt; off += 4)
        slots[off / 4] = next_id_++;
    con_out->OutputString = function([](const fake_thunk::Call&) { return 0u; });
    defaults();

    fake_thunk::reset();
    // The handler captures this, so the object must stay at its address while installed; copying
    // is deleted for the same reason.
    fake_thunk::state().firmware = [this](const fake_thunk::Call& c) { return dispatch(c); };
    efi_system_table = reinterpret_cast<EFI_SYSTEM_TABLE*>(st);
    firmware_64bit = 0;
    boot_services_exited = false;
}

Firmware32::~Firmware32()
{
    firmware_64bit = 1;
    // The table lies in the arena, so the global must stop pointing at it before munmap. Every
    // pointer obtained from take dies here too.
    efi_system_table = nullptr;
    fake_thunk::reset();
    munmap(base_, ARENA);
}

void* Firmware32::take(size_t bytes, size_t alignment)
{
    // Rounds up to the alignment, which must be a power of two: with 20 bytes used and alignment
    // 16, (20 + 15) & ~15 gives 32. The arena starts on a page boundary, so aligning the offset
    // aligns the address up to page size.
    used_ = (used_ + alignment - 1) & ~(alignment - 1);
    if (used_ + bytes > ARENA)
        throw std::bad_alloc();
    void* p = base_ + used_;
    used_ += bytes;
    return p;
}

uint32_t Firmware32::function(Handler handler)
{
    // Continues the numbering of the table slots, so a new function cannot share an id with a
    // service.
    uint32_t id = next_id_++;
    handlers_[id] = std::move(handler);
    return id;
}

uint32_t Firmware32::boot_service(size_t offset, Handler handler)
{
    // The slot keeps its id and only the handler behind it changes, so calls_to with that id finds
    // calls from before and after the replacement.
    uint32_t id = boot_service_id(offset);
    handlers_[id] = std::move(handler);
    return id;
}

uint32_t Firmware32::runtime_service(size_t offset, Handler handler)
{
    uint32_t id = runtime_service_id(offset);
    handlers_[id] = std::move(handler);
    return id;
}

uint32_t Firmware32::boot_service_id(size_t offset) const
{
    return reinterpret_cast<const uint32_t*>(bs)[offset / 4];
}

uint32_t Firmware32::runtime_service_id(size_t offset) const
{
    return reinterpret_cast<const uint32_t*>(rt)[offset / 4];
}

void Firmware32::install(const EFI_GUID& guid, const void* interface, uint32_t handle)
{
    // Entries are searched in the order of installation, so a second one with the same GUID and
    // handle is not reached.
    installed_.push_back({guid, handle, low(interface)});
}

std::vector<fake_thunk::Call> Firmware32::calls_to(uint32_t function) const
{
    std::vector<fake_thunk::Call> out;
    for (const auto& c : fake_thunk::state().calls)
        if (c.function == function)
            out.push_back(c);
    return out;
}

uint32_t Firmware32::dispatch(const fake_thunk::Call& call)
{
    auto h = handlers_.find(call.function);
    return h == handlers_.end() ? status32(EFI_UNSUPPORTED) : h->second(call);
}

// The services most flows need, answered as firmware would.
void Firmware32::defaults()
{
    // The pool type in slot 0 is ignored. Memory is not reused, since FreePool only reports
    // success.
    boot_service(offsetof(EFI_BOOT_SERVICES32, AllocatePool), [this](const fake_thunk::Call& c) {
        *at<uint32_t>(c.slots[2]) = low(take(c.slots[1]));
        return 0u;
    });
    boot_service(offsetof(EFI_BOOT_SERVICES32, FreePool), [](const fake_thunk::Call&) { return 0u; });
    // The allocation type and any requested address are ignored; the pages come from wherever the
    // arena stands. The result is written as 64 bits because a physical address has that width on
    // 32-bit firmware too.
    boot_service(offsetof(EFI_BOOT_SERVICES32, AllocatePages), [this](const fake_thunk::Call& c) {
        *at<uint64_t>(c.slots[3]) = low(take(size_t{c.slots[2]} * PAGE, PAGE));
        return 0u;
    });
    boot_service(offsetof(EFI_BOOT_SERVICES32, FreePages), [](const fake_thunk::Call&) { return 0u; });
    boot_service(offsetof(EFI_BOOT_SERVICES32, InstallConfigurationTable), [](const fake_thunk::Call&) { return 0u; });
    // Handle 0 stands for LocateProtocol, so a protocol installed on a nonzero handle is found by
    // HandleProtocol only.
    auto lookup = [this](const fake_thunk::Call& c, uint32_t handle, uint32_t guid, uint32_t out) {
        for (const auto& i : installed_)
            if (i.handle == handle && memcmp(&i.guid, at<EFI_GUID>(guid), sizeof i.guid) == 0) {
                *at<uint32_t>(out) = i.interface;
                return 0u;
            }
        (void)c;
        return status32(EFI_NOT_FOUND);
    };
    boot_service(offsetof(EFI_BOOT_SERVICES32, LocateProtocol),
                 [lookup](const fake_thunk::Call& c) { return lookup(c, 0, c.slots[0], c.slots[2]); });
    boot_service(offsetof(EFI_BOOT_SERVICES32, HandleProtocol),
                 [lookup](const fake_thunk::Call& c) { return lookup(c, c.slots[0], c.slots[1], c.slots[2]); });
    boot_service(offsetof(EFI_BOOT_SERVICES32, LocateDevicePath),
                 [](const fake_thunk::Call&) { return status32(EFI_NOT_FOUND); });
    runtime_service(offsetof(EFI_RUNTIME_SERVICES32, GetVariable),
                    [](const fake_thunk::Call&) { return status32(EFI_NOT_FOUND); });
}

void on_low_stack(Firmware32& fw, std::function<void()> body)
{
    constexpr size_t STACK = 256 * 1024;
    // The stack stays taken until the firmware object is destroyed, so each run uses up 256 KiB of
    // the arena.
    auto* stack = static_cast<uint8_t*>(fw.take(STACK));
    ucontext_t caller, callee;
    // makecontext requires a context that getcontext has filled in. With uc_link set to caller,
    // returning from the body resumes after swapcontext.
    getcontext(&callee);
    callee.uc_stack.ss_sp = stack;
    callee.uc_stack.ss_size = STACK;
    callee.uc_link = &caller;
    // makecontext passes only int arguments, so the trampoline picks the body up from this global.
    low_stack_body = &body;
    makecontext(&callee, low_stack_trampoline, 0);
    swapcontext(&caller, &callee);
}

}  // namespace fake32
