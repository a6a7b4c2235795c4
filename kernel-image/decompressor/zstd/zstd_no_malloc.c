#include <stddef.h>

void* zstd_no_malloc(size_t size);

/* There is no allocator in the kernel image; see zstd_deps.h. */
void* zstd_no_malloc(size_t size)
{
    (void)size;
    return NULL;
}
