#pragma once
// The unified sections: the payload sections the UKI stub looks up in its own image and
// in addons, in their fixed order. The index is the position in the stub's section
// vector; the UKI assembler writes a part's sections in this order. One list for both,
// so that they cannot disagree.

enum unified_section {
    UNIFIED_SECTION_OVLAN,
    UNIFIED_SECTION_OSREL,
    UNIFIED_SECTION_CMDLINE,
    UNIFIED_SECTION_INITRD,
    UNIFIED_SECTION_UCODE,
    UNIFIED_SECTION_SPLASH,
    UNIFIED_SECTION_DTB,
    UNIFIED_SECTION_UNAME,
    UNIFIED_SECTION_SBAT,
    UNIFIED_SECTION_PCRSIG,
    UNIFIED_SECTION_PCRPKEY,
    UNIFIED_SECTION_PROFILE,
    UNIFIED_SECTION_DTBAUTO,
    UNIFIED_SECTION_HWIDS,
    _UNIFIED_SECTION_MAX,
};

// The names, in index order, ended by NULL.
inline constexpr const char* const unified_sections[_UNIFIED_SECTION_MAX + 1] = {
    ".ovlan", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb",
    ".uname", ".sbat", ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids", nullptr,
};
