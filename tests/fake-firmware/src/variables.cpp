/*
 * Keeps UEFI variables in one vector whose order is also the order of enumeration. Tests use the
 * direct accessors, which skip the firmware's rules, while the methods returning EFI_STATUS apply
 * them: argument checks, attributes, read-only protection and visibility. Once exited_ is set,
 * those methods hide variables that lack runtime access.
 */
#include "fake_firmware/variables.h"

#include <string.h>

#include "fake_firmware/text.h"

namespace fake_firmware {

namespace {
// Counted in CHAR16 units. It bounds the search for the NUL in names that come without a length.
constexpr size_t kMaxName = 1024;
}

// Name and vendor together form the key. The pointer refers into vars_, so adding or removing a
// variable may invalidate it.
Variable* Variables::find(std::u16string_view name, const EFI_GUID& vendor) {
    for (auto& v : vars_)
        if (v.name == name && v.vendor == vendor)
            return &v;
    return nullptr;
}

const Variable* Variables::find(std::u16string_view name, const EFI_GUID& vendor) const {
    // Casting const away is harmless because the other overload changes nothing, and the result is
    // const again.
    return const_cast<Variables*>(this)->find(name, vendor);
}

bool Variables::visible(const Variable& v) const {
    return !exited_ || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS);
}

void Variables::set(std::u16string_view name, const EFI_GUID& vendor, UINT32 attributes, std::vector<uint8_t> data,
                    bool read_only) {
    if (Variable* v = find(name, vendor)) {
        // Replacing in place keeps the variable's position, so an enumeration in progress is not
        // disturbed.
        v->attributes = attributes;
        v->data = std::move(data);
        v->read_only = read_only;
        return;
    }
    vars_.push_back(Variable{std::u16string(name), vendor, attributes, std::move(data), read_only});
}

void Variables::set_text(std::u16string_view name, const EFI_GUID& vendor, UINT32 attributes, std::u16string_view text) {
    // The stored bytes include a terminating NUL: a text of 3 units takes (3 + 1) * 2 = 8 bytes,
    // the last two zero.
    std::vector<uint8_t> bytes((text.size() + 1) * 2, 0);
    memcpy(bytes.data(), text.data(), text.size() * 2);
    set(name, vendor, attributes, std::move(bytes));
}

std::optional<Variable> Variables::get(std::u16string_view name, const EFI_GUID& vendor) const {
    const Variable* v = find(name, vendor);
    return v ? std::optional<Variable>(*v) : std::nullopt;
}

std::optional<std::u16string> Variables::get_text(std::u16string_view name, const EFI_GUID& vendor) const {
    const Variable* v = find(name, vendor);
    // Accepts only what set_text would write: an even, nonzero number of bytes ending in a 16-bit
    // NUL. Anything else is not taken for text, and the NUL is left out of the result.
    if (!v || v->data.size() % 2 || v->data.size() < 2 || v->data[v->data.size() - 1] || v->data[v->data.size() - 2])
        return std::nullopt;
    std::u16string text(v->data.size() / 2 - 1, u'\0');
    memcpy(text.data(), v->data.data(), text.size() * 2);
    return text;
}

void Variables::remove(std::u16string_view name, const EFI_GUID& vendor) {
    for (auto it = vars_.begin(); it != vars_.end(); ++it) {
        if (it->name == name && it->vendor == vendor) {
            vars_.erase(it);
            return;
        }
    }
}

// Rebuilds the list from the non-volatile variables, keeping their relative order.
void Variables::drop_volatile() {
    std::vector<Variable> kept;
    for (auto& v : vars_)
        if (v.attributes & EFI_VARIABLE_NON_VOLATILE)
            kept.push_back(std::move(v));
    vars_ = std::move(kept);
}

EFI_STATUS Variables::get_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                                   VOID* data) const {
    if (!name || !vendor || !size)
        return EFI_INVALID_PARAMETER;
    std::u16string_view n(name, bounded_length16(name, kMaxName));
    const Variable* v = find(n, *vendor);
    if (!v || !visible(*v))
        return EFI_NOT_FOUND;
    // The size is tested before the data pointer, so a caller may pass null data and size 0 to
    // learn the size. For a 4-byte variable that sets *size to 4 and leaves the attributes
    // untouched.
    if (*size < v->data.size()) {
        *size = v->data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!data)
        return EFI_INVALID_PARAMETER;
    memcpy(data, v->data.data(), v->data.size());
    *size = v->data.size();
    if (attributes)
        *attributes = v->attributes;
    return EFI_SUCCESS;
}

EFI_STATUS Variables::get_next_name(UINTN* size, CHAR16* name, EFI_GUID* vendor) const {
    if (!size || !name || !vendor)
        return EFI_INVALID_PARAMETER;
    size_t units = *size / 2;
    size_t length = bounded_length16(name, units);
    // A size of 0 or 1 ends up here too, because it leaves no room for even the NUL.
    if (length == units)
        return EFI_INVALID_PARAMETER;  // no NUL within the buffer
    std::u16string_view current(name, length);
    size_t next = 0;
    // An empty name starts the enumeration. Otherwise the given variable must still exist, so
    // removing it between two calls makes the next call fail.
    if (!current.empty()) {
        size_t i = 0;
        while (i < vars_.size() && !(vars_[i].name == current && vars_[i].vendor == *vendor))
            i++;
        if (i == vars_.size())
            return EFI_INVALID_PARAMETER;
        next = i + 1;
    }
    while (next < vars_.size() && !visible(vars_[next]))
        next++;
    if (next == vars_.size())
        return EFI_NOT_FOUND;
    const Variable& v = vars_[next];
    // Counts bytes including the NUL, so a name of 4 units needs 10. When the buffer is too small,
    // name and vendor stay as they were and the caller can retry with a larger one.
    UINTN need = (v.name.size() + 1) * 2;
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(name, v.name.c_str(), need);
    *vendor = v.vendor;
    *size = need;
    return EFI_SUCCESS;
}

EFI_STATUS Variables::set_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes, UINTN size,
                                   const VOID* data) {
    if (!name || !vendor || name[0] == 0 || (size && !data))
        return EFI_INVALID_PARAMETER;
    std::u16string_view n(name, bounded_length16(name, kMaxName));
    bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
    // The append bit describes the operation, not the variable. It is stripped so that it is
    // neither stored nor compared.
    UINT32 attrs = attributes & ~EFI_VARIABLE_APPEND_WRITE;
    if ((attrs & EFI_VARIABLE_RUNTIME_ACCESS) && !(attrs & EFI_VARIABLE_BOOTSERVICE_ACCESS))
        return EFI_INVALID_PARAMETER;
    if (attrs & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS)
        return EFI_UNSUPPORTED;
    if (attrs & (EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS))
        return EFI_SECURITY_VIOLATION;  // this fake validates no authentication descriptor
    if (exited_ && attrs && !(attrs & EFI_VARIABLE_RUNTIME_ACCESS))
        return EFI_INVALID_PARAMETER;
    Variable* v = find(n, *vendor);
    if (v && !visible(*v))
        v = nullptr;
    // Size 0 deletes unless appending, whereas zero attributes delete in either case.
    bool remove_it = (!append && size == 0) || attrs == 0;
    if (v && v->read_only)
        return EFI_WRITE_PROTECTED;
    if (remove_it) {
        if (!v)
            return EFI_NOT_FOUND;
        // Deleting by size 0 needs the stored attributes; deleting by zero attributes skips this
        // comparison.
        if (attrs && attrs != v->attributes)
            return EFI_INVALID_PARAMETER;
        remove(n, *vendor);
        return EFI_SUCCESS;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (v) {
        // An existing variable cannot change its attributes through a write; it has to be deleted
        // first.
        if (attrs != v->attributes)
            return EFI_INVALID_PARAMETER;
        if (append)
            v->data.insert(v->data.end(), bytes, bytes + size);
        else
            v->data.assign(bytes, bytes + size);
        return EFI_SUCCESS;
    }
    // Creating a variable needs boot service access, so non-volatile alone is refused.
    if (!(attrs & EFI_VARIABLE_BOOTSERVICE_ACCESS))
        return EFI_INVALID_PARAMETER;
    if (size == 0)
        return EFI_SUCCESS;  // appending nothing to nothing
    vars_.push_back(Variable{std::u16string(n), *vendor, attrs, std::vector<uint8_t>(bytes, bytes + size), false});
    return EFI_SUCCESS;
}

}  // namespace fake_firmware
