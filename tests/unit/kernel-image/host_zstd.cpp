/*
 * Compresses and decompresses test data with the system's libzstd, which is opened on first use.
 * The public functions reach it through lib(), whose one Library object opens the library and
 * looks up its functions by name, throwing std::runtime_error when something is missing.
 * compress_payload turns zstd error codes into exceptions through check(), while decompress hands
 * the raw code back for the caller to test with is_error.
 */
#include "host_zstd.h"

#include <dlfcn.h>
#include <string.h>

#include <stdexcept>
#include <string>

namespace host_zstd {
namespace {

// Parameter numbers of the library's advanced compression API.
constexpr int C_COMPRESSION_LEVEL = 100;
constexpr int C_WINDOW_LOG = 101;
constexpr int C_CONTENT_SIZE_FLAG = 200;
constexpr int C_CHECKSUM_FLAG = 201;

struct Library {
    void* handle;
    void* (*create_cctx)();
    size_t (*free_cctx)(void*);
    size_t (*set_parameter)(void*, int, int);
    size_t (*compress2)(void*, void*, size_t, const void*, size_t);
    size_t (*bound)(size_t);
    unsigned (*is_error)(size_t);
    const char* (*error_name)(size_t);
    size_t (*decompress)(void*, size_t, const void*, size_t);

    template <class F> void bind(F& f, const char* name)
    {
        f = reinterpret_cast<F>(dlsym(handle, name));
        if (!f)
            throw std::runtime_error(std::string("libzstd.so.1 lacks ") + name);
    }

    Library()
    {
        // RTLD_LOCAL keeps the library's symbols out of the global scope, and RTLD_DEEPBIND makes
        // its own references resolve within itself before the same-named symbols of the test
        // binary.
        handle = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (!handle)
            throw std::runtime_error(dlerror());
        bind(create_cctx, "ZSTD_createCCtx");
        bind(free_cctx, "ZSTD_freeCCtx");
        bind(set_parameter, "ZSTD_CCtx_setParameter");
        bind(compress2, "ZSTD_compress2");
        bind(bound, "ZSTD_compressBound");
        bind(is_error, "ZSTD_isError");
        bind(error_name, "ZSTD_getErrorName");
        bind(decompress, "ZSTD_decompress");
    }
};

Library& lib()
{
    static Library l;
    return l;
}

void check(size_t code)
{
    if (lib().is_error(code))
        throw std::runtime_error(lib().error_name(code));
}

}  // namespace

std::vector<uint8_t> compress_payload(const std::vector<uint8_t>& image, int level)
{
    Library& z = lib();
    void* cctx = z.create_cctx();
    check(z.set_parameter(cctx, C_COMPRESSION_LEVEL, level));
    // 2^27 bytes is the 128 MiB window.
    check(z.set_parameter(cctx, C_WINDOW_LOG, 27));
    check(z.set_parameter(cctx, C_CHECKSUM_FLAG, 1));
    check(z.set_parameter(cctx, C_CONTENT_SIZE_FLAG, 0));
    // The last 4 bytes are kept from compress2, so the size trailer fits even when the frame fills
    // the bound.
    std::vector<uint8_t> out(z.bound(image.size()) + 4);
    size_t n = z.compress2(cctx, out.data(), out.size() - 4, image.data(), image.size());
    // Freed before check(n), which may throw.
    z.free_cctx(cctx);
    check(n);
    uint32_t size = static_cast<uint32_t>(image.size());
    memcpy(out.data() + n, &size, 4);
    out.resize(n + 4);
    return out;
}

size_t decompress(void* dst, size_t capacity, const void* src, size_t size)
{
    return lib().decompress(dst, capacity, src, size);
}

bool is_error(size_t code)
{
    return lib().is_error(code) != 0;
}

}  // namespace host_zstd
