/*
 * Puts the requested sections into the order they take in the image and refuses forbidden
 * duplicates. Sorting by part, then by place in the stub's list, brings equal names together, so
 * one pass over neighbours finds the duplicates. The name lookup and part names also serve callers
 * outside the planning.
 */
#include "section_plan.h"

#include <algorithm>

namespace uki {

std::optional<size_t> unified_section_index(std::string_view name)
{
    for (size_t i = 0; i < unified_section_names.size(); i++)
        if (unified_section_names[i] == name)
            return i;
    return std::nullopt;
}

bool section_repeatable(std::string_view name)
{
    return name == unified_sections[UNIFIED_SECTION_DTBAUTO];
}

std::string SectionRequest::origin() const
{
    return is_inline ? "the " + name + " text" : "'" + path + "'";
}

std::string part_name(int profile)
{
    return profile < 0 ? "the base part" : "profile " + std::to_string(profile);
}

static size_t order_in_part(const SectionRequest& r)
{
    if (r.name == profile_section)
        return 0;
    // Listed sections start at 1, which leaves 0 for .profile; a name not in the list sorts after
    // them.
    return 1 + unified_section_index(r.name).value_or(unified_section_names.size());
}

bool plan_sections(const std::vector<SectionRequest>& requests, std::vector<SectionRequest>* ordered,
                   std::string* error)
{
    std::vector<SectionRequest> plan = requests;
    // The sort must be stable: repeated .dtbauto sections compare equal and have to keep their
    // command-line order. The base part is -1 and so comes before profile 0.
    std::stable_sort(plan.begin(), plan.end(), [](const SectionRequest& a, const SectionRequest& b) {
        if (a.profile != b.profile)
            return a.profile < b.profile;
        return order_in_part(a) < order_in_part(b);
    });
    // Starts at 1 because each entry is compared with the one before it; an empty plan passes.
    for (size_t i = 1; i < plan.size(); i++) {
        const SectionRequest& first = plan[i - 1];
        const SectionRequest& second = plan[i];
        if (first.profile == second.profile && first.name == second.name && !section_repeatable(second.name)) {
            *error = "duplicate section " + second.name + " in " + part_name(second.profile) + ": " +
                     second.origin() + " after " + first.origin() + " (only one is allowed)";
            return false;
        }
    }
    *ordered = std::move(plan);
    return true;
}

} // namespace uki
