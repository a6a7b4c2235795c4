#pragma once
// The one way every firmware service is called. With 64-bit firmware the
// function pointer of the 64-bit table is called directly. With 32-bit firmware
// (firmware_64bit 0) the pointer comes from the 32-bit layout of the same table
// and mixed_mode_thunk runs it in 32-bit mode with the arguments narrowed to
// 32-bit slots; its 32-bit status is widened back.
//
// Arguments are narrowed by their C++ type: pointers, UINTN, enums and smaller
// integers take one slot (low 32 bits). What the 32-bit layout does not show by
// type is marked at the call:
//   wide(v)    a value 64 bits wide in both layouts: two slots, low half first
//   out32(p)   an 8-byte output that 32-bit firmware fills with 4 bytes: its
//              high half is cleared before the call
//   status(s)  a status handed to the firmware: high half OR-ed into the low
#include <stdint.h>

#include <efi/status.h>
#include <efi/types.h>

extern "C" {
// 1 in the image; the 32-bit entries clear it on 32-bit firmware.
extern uint8_t firmware_64bit;
// Set by the .compat entry, 0 on every other way in: the 32-bit routine that gives a
// status (its one argument slot) back to the entry's caller as the entry's result.
extern uint32_t mixed_mode_compat_return;
// Runs the 32-bit function with up to eight argument slots; returns its result.
uint32_t mixed_mode_thunk(uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                          uint32_t a5, uint32_t a6, uint32_t a7);
}

namespace fw {

constexpr EFI_STATUS widen_status(uint32_t s)
{
    return (s & 0x7FFFFFFFu) | (static_cast<EFI_STATUS>(s & 0x80000000u) << 32);
}

constexpr uint32_t narrow_status(EFI_STATUS s)
{
    return static_cast<uint32_t>(s | (s >> 32));
}

struct Wide {
    uint64_t value;
};
template <class T> struct Out32 {
    T* p;
};
struct StatusArg {
    EFI_STATUS value;
};

inline Wide wide(uint64_t v)
{
    return {v};
}
template <class T> Out32<T> out32(T* p)
{
    static_assert(sizeof(T) == 8, "only 8-byte outputs are narrowed");
    return {p};
}
inline StatusArg status(EFI_STATUS s)
{
    return {s};
}

namespace detail {

struct Slots {
    uint32_t v[8];
    unsigned n;
    void add(uint32_t x) { v[n++] = x; }
};

template <class T> inline constexpr unsigned slot_count = 1;
template <> inline constexpr unsigned slot_count<Wide> = 2;

inline void put(Slots& s, Wide w)
{
    s.add(static_cast<uint32_t>(w.value));
    s.add(static_cast<uint32_t>(w.value >> 32));
}
template <class T> void put(Slots& s, Out32<T> o)
{
    if (o.p)
        reinterpret_cast<uint32_t*>(o.p)[1] = 0;
    s.add(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(o.p)));
}
inline void put(Slots& s, StatusArg a)
{
    s.add(narrow_status(a.value));
}
inline void put(Slots& s, decltype(nullptr))
{
    s.add(0);
}
template <class T> void put(Slots& s, T* p)
{
    s.add(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}
template <class T>
    requires(__is_integral(T) || __is_enum(T))
void put(Slots& s, T v)
{
    s.add(static_cast<uint32_t>(v));
}

template <class T> T pass(T v)
{
    return v;
}
inline uint64_t pass(Wide w)
{
    return w.value;
}
template <class T> T* pass(Out32<T> o)
{
    return o.p;
}
inline EFI_STATUS pass(StatusArg a)
{
    return a.value;
}

}  // namespace detail

template <class F, class... A> EFI_STATUS call(F fn64, uint32_t fn32, A... args)
{
    if (firmware_64bit)
        return fn64(detail::pass(args)...);
    static_assert((detail::slot_count<A> + ... + 0) <= 8, "the thunk takes at most eight slots");
    detail::Slots s{};
    (detail::put(s, args), ...);
    return widen_status(mixed_mode_thunk(fn32, s.v[0], s.v[1], s.v[2], s.v[3], s.v[4], s.v[5], s.v[6], s.v[7]));
}

template <class T> uint64_t as_u64(T* p)
{
    return reinterpret_cast<uintptr_t>(p);
}
template <class T>
    requires(__is_integral(T) || __is_enum(T))
uint64_t as_u64(T v)
{
    return static_cast<uint64_t>(v);
}

}  // namespace fw

// The function pointer of member in the running firmware's layout of the
// table or protocol at address, as the two arguments fw::call takes.
#define FW_FN(address, T64, T32, member)                                                     \
    (firmware_64bit ? reinterpret_cast<const T64*>(address)->member : nullptr),             \
        (firmware_64bit ? 0u : reinterpret_cast<const T32*>(address)->member)

// A data member of a firmware structure read in the running firmware's layout.
#define FW_FIELD(address, T64, T32, member)                                                  \
    (firmware_64bit ? fw::as_u64(reinterpret_cast<const T64*>(address)->member)             \
                    : fw::as_u64(reinterpret_cast<const T32*>(address)->member))
