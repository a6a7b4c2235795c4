/*
 * Keeps an ordered log of firmware service calls, decides which of them should fail, and turns
 * what went wrong into findings. A service entry goes through enter, which records the call first
 * and then checks it against the armed rules, so a call that is made to fail is logged too. The
 * counts, the rules and the record of the exit from boot services are shared between enter and
 * collect_findings, which should run once the program under test is done. The functions at the end
 * turn code addresses into readable names for those reports.
 */
#include "fake_firmware/calls.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>

#include "fake_firmware/text.h"

namespace fake_firmware {

// Uses find rather than the index operator, so asking about a service that was not called gives 0
// and adds no entry.
uint64_t CallLog::count(std::string_view service) const {
    auto it = counts_.find(service);
    return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> CallLog::names() const {
    std::vector<std::string> out;
    for (const auto& c : calls_)
        out.emplace_back(c.service->name);
    return out;
}

// Counts the same calls that a rule from fail_nth_call counts. A test can run once cleanly, get n
// from here with the same filter, and then repeat the run with failures at 1 to n.
uint64_t CallLog::failable_calls(const ServiceFilter& filter) const {
    uint64_t n = 0;
    for (const auto& c : calls_)
        if (c.service->failable && (!filter || filter(*c.service)))
            n++;
    return n;
}

// nth counts the calls of this service since the log began, not since the rule was armed. After
// two AllocatePool calls, a rule for number 3 hits the next one. Zero is raised to 1 because a
// stored zero means every call.
void CallLog::fail(std::string_view service, uint64_t nth, EFI_STATUS status) {
    rules_.push_back(Rule{std::string(service), nth == 0 ? 1 : nth, status, {}});
}

void CallLog::fail_every(std::string_view service, EFI_STATUS status) {
    rules_.push_back(Rule{std::string(service), 0, status, {}});
}

// An empty service name marks a rule that matches across services. It has its own counter, which
// starts when the rule is armed. Without a status, the failing service's own default is used.
void CallLog::fail_nth_call(uint64_t nth, std::optional<EFI_STATUS> status, ServiceFilter filter) {
    rules_.push_back(Rule{std::string(), nth == 0 ? 1 : nth, status, std::move(filter)});
}

void CallLog::clear_injections() {
    rules_.clear();
}

// The sequence number starts at 1. The record is stored before the rules are looked at, and
// note_unsupported relies on it being the last one in the log.
CallLog::Entry CallLog::enter(const Service& service, const void* caller, std::string detail) {
    CallRecord record{calls_.size() + 1, &service, caller, std::move(detail)};
    calls_.push_back(record);
    uint64_t nth = ++counts_[service.name];
    if (exited_ && service.category == Category::Boot)
        after_exit_.push_back(record);

    Entry entry;
    if (!service.failable)
        return entry;
    // The loop goes on after a rule has fired, so that the counters of later cross-service rules
    // do not miss this call. If several fire together, the one armed first sets the status.
    for (auto& rule : rules_) {
        bool fire = false;
        if (rule.service.empty()) {
            if (!rule.filter || rule.filter(service))
                fire = ++rule.seen == rule.nth;
        } else if (rule.service == service.name) {
            fire = rule.nth == 0 || rule.nth == nth;
        }
        if (fire && !entry.injected) {
            rule.hit = true;
            EFI_STATUS status = rule.status.value_or(service.failure);
            entry.injected = status;
            injected_.push_back(InjectedFailure{record.sequence, service.name, nth, status, record.detail});
        }
    }
    return entry;
}

void CallLog::note_unsupported() {
    if (!calls_.empty())
        unsupported_.push_back(calls_.back());
}

void CallLog::collect_findings(Findings& out) const {
    for (const auto& c : unsupported_)
        out.push_back({FindingKind::UnsupportedService, std::string("the fake does not implement ") + c.service->name +
                                                            ", called from " + describe_address(c.caller)});
    for (const auto& c : after_exit_)
        out.push_back({FindingKind::AfterExitBootServices, std::string(c.service->name) +
                                                               " called after ExitBootServices from " +
                                                               describe_address(c.caller)});
    for (const auto& r : rules_) {
        // A rule for every call names no particular call, so it cannot count as missed.
        if (r.hit || r.nth == 0)
            continue;
        std::string what = r.service.empty() ? "failable call #" + std::to_string(r.nth)
                                             : r.service + " #" + std::to_string(r.nth);
        out.push_back({FindingKind::MissedInjection, "a failure was armed for " + what + " but that call never came"});
    }
}

std::string describe_address(const void* address) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%p", address);
    std::string out = buf;
    Dl_info info{};
    if (address && dladdr(address, &info) && info.dli_sname) {
        int status = 0;
        // The demangler allocates its result with malloc, so it is freed below, and freeing null
        // is harmless. A plain C name fails to demangle and is shown as it is.
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        out += " (";
        out += status == 0 && demangled ? demangled : info.dli_sname;
        free(demangled);
        snprintf(buf, sizeof(buf), "+0x%zx)",
                 static_cast<size_t>(static_cast<const char*>(address) - static_cast<const char*>(info.dli_saddr)));
        out += buf;
    }
    return out;
}

namespace {

struct LocalFunction {
    uintptr_t start, size;
    std::string name;
};

// The functions of internal linkage of one binary, from its own symbol table (the
// dynamic one that dladdr reads holds only exported functions).
std::vector<LocalFunction> local_functions(const char* path) {
    std::vector<LocalFunction> out;
    // The loader may report the main program by the name it was started with, which need not open
    // from the current directory, hence the fallback to /proc/self/exe.
    FILE* f = fopen(path, "rb");
    if (!f)
        f = fopen("/proc/self/exe", "rb");
    if (!f)
        return out;
    std::vector<char> file;
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;)
        file.insert(file.end(), chunk, chunk + n);
    fclose(f);
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    // The size test comes first so that the header fields are not read from a shorter file. A
    // binary without a symbol table passes these checks and gives an empty list.
    if (file.size() < sizeof *eh || memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_shoff + uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) > file.size())
        return out;
    auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; i++) {
        const Elf64_Shdr& symtab = sections[i];
        if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= eh->e_shnum)
            continue;
        // For a symbol table, sh_link is the index of the section that holds its names.
        const Elf64_Shdr& strtab = sections[symtab.sh_link];
        if (symtab.sh_offset + symtab.sh_size > file.size() || strtab.sh_offset + strtab.sh_size > file.size())
            continue;
        auto* syms = reinterpret_cast<const Elf64_Sym*>(file.data() + symtab.sh_offset);
        for (size_t k = 0; k < symtab.sh_size / sizeof(Elf64_Sym); k++) {
            const Elf64_Sym& sym = syms[k];
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || ELF64_ST_BIND(sym.st_info) != STB_LOCAL ||
                sym.st_name >= strtab.sh_size)
                continue;
            const char* name = file.data() + strtab.sh_offset + sym.st_name;
            out.push_back({sym.st_value, sym.st_size, std::string(name, strnlen(name, strtab.sh_size - sym.st_name))});
        }
    }
    return out;
}

std::string demangled(const char* symbol) {
    int status = 0;
    char* text = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    std::string name = status == 0 && text ? text : symbol;
    free(text);
    return name;
}

}  // namespace

std::string function_name(const void* address) {
    Dl_info info{};
    if (!address || !dladdr(address, &info))
        return {};
    std::string name;
    if (info.dli_sname) {
        name = demangled(info.dli_sname);
    } else if (info.dli_fname) {
        // Each binary is parsed once and kept by path. An empty result is kept as well, so an
        // unreadable file is not tried again for each address.
        static std::map<std::string, std::vector<LocalFunction>> binaries;
        auto it = binaries.find(info.dli_fname);
        if (it == binaries.end())
            it = binaries.emplace(info.dli_fname, local_functions(info.dli_fname))
                     .first;
        // Symbol values in a position-independent binary count from its load base, so the base is
        // subtracted first. A function at 0x1000 with size 0x20 covers offsets 0x1000 to 0x101f.
        uintptr_t offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
        for (const auto& fn : it->second)
            if (offset >= fn.start && offset < fn.start + fn.size)
                name = demangled(fn.name.c_str());
    }
    // "(anonymous namespace)::" says nothing a reader needs.
    for (size_t at; (at = name.find("(anonymous namespace)::")) != std::string::npos;)
        name.erase(at, 23);
    // Cuts off the parameter list. The anonymous namespace text must be gone by now because it
    // starts with a parenthesis too: "a::(anonymous namespace)::f(int)" becomes "a::f", but would
    // be cut to "a::" otherwise.
    return name.substr(0, name.find('('));
}

}  // namespace fake_firmware
