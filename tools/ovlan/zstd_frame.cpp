/*
 * Packs bytes into one zstd frame with fixed parameters, measures a frame, and unpacks it into a
 * separate buffer or over the buffer that holds it. Each compression or decompression makes its
 * own zstd context, freed by a unique_ptr on every return path, so calls share no state. The frame
 * omits its content size, so both decompressors need an output capacity from the caller.
 */
#include "zstd_frame.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <memory>
#include <zstd.h>

namespace ovlan {
namespace {

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// True means failure, so checks chain with || and stop at the first bad one; *error is written
// only then.
bool zstd_failed(size_t r, const char* what, std::string* error)
{
    if (!ZSTD_isError(r))
        return false;
    *error = std::string(what) + ": " + ZSTD_getErrorName(r);
    return true;
}

} // namespace

bool compress_frame(ByteView input, int level, std::vector<uint8_t>* frame, std::string* error)
{
    std::unique_ptr<ZSTD_CCtx, CCtxFree> c(ZSTD_createCCtx());
    if (!c) {
        *error = "zstd: out of memory";
        return false;
    }
    if (zstd_failed(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, level), "zstd level", error) ||
        zstd_failed(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, payload_window_log), "zstd window", error) ||
        zstd_failed(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1), "zstd checksum", error) ||
        zstd_failed(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, 0), "zstd content size", error))
        return false;
    // The loop below never grows this buffer, so it gets zstd's worst-case size up front.
    frame->resize(ZSTD_compressBound(input.size));
    ZSTD_outBuffer out{frame->data(), frame->size(), 0};
    // The library shrinks the window to the input when it learns the input's
    // size up front (a single call that ends the frame does that), so the
    // input goes in as a stream: the window descriptor stays at 2^27.
    constexpr size_t chunk = 1 << 20;
    size_t done = 0;
    // An input of 2.5 MiB goes in as 1, 1 and 0.5 MiB, the last ending the frame. Empty input, or
    // exactly 1 MiB, takes a second pass with n = 0 just to end it.
    for (bool first = true;; first = false) {
        size_t n = std::min(chunk, input.size - done);
        bool last = !first && done + n == input.size;  // the first call must not end the frame
        ZSTD_inBuffer in{input.data + done, n, 0};
        size_t left = 0;
        do {
            left = ZSTD_compressStream2(c.get(), &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
            if (zstd_failed(left, "zstd compression", error))
                return false;
        } while (last ? left != 0 : in.pos < in.size);
        done += n;
        if (last)
            break;
    }
    frame->resize(out.pos);
    return true;
}

bool frame_size(ByteView bytes, size_t* size, std::string* error)
{
    size_t r = ZSTD_findFrameCompressedSize(bytes.data, bytes.size);
    if (zstd_failed(r, "zstd frame", error))
        return false;
    *size = r;
    return true;
}

bool decompress_frame(ByteView frame, size_t capacity, std::vector<uint8_t>* out, std::string* error)
{
    std::unique_ptr<ZSTD_DCtx, DCtxFree> d(ZSTD_createDCtx());
    out->resize(capacity);
    size_t r = ZSTD_decompressDCtx(d.get(), out->data(), out->size(), frame.data, frame.size);
    if (zstd_failed(r, "zstd decompression", error))
        return false;
    // r is the size really produced; capacity was only the upper limit.
    out->resize(r);
    return true;
}

uint64_t in_place_margin(uint64_t unpacked_size)
{
    // The margin grows with the block count: 1 MiB counts as eight blocks of 128 KiB.
    return ZSTD_DECOMPRESSION_MARGIN(unpacked_size, ZSTD_BLOCKSIZE_MAX);
}

bool decompress_in_place(std::vector<uint8_t>* buffer, size_t frame_at, size_t frame_len, size_t capacity,
                         std::string* error)
{
    std::unique_ptr<ZSTD_DCtx, DCtxFree> d(ZSTD_createDCtx());
    ByteView all = view_of(*buffer);
    // Only the bounds are checked here; keeping the in_place_margin distance is up to the caller.
    if (!all.has(frame_at, frame_len) || capacity > buffer->size()) {
        *error = "in-place decompression: frame or output outside the buffer";
        return false;
    }
    size_t r = ZSTD_decompressDCtx(d.get(), buffer->data(), capacity, buffer->data() + frame_at, frame_len);
    return !zstd_failed(r, "in-place decompression", error);
}

} // namespace ovlan
