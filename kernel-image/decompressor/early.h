#pragma once
// What the boot entries run before the relocated entry clears the
// zero-initialised data. That code runs in the image where the loader put it,
// whose zero-initialised data is neither cleared nor copied along to the
// relocation target: everything it writes that must outlive the move lives in
// initialised data, and it calls nothing but early code. The build checks both
// (tools/check-pm-image.sh): early code references no zero-initialised data
// and no code outside the early sections.
#define OVLAN_EARLY __attribute__((section(".text.early")))
// A variable written before the move; zero-initialised ones would otherwise
// land in the zero-initialised data.
#define OVLAN_EARLY_DATA __attribute__((section(".data.early")))
