#pragma once
// The image brings its own C-library routines (the compiler and the zstd
// library call them by name). Host test builds link the system C library, so
// there the image's versions carry a prefix and are called by that name.
#ifdef OVLAN_HOST_BUILD
#define OVLAN_LIBC(name) ovlan_##name
#else
#define OVLAN_LIBC(name) name
#endif
