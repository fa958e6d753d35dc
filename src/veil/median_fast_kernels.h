#pragma once

// The fast median filter runs AVX2 kernels where the processor has them and
// baseline (SSE2) kernels elsewhere; both give the same bytes. Passing true
// makes it use the baseline kernels everywhere, so that tests check them on
// any machine; false restores the choice by processor.
void force_median_baseline_kernels(bool baseline);
