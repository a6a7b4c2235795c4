/*
 * Keeps an in-memory database of handles and the protocol interfaces installed on them, and
 * answers install, open, close and locate requests from it. A handle passed in by a caller goes
 * through lookup, which checks live_ before the pointer is used, and entry then finds the protocol
 * by GUID. Handle objects belong to all_ and remain there after their last protocol is gone; they
 * leave live_ and have alive cleared, so searches over all_ must test alive. Each entry carries
 * its own open records, and these decide whether an uninstall, a reinstall or a further open is
 * refused.
 */
#include "fake_firmware/protocols.h"

#include <string.h>

#include <stdexcept>

#include "efi/guids.h"
#include "fake_firmware/text.h"

namespace fake_firmware {

namespace {
constexpr uint64_t kHandleMagic = 0x454c444e41484b46;  // "FKHANDLE"
}

ProtocolDatabase::ProtocolDatabase() = default;
ProtocolDatabase::~ProtocolDatabase() = default;

// Compares the pointer value with the live set before casting, so a dead or made-up handle gives
// nullptr without being dereferenced. Do not cast a caller's EFI_HANDLE before this check.
ProtocolDatabase::Handle* ProtocolDatabase::lookup(EFI_HANDLE handle) const {
    if (!handle || !live_.count(handle))
        return nullptr;
    return static_cast<Handle*>(handle);
}

bool ProtocolDatabase::valid(EFI_HANDLE handle) const {
    return lookup(handle) != nullptr;
}

// Entries keep a pointer to the database's own copy of the GUID, so the caller's may go away after
// install. Equal GUIDs share one copy. Because entries hold on to these addresses, guids_ has to
// be a container that leaves its elements in place as it grows.
const EFI_GUID* ProtocolDatabase::intern(const EFI_GUID& guid) {
    for (const auto& g : guids_)
        if (g == guid)
            return &g;
    guids_.push_back(guid);
    return &guids_.back();
}

// The result points into h->entries, so it is good just until the next install or uninstall on
// that handle.
ProtocolDatabase::Entry* ProtocolDatabase::entry(Handle* h, const EFI_GUID& guid) const {
    for (auto& e : h->entries)
        if (*e.guid == guid)
            return &e;
    return nullptr;
}

// A null *handle asks for a new handle, which is written back to the caller. A non-null one must
// be live and must not carry the protocol yet. The interface pointer is stored as given, null
// included.
EFI_STATUS ProtocolDatabase::install(EFI_HANDLE* handle, const EFI_GUID* protocol, void* interface) {
    if (!handle || !protocol)
        return EFI_INVALID_PARAMETER;
    Handle* h = nullptr;
    if (*handle) {
        h = lookup(*handle);
        if (!h)
            return EFI_INVALID_PARAMETER;
        if (entry(h, *protocol))
            return EFI_INVALID_PARAMETER;
    }
    if (!h) {
        // Each handle is a separate heap object, so its address, which callers hold as the
        // EFI_HANDLE, stays the same while all_ grows. It has to enter live_ as well, or lookup
        // would reject it.
        all_.push_back(std::make_unique<Handle>(Handle{kHandleMagic, next_id_++, true, {}}));
        h = all_.back().get();
        live_.insert(h);
        *handle = h;
    }
    h->entries.push_back(Entry{intern(*protocol), interface, {}});
    return EFI_SUCCESS;
}

// The caller must name the interface pointer that is installed now; a different pointer counts as
// not found, even if the GUID is present.
EFI_STATUS ProtocolDatabase::uninstall(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface) {
    Handle* h = lookup(handle);
    if (!h || !protocol)
        return EFI_INVALID_PARAMETER;
    Entry* e = entry(h, *protocol);
    if (!e || e->interface != interface)
        return EFI_NOT_FOUND;
    // Just by-driver and exclusive opens hold the protocol in place. Records of other kinds do not
    // block the removal and disappear together with the entry.
    for (const auto& o : e->opens)
        if (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE))
            return EFI_ACCESS_DENIED;
    // The pointer difference gives the index that erase needs as an iterator. After this line e
    // must not be used.
    h->entries.erase(h->entries.begin() + (e - h->entries.data()));
    // Removing the last protocol ends the handle. The object is kept in all_, so its address
    // cannot be given to a later handle and a stale copy held by a caller stays invalid.
    if (h->entries.empty()) {
        h->alive = false;
        live_.erase(h);
    }
    return EFI_SUCCESS;
}

// Swaps the interface pointer in place, so the entry keeps its position and its open records. The
// matching and blocking rules are those of uninstall.
EFI_STATUS ProtocolDatabase::reinstall(EFI_HANDLE handle, const EFI_GUID* protocol, void* old_interface,
                                       void* new_interface) {
    Handle* h = lookup(handle);
    if (!h || !protocol)
        return EFI_INVALID_PARAMETER;
    Entry* e = entry(h, *protocol);
    if (!e || e->interface != old_interface)
        return EFI_NOT_FOUND;
    for (const auto& o : e->opens)
        if (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE))
            return EFI_ACCESS_DENIED;
    e->interface = new_interface;
    return EFI_SUCCESS;
}

// Arguments, handle and attributes are checked first, then the presence of the protocol, then
// conflicts with recorded opens. The interface is written and the open recorded after all of these
// pass, so a refused open adds no record.
EFI_STATUS ProtocolDatabase::open(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface, EFI_HANDLE agent,
                                  EFI_HANDLE controller, UINT32 attributes) {
    if (!protocol)
        return EFI_INVALID_PARAMETER;
    // A test open asks whether the protocol exists and writes no interface, so it alone may pass
    // null here.
    if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && !interface)
        return EFI_INVALID_PARAMETER;
    Handle* h = lookup(handle);
    if (!h)
        return EFI_INVALID_PARAMETER;
    // Matches the whole attribute value, not single bits. By-driver with exclusive is the one
    // accepted combination; something like get-protocol with exclusive ends in the default case.
    switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
        break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
        // A child controller must be a different handle from the one whose protocol it uses, on
        // top of both handles being live.
        if (!lookup(agent) || !lookup(controller) || controller == handle)
            return EFI_INVALID_PARAMETER;
        break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
        if (!lookup(agent) || !lookup(controller))
            return EFI_INVALID_PARAMETER;
        break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
        // An exclusive open by itself needs a live agent; the controller is recorded without being
        // checked.
        if (!lookup(agent))
            return EFI_INVALID_PARAMETER;
        break;
    default:
        return EFI_INVALID_PARAMETER;
    }
    Entry* e = entry(h, *protocol);
    if (!e) {
        // Clears the output so that the caller does not go on with an old pointer after the
        // failure.
        if (interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
            *interface = nullptr;
        return EFI_UNSUPPORTED;
    }
    if (attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
        for (const auto& o : e->opens) {
            if (o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE)
                return EFI_ACCESS_DENIED;
            // Example: agent A holds a by-driver open. A asking again gets EFI_ALREADY_STARTED,
            // while agent B gets EFI_ACCESS_DENIED.
            if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && (attributes & EFI_OPEN_PROTOCOL_BY_DRIVER))
                return o.agent == agent ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
        }
    }
    if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
        *interface = e->interface;
    // Test and handle-protocol opens leave no record, so they neither count in open_count nor need
    // a close.
    if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && attributes != EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL)
        e->opens.push_back(Open{agent, controller, attributes});
    return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::close(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent,
                                   EFI_HANDLE controller) {
    Handle* h = lookup(handle);
    if (!h || !protocol || !lookup(agent) || (controller && !lookup(controller)))
        return EFI_INVALID_PARAMETER;
    Entry* e = entry(h, *protocol);
    if (!e)
        return EFI_NOT_FOUND;
    // Removes the first record with this agent and controller, whatever its attributes. Opening
    // twice adds two records, so two closes are needed. A null controller matches a record that
    // was made with null.
    for (auto it = e->opens.begin(); it != e->opens.end(); ++it) {
        if (it->agent == agent && it->controller == controller) {
            e->opens.erase(it);
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::locate_protocol(const EFI_GUID* protocol, void** interface) const {
    if (!protocol || !interface)
        return EFI_INVALID_PARAMETER;
    // Walks all_ in creation order, so the oldest live handle with the protocol wins.
    for (const auto& h : all_) {
        if (!h->alive)
            continue;
        if (Entry* e = entry(h.get(), *protocol)) {
            *interface = e->interface;
            return EFI_SUCCESS;
        }
    }
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

// A null protocol selects every live handle. The result follows creation order, which keeps
// locate_handle's output predictable.
std::vector<EFI_HANDLE> ProtocolDatabase::handles(const EFI_GUID* protocol) const {
    std::vector<EFI_HANDLE> out;
    for (const auto& h : all_)
        if (h->alive && (!protocol || entry(h.get(), *protocol)))
            out.push_back(h.get());
    return out;
}

EFI_STATUS ProtocolDatabase::locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, UINTN* buffer_size,
                                           EFI_HANDLE* buffer) const {
    if (!buffer_size)
        return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> found;
    if (type == AllHandles) {
        found = handles(nullptr);
    } else if (type == ByProtocol) {
        if (!protocol)
            return EFI_INVALID_PARAMETER;
        found = handles(protocol);
    } else {
        return EFI_INVALID_PARAMETER;
    }
    // With no match the caller's *buffer_size is left as it was.
    if (found.empty())
        return EFI_NOT_FOUND;
    // Sizes are in bytes: three handles of 8 bytes need 24. A caller may pass size 0 and a null
    // buffer to learn this, because the size test comes before the buffer test.
    UINTN need = found.size() * sizeof(EFI_HANDLE);
    if (*buffer_size < need) {
        *buffer_size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer)
        return EFI_INVALID_PARAMETER;
    memcpy(buffer, found.data(), need);
    *buffer_size = need;
    return EFI_SUCCESS;
}

// Finds the live handle that has the protocol and whose device path is the longest leading part of
// *path. On success *path is moved forward to the part that was not matched.
EFI_STATUS ProtocolDatabase::locate_device_path(const EFI_GUID* protocol, const EFI_DEVICE_PATH_PROTOCOL** path,
                                                EFI_HANDLE* device) const {
    if (!protocol || !path || !*path)
        return EFI_INVALID_PARAMETER;
    auto wanted = device_path_nodes(*path);
    if (!wanted)
        return EFI_NOT_FOUND;
    Handle* best = nullptr;
    size_t best_nodes = 0, best_bytes = 0;
    for (const auto& h : all_) {
        if (!h->alive || !entry(h.get(), *protocol))
            continue;
        Entry* dp = entry(h.get(), EFI_DEVICE_PATH_PROTOCOL_GUID);
        if (!dp)
            continue;
        auto have = device_path_nodes(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(dp->interface));
        // A path with more nodes than the wanted one cannot be its prefix. This test also keeps
        // the index into wanted in range below.
        if (!have || have->size() > wanted->size())
            continue;
        bool match = true;
        size_t bytes = 0;
        for (size_t i = 0; i < have->size() && match; i++) {
            const auto& a = (*have)[i];
            const auto& b = (*wanted)[i];
            // The lengths are compared first so that memcmp stays within both nodes.
            match = a.length == b.length && memcmp(a.data, b.data, a.length) == 0;
            bytes += a.length;
        }
        // Against a wanted path of four nodes, a one-node match gives way to a three-node match.
        // On equal length the older handle stays, as the comparison is strict.
        if (match && (!best || have->size() > best_nodes)) {
            best = h.get();
            best_nodes = have->size();
            best_bytes = bytes;
        }
    }
    if (!best)
        return EFI_NOT_FOUND;
    // Tested after the search, so a path without a match reports EFI_NOT_FOUND even when device is
    // null. *path is still unchanged here.
    if (!device)
        return EFI_INVALID_PARAMETER;
    *device = best;
    *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(*path) + best_bytes);
    return EFI_SUCCESS;
}

std::vector<const EFI_GUID*> ProtocolDatabase::protocols_on(EFI_HANDLE handle) const {
    std::vector<const EFI_GUID*> out;
    if (Handle* h = lookup(handle))
        for (const auto& e : h->entries)
            out.push_back(e.guid);
    return out;
}

// Returns nullptr for a dead handle, for a missing protocol and for one installed with a null
// interface, so the result cannot tell these apart.
void* ProtocolDatabase::find(EFI_HANDLE handle, const EFI_GUID& protocol) const {
    Handle* h = lookup(handle);
    if (!h)
        return nullptr;
    Entry* e = entry(h, protocol);
    return e ? e->interface : nullptr;
}

// Wraps install for test setup and turns a failure into an exception. The handle is passed by
// value: a null one is filled in locally, and the caller learns the new handle from the return
// value.
EFI_HANDLE ProtocolDatabase::add(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface) {
    EFI_STATUS err = install(&handle, &protocol, interface);
    if (err != EFI_SUCCESS)
        throw std::invalid_argument("installing " + guid_text(protocol) + " failed: " + status_name(err));
    return handle;
}

EFI_HANDLE ProtocolDatabase::add_device_path(EFI_HANDLE handle, const DevicePath& path) {
    // The installed interface points into these bytes, so the database must own them before add
    // runs and keep them afterwards.
    paths_.push_back(path.bytes());
    return add(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, paths_.back().data());
}

size_t ProtocolDatabase::open_count(EFI_HANDLE handle, const EFI_GUID& protocol) const {
    Handle* h = lookup(handle);
    Entry* e = h ? entry(h, protocol) : nullptr;
    return e ? e->opens.size() : 0;
}

}  // namespace fake_firmware
