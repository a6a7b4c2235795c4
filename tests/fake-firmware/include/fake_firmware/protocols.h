#pragma once
// The handle and protocol database: what InstallProtocolInterface, HandleProtocol,
// OpenProtocol, LocateProtocol, LocateHandle and LocateDevicePath work on. Tests install
// their own protocol structures here too.

#include <stdint.h>

#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

#include "efi/boot_services.h"
#include "efi/status.h"
#include "fake_firmware/device_path.h"

namespace fake_firmware {

struct ConnectCall {
    EFI_HANDLE controller;
    EFI_HANDLE driver;
    std::vector<uint8_t> remaining_path;   // empty when none was given
    bool recursive;
};

struct DisconnectCall {
    EFI_HANDLE controller;
    EFI_HANDLE driver;
    EFI_HANDLE child;
};

class ProtocolDatabase {
public:
    ProtocolDatabase();
    ~ProtocolDatabase();

    // Services (status semantics as in the UEFI boot services).
    EFI_STATUS install(EFI_HANDLE* handle, const EFI_GUID* protocol, void* interface);
    EFI_STATUS uninstall(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface);
    EFI_STATUS reinstall(EFI_HANDLE handle, const EFI_GUID* protocol, void* old_interface, void* new_interface);
    EFI_STATUS open(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface, EFI_HANDLE agent,
                    EFI_HANDLE controller, UINT32 attributes);
    EFI_STATUS close(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent, EFI_HANDLE controller);
    EFI_STATUS locate_protocol(const EFI_GUID* protocol, void** interface) const;
    EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, UINTN* buffer_size,
                             EFI_HANDLE* buffer) const;
    EFI_STATUS locate_device_path(const EFI_GUID* protocol, const EFI_DEVICE_PATH_PROTOCOL** path,
                                  EFI_HANDLE* device) const;
    // The GUIDs on a handle, in install order; the pointers stay valid for the fake's life.
    std::vector<const EFI_GUID*> protocols_on(EFI_HANDLE handle) const;

    // Test API.
    bool valid(EFI_HANDLE handle) const;
    void* find(EFI_HANDLE handle, const EFI_GUID& protocol) const;         // nullptr when absent
    std::vector<EFI_HANDLE> handles(const EFI_GUID* protocol = nullptr) const;  // install order
    // Installs on `handle` (a new handle when null) and returns the handle; throws when refused.
    EFI_HANDLE add(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface);
    // Installs a copy of `path` as the handle's EFI_DEVICE_PATH_PROTOCOL.
    EFI_HANDLE add_device_path(EFI_HANDLE handle, const DevicePath& path);
    // Every protocol interface on a handle that is still opened with `attributes`, for checks.
    size_t open_count(EFI_HANDLE handle, const EFI_GUID& protocol) const;

    std::vector<ConnectCall> connects;
    std::vector<DisconnectCall> disconnects;

private:
    struct Open {
        EFI_HANDLE agent;
        EFI_HANDLE controller;
        UINT32 attributes;
    };
    struct Entry {
        const EFI_GUID* guid;
        void* interface;
        std::vector<Open> opens;
    };
    struct Handle {
        uint64_t magic;
        uint64_t id;
        bool alive;
        std::vector<Entry> entries;
    };
    Handle* lookup(EFI_HANDLE handle) const;
    const EFI_GUID* intern(const EFI_GUID& guid);
    Entry* entry(Handle* h, const EFI_GUID& guid) const;

    std::vector<std::unique_ptr<Handle>> all_;    // never freed before the fake, so handles never repeat
    std::unordered_set<const void*> live_;
    std::deque<EFI_GUID> guids_;
    std::deque<std::vector<uint8_t>> paths_;      // device paths installed through add_device_path
    uint64_t next_id_ = 1;
};

}  // namespace fake_firmware
