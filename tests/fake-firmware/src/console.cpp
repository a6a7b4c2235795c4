/*
 * Emulates the UEFI text console in memory: output is recorded as runs of text with a tracked
 * cursor, and input comes from a queue of timed keys. Callers go through C function pointers in a
 * protocol table; those functions find the C++ object through the owner pointer kept with the
 * table, announce the call with FAKE_FW_ENTER and then use the object's methods. The tables, the
 * mode block and the key event all point back into their objects, so a console must stay at one
 * address while in use. Key times are measured on the clock of Events, which decides when a key
 * may be read.
 */
#include "fake_firmware/console.h"

#include <deque>

#include "fake_firmware/firmware.h"
#include "fake_firmware/text.h"

namespace fake_firmware {

namespace {

// Upper bound, in UTF-16 units, handed to the length scan of a single output string, so an
// unterminated string cannot be scanned without end.
constexpr size_t kMaxOutput = 1 << 20;

// A deque keeps its elements in place on push_back, so c_str() pointers handed out earlier stay
// valid. A vector would move its strings when it grows and break them.
std::deque<std::string>& service_names() {
    static std::deque<std::string> names;  // static storage for per-instance service names
    return names;
}

// Returns a pointer that lives until static destruction. Equal names share one entry, so creating
// a console again under the same name does not grow the list.
const char* keep(std::string name) {
    for (const auto& n : service_names())
        if (n == name)
            return n.c_str();
    service_names().push_back(std::move(name));
    return service_names().back().c_str();
}

// The object has to be recovered before the call is announced, because the Service record belongs
// to the instance. It leaves `out` declared for the rest of the function, and This must be a table
// that sits inside a TextOutput.
#define OUT_ENTER(member)                                           \
    TextOutput& out = TextOutput::from(This);                       \
    FAKE_FW_ENTER(out.services().member)

EFI_STATUS EFIAPI out_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN) {
    OUT_ENTER(reset);
    return out.reset();
}
EFI_STATUS EFIAPI out_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
    OUT_ENTER(output_string);
    return out.output(String);
}
// Accepts whatever text is not null; characters are not checked against a glyph set, and nothing
// is recorded.
EFI_STATUS EFIAPI out_test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
    OUT_ENTER(test_string);
    return String ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI out_query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns, UINTN* Rows) {
    OUT_ENTER(query_mode);
    return out.query_mode(ModeNumber, Columns, Rows);
}
EFI_STATUS EFIAPI out_set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber) {
    OUT_ENTER(set_mode);
    return out.set_mode(ModeNumber);
}
EFI_STATUS EFIAPI out_set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute) {
    OUT_ENTER(set_attribute);
    return out.set_attribute(Attribute);
}
EFI_STATUS EFIAPI out_clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
    OUT_ENTER(clear_screen);
    return out.clear_screen();
}
EFI_STATUS EFIAPI out_set_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row) {
    OUT_ENTER(set_cursor);
    return out.set_cursor(Column, Row);
}
EFI_STATUS EFIAPI out_enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible) {
    OUT_ENTER(enable_cursor);
    return out.enable_cursor(Visible);
}

// Input has one fixed set of service records for all TextInput objects, whereas output builds its
// names per instance.
const Service kInReset{"ConIn.Reset", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kInReadKey{"ConIn.ReadKeyStroke", Category::Boot, true, EFI_DEVICE_ERROR};

EFI_STATUS EFIAPI in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN) {
    FAKE_FW_ENTER(kInReset);
    return TextInput::from(This).reset();
}
EFI_STATUS EFIAPI in_read_key(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key) {
    FAKE_FW_ENTER(kInReadKey);
    return TextInput::from(This).read_key(Key);
}

}  // namespace

TextOutput::TextOutput(const char* name) {
    std::string n = name;
    // Joins instance and member name, so a console called "ConOut" gets "ConOut.Reset". The text
    // goes through keep() because Service is given a bare pointer and the temporary string dies
    // here.
    auto svc = [&](const char* member, bool failable = true) {
        return Service{keep(n + "." + member), Category::Boot, failable, EFI_DEVICE_ERROR};
    };
    // Positional initialisation: the order must match the member order of Services, or calls are
    // reported under the wrong name.
    services_ = Services{svc("Reset"),       svc("OutputString"), svc("TestString"),
                         svc("QueryMode"),   svc("SetMode"),      svc("SetAttribute"),
                         svc("ClearScreen"), svc("SetCursorPosition"), svc("EnableCursor")};
    self_.owner = this;
    // The last entry exposes mode_ itself, so clients see cursor and attribute changes at once
    // without a call.
    self_.protocol = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{out_reset,        out_output_string, out_test_string,
                                                     out_query_mode,   out_set_mode,      out_set_attribute,
                                                     out_clear_screen, out_set_cursor,    out_enable_cursor,
                                                     &mode_};
    set_modes({{80, 25}, {80, 50}});
}

// The cast works only while the protocol table is the first member of Self.
TextOutput& TextOutput::from(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* protocol) {
    return *reinterpret_cast<Self*>(protocol)->owner;
}

// Overwrites the mode block in place, which keeps the pointer in the protocol table valid. Mode 0
// becomes current with a light gray attribute and a visible cursor at 0,0. The list must not be
// empty, since output() and set_cursor() index it with the current mode.
void TextOutput::set_modes(std::vector<Mode> modes) {
    modes_ = std::move(modes);
    mode_ = SIMPLE_TEXT_OUTPUT_MODE{static_cast<INT32>(modes_.size()), 0, static_cast<INT32>(EFI_LIGHTGRAY), 0, 0, 1};
}

std::string TextOutput::text() const {
    std::u16string all;
    for (const auto& r : runs_)
        all += r.text;
    return to_utf8(all);
}

// Records the text and then replays it to move the cursor. Control characters are kept in the
// recorded text as well.
EFI_STATUS TextOutput::output(const CHAR16* text) {
    if (!text)
        return EFI_INVALID_PARAMETER;
    size_t n = bounded_length16(text, kMaxOutput);
    std::u16string_view s(text, n);
    // Leaving early keeps empty runs out of runs_.
    if (s.empty())
        return EFI_SUCCESS;
    // A new run starts only when the attribute differs from that of the last run, so consecutive
    // writes in one colour merge.
    if (runs_.empty() || runs_.back().attribute != static_cast<UINTN>(mode_.Attribute))
        runs_.push_back(Run{static_cast<UINTN>(mode_.Attribute), {}});
    runs_.back().text += s;
    INT32 columns = static_cast<INT32>(modes_[mode_.Mode].columns);
    INT32 rows = static_cast<INT32>(modes_[mode_.Mode].rows);
    for (char16_t c : s) {
        if (c == u'\r') {
            mode_.CursorColumn = 0;
        } else if (c == u'\n') {
            // A line feed keeps the column, so a caller needs "\r\n" to reach the start of the
            // next line. On the last row the cursor stays there, as on a scrolling screen.
            mode_.CursorRow = std::min(mode_.CursorRow + 1, rows - 1);
        } else if (c == u'\b') {
            if (mode_.CursorColumn > 0)
                mode_.CursorColumn--;
        } else if (++mode_.CursorColumn >= columns) {
            // Wrapping happens as soon as the last column is filled: with 80 columns, a character
            // written at column 79 makes the count 80 and puts the cursor at column 0 of the next
            // row.
            mode_.CursorColumn = 0;
            mode_.CursorRow = std::min(mode_.CursorRow + 1, rows - 1);
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS TextOutput::query_mode(UINTN mode, UINTN* columns, UINTN* rows) const {
    if (!columns || !rows)
        return EFI_INVALID_PARAMETER;
    if (mode >= modes_.size())
        return EFI_UNSUPPORTED;
    *columns = modes_[mode].columns;
    *rows = modes_[mode].rows;
    return EFI_SUCCESS;
}

// The range check here is what keeps mode_.Mode a valid index into modes_ elsewhere.
EFI_STATUS TextOutput::set_mode(UINTN mode) {
    if (mode >= modes_.size())
        return EFI_UNSUPPORTED;
    mode_.Mode = static_cast<INT32>(mode);
    return clear_screen();
}

EFI_STATUS TextOutput::set_attribute(UINTN attribute) {
    // Seven bits hold a four-bit foreground and a three-bit background colour.
    if (attribute > 0x7F)
        return EFI_UNSUPPORTED;
    mode_.Attribute = static_cast<INT32>(attribute);
    return EFI_SUCCESS;
}

// Only the cursor and the counter change. Text already recorded stays in runs_, so text() still
// returns what was written before a clear.
EFI_STATUS TextOutput::clear_screen() {
    mode_.CursorColumn = 0;
    mode_.CursorRow = 0;
    clears_++;
    return EFI_SUCCESS;
}

EFI_STATUS TextOutput::set_cursor(UINTN column, UINTN row) {
    const Mode& m = modes_[mode_.Mode];
    // Positions count from zero, so an 80 by 25 mode accepts 79,24 and refuses 80,0.
    if (column >= m.columns || row >= m.rows)
        return EFI_UNSUPPORTED;
    mode_.CursorColumn = static_cast<INT32>(column);
    mode_.CursorRow = static_cast<INT32>(row);
    return EFI_SUCCESS;
}

EFI_STATUS TextOutput::enable_cursor(BOOLEAN visible) {
    mode_.CursorVisible = visible ? 1 : 0;
    return EFI_SUCCESS;
}

// Restores the colour and homes the cursor but stays in the current mode.
EFI_STATUS TextOutput::reset() {
    mode_.Attribute = static_cast<INT32>(EFI_LIGHTGRAY);
    return clear_screen();
}

TextInput::TextInput(Events& events) : events_(events) {
    self_.owner = this;
    self_.protocol.Reset = in_reset;
    self_.protocol.ReadKeyStroke = in_read_key;
    // Tells Events when the next key is due. An overdue key counts as due now, never in the past,
    // and an empty queue yields no time at all, which lets a wait see that no key will come.
    self_.protocol.WaitForKey = events_.create_firmware_event([this]() -> std::optional<uint64_t> {
        if (keys_.empty())
            return std::nullopt;
        return std::max(keys_.front().at, events_.now());
    });
}

TextInput& TextInput::from(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* protocol) {
    return *reinterpret_cast<Self*>(protocol)->owner;
}

void TextInput::push_key(EFI_INPUT_KEY key, uint64_t after_us) {
    // Turns microseconds into clock ticks of 100 ns.
    uint64_t at = events_.now() + after_us * 10;
    // Keeps the queue sorted by time, which read_key() and reset() rely on when they look only at
    // the front. With a key queued for tick 5000, a new one computed for tick 0 is moved to 5000.
    if (!keys_.empty())
        at = std::max(at, keys_.back().at);
    keys_.push_back(Pending{key, at});
}

void TextInput::push_text(std::u16string_view text, uint64_t after_us) {
    for (char16_t c : text) {
        push_key(EFI_INPUT_KEY{SCAN_NULL, c}, after_us);
        // The delay applies to the first character; the others are lifted to the same time by
        // push_key(), so the whole text arrives together.
        after_us = 0;
    }
}

EFI_STATUS TextInput::read_key(EFI_INPUT_KEY* key) {
    if (!key)
        return EFI_INVALID_PARAMETER;
    // A key whose time has not come stays queued and is reported as not ready. Reading does not
    // advance the clock.
    if (keys_.empty() || keys_.front().at > events_.now())
        return EFI_NOT_READY;
    *key = keys_.front().key;
    keys_.pop_front();
    return EFI_SUCCESS;
}

EFI_STATUS TextInput::reset() {
    // The loop stops at the first key that is still in the future, so scripted later input
    // survives a reset.
    while (!keys_.empty() && keys_.front().at <= events_.now())
        keys_.pop_front();  // what was typed before the reset is gone
    return EFI_SUCCESS;
}

}  // namespace fake_firmware
