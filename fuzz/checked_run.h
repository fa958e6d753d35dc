#pragma once

#include "planes/image.h"

namespace dehaze::detail {

// Shared by the fuzz harnesses: runs the whole haze removal of `input`
// (3 channels) with median window `window` several times and aborts with a
// description of the first difference unless
// - the result does not depend on what the memory held before: fresh heap
//   blocks and the input's row padding are pre-filled with a different
//   byte in each run, so a sample no stage writes, or a read of memory no
//   stage wrote, changes the result;
// - the fast paths, in every kernel variant this processor runs (within
//   the DEHAZE_CPU cap), and the straightforward paths give identical bits
//   in every stage's buffer; a failure names the variant;
// - the output image has the input's size and channel count.
// Leaks are left to LeakSanitizer, which libFuzzer runs after each input.
void checked_haze_removal(const Image& input, int window);

// Names on standard error the kernel variants checked_haze_removal runs,
// so that a fuzzing log shows which ones the inputs reached.
void report_kernel_variants(const char* harness);

// Sends standard output (the airlight lines) to /dev/null.
void silence_stdout();

}  // namespace dehaze::detail
