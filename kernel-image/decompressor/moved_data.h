#pragma once
// The 32- and 64-bit entries write some variables before the relocated entry
// clears the zero-initialised data of the image's moved copy. Those live in
// initialised data, which the copy carries along.
#define OVLAN_MOVED_DATA __attribute__((section(".data")))
