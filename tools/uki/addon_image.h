// Addons: PE32+ images that carry payload sections only, for the stub to load from the
// boot partition and never start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stub_image.h"

namespace uki {

// Whether an addon may carry this section: what the stub reads from addons, plus the
// release it checks, the hardware-ID table that chooses among .dtbauto candidates and the
// SBAT data a shim checks.
bool addon_section_allowed(std::string_view name);

// The headers of an addon with no section yet: an x86-64 PE32+ EFI application without
// code, entry point, imports or relocations, whose header area holds the section table
// the payloads will fill. `storage` keeps the bytes the returned image views.
StubImage addon_base_image(std::vector<uint8_t>* storage);

} // namespace uki
