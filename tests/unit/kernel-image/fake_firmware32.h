#pragma once
// A scripted 32-bit firmware for host tests of the firmware-call rule. Its system
// table, service tables and whatever protocol structures a test builds lie below
// 4 GiB in their 32-bit layouts; every function in them is an id that the fake thunk
// hands to a handler the test wrote, with the argument slots exactly as the rule
// narrowed them. Pool and pages come from the same low memory.
//
// The test programs that use it are linked below 4 GiB (no PIE), so that the
// "firmware" can read what the stub hands it (GUIDs, texts, its globals); the stub's
// own stack is not, so flows whose outputs live on it run on_low_stack.
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <vector>

#include <efi/status.h>
#include <efi/types.h>

#include "efi32.h"
#include "fake_thunk.h"

namespace fake32 {

using Handler = std::function<uint32_t(const fake_thunk::Call&)>;

// A 32-bit status as the firmware returns it.
constexpr uint32_t status32(EFI_STATUS s)
{
    return static_cast<uint32_t>(s | (s >> 32));
}

template <class T> T* at(uint32_t address)
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

uint32_t low(const void* p);

class Firmware32 {
public:
    // Installs itself: the stub's system table, firmware_64bit 0 and the thunk's handler.
    Firmware32();
    ~Firmware32();
    Firmware32(const Firmware32&) = delete;
    Firmware32& operator=(const Firmware32&) = delete;

    // Zeroed, 16-byte-aligned memory below 4 GiB.
    void* take(size_t bytes, size_t alignment = 16);
    template <class T> T* make(size_t count = 1) { return static_cast<T*>(take(sizeof(T) * count)); }

    // A new function whose calls go to handler.
    uint32_t function(Handler handler);
    // Replaces the boot or runtime service at its offset in the 32-bit table.
    uint32_t boot_service(size_t offset, Handler handler);
    uint32_t runtime_service(size_t offset, Handler handler);
    uint32_t boot_service_id(size_t offset) const;
    uint32_t runtime_service_id(size_t offset) const;
    // What LocateProtocol, and HandleProtocol on handle, answer for the GUID.
    void install(const EFI_GUID& guid, const void* interface, uint32_t handle = 0);

    std::vector<fake_thunk::Call> calls_to(uint32_t function) const;

    EFI_SYSTEM_TABLE32* st;
    EFI_BOOT_SERVICES32* bs;
    EFI_RUNTIME_SERVICES32* rt;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL32* con_out;

private:
    struct Installed {
        EFI_GUID guid;
        uint32_t handle;
        uint32_t interface;
    };
    uint32_t dispatch(const fake_thunk::Call& call);
    void defaults();

    uint8_t* base_;
    size_t used_ = 0;
    uint32_t next_id_ = 0xF0000000;
    std::map<uint32_t, Handler> handlers_;
    std::vector<Installed> installed_;
};

// Runs body on a stack below 4 GiB, as the stub runs on 32-bit firmware, so that
// outputs it keeps on its stack can be reached through narrowed pointers.
void on_low_stack(Firmware32& fw, std::function<void()> body);

}  // namespace fake32
