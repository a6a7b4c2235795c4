#include <stddef.h>
#include <stdint.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

// Decompresses one zstd frame from src into dst with a decoder context
// placed in the caller's workspace; returns the decompressed length or a
// zstd error code.
extern "C" size_t zstd_decompress_frame(void* workspace, size_t workspace_size, void* dst,
                                        size_t dst_capacity, const void* src, size_t src_size)
{
    ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(workspace, workspace_size);
    if (!dctx)
        return static_cast<size_t>(-ZSTD_error_memory_allocation);
    size_t frame = ZSTD_findFrameCompressedSize(src, src_size);
    if (ZSTD_isError(frame))
        return frame;
    return ZSTD_decompressDCtx(dctx, dst, dst_capacity, src, frame);
}
