#include "veil/median_filter.h"

// Placeholder until the constant-time version lands.
void median_filter_fast(SlidingMedianFilter& filter) { median_filter_reference(filter); }
