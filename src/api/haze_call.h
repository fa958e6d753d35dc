#pragma once

#include <functional>

#include "api/call_arguments.h"

namespace dehaze {
struct Intermediates;
}

namespace dehaze::detail {

// Runs one haze removal on arguments that invalid_argument_reason accepts:
// the restored image goes to arguments.output, and the stage images to
// `intermediates` when it is not null, and the airlight to `on_airlight`
// (when set) as soon as it is known. Returns the airlight. Throws
// std::bad_alloc when memory runs out, having freed everything it took.
int run_haze_call(const CallArguments& arguments, Intermediates* intermediates,
                  const std::function<void(int)>& on_airlight = {});

}  // namespace dehaze::detail
