#pragma once

namespace dehaze::detail {

// Every stage with a fast path keeps its straightforward version beside it,
// bit-identical, and chooses between them here, once per call. Setting the
// environment variable DEHAZE_REFERENCE=1 forces the straightforward
// versions for a whole run; tests switch with set_reference_paths.
bool use_reference_paths();
void set_reference_paths(bool reference);

}  // namespace dehaze::detail
