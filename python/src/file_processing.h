#pragma once

#include <optional>
#include <string>

namespace dehaze::python {

// Reads `source`, removes its haze on the calling thread and writes the
// result to `destination` in the format of its extension. Returns the
// airlight, or nothing with `error` set to one line naming the file
// ("cannot read 'PATH': REASON", "cannot write ..."); a failed call leaves no file
// behind and an earlier `destination` as it was. Throws std::bad_alloc
// when memory runs out.
std::optional<int> process_file(const std::string& source, const std::string& destination,
                                int quality, std::string& error);

}  // namespace dehaze::python
