#pragma once

// DEHAZE_TEST_ASAN is defined in builds with AddressSanitizer (gcc or
// clang), where address-space limits and valgrind make no sense.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEHAZE_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define DEHAZE_TEST_ASAN 1
#endif
