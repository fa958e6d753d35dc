#pragma once

#include "io/codecs.h"

namespace dehaze::io::detail {

// The format of a file, by its first bytes as OpenCV's decoders recognise
// them; `other` for anything without a native decoder.
Format detect_format(FileData file);

}  // namespace dehaze::io::detail
