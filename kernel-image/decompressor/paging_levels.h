#pragma once
// The paging depth the decompressor runs the kernel proper with.

// Set when the kernel proper gets five-level paging.
extern bool paging_5level;
