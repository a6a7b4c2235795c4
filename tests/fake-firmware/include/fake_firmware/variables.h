#pragma once
// UEFI variables with attributes: volatile and non-volatile, append, delete, read-only
// variables, and visibility after ExitBootServices (runtime-access ones only).

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "efi/runtime_services.h"
#include "efi/status.h"

namespace fake_firmware {

struct Variable {
    std::u16string name;
    EFI_GUID vendor;
    UINT32 attributes;
    std::vector<uint8_t> data;
    bool read_only = false;    // SetVariable answers EFI_WRITE_PROTECTED
};

class Variables {
public:
    // Test API (no service call is recorded).
    void set(std::u16string_view name, const EFI_GUID& vendor, UINT32 attributes, std::vector<uint8_t> data,
             bool read_only = false);
    void set_text(std::u16string_view name, const EFI_GUID& vendor, UINT32 attributes, std::u16string_view text);
    std::optional<Variable> get(std::u16string_view name, const EFI_GUID& vendor) const;
    // The value as UCS-2 text without its NUL, when it is one.
    std::optional<std::u16string> get_text(std::u16string_view name, const EFI_GUID& vendor) const;
    void remove(std::u16string_view name, const EFI_GUID& vendor);
    const std::vector<Variable>& all() const { return vars_; }
    // What survives a reboot: the non-volatile variables.
    void drop_volatile();

    // Services.
    EFI_STATUS get_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                            VOID* data) const;
    EFI_STATUS get_next_name(UINTN* size, CHAR16* name, EFI_GUID* vendor) const;
    EFI_STATUS set_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes, UINTN size,
                            const VOID* data);
    void set_boot_services_exited(bool exited) { exited_ = exited; }

private:
    Variable* find(std::u16string_view name, const EFI_GUID& vendor);
    const Variable* find(std::u16string_view name, const EFI_GUID& vendor) const;
    bool visible(const Variable& v) const;

    std::vector<Variable> vars_;   // creation order, which GetNextVariableName follows
    bool exited_ = false;
};

}  // namespace fake_firmware
