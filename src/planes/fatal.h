#pragma once

// The process-ending failure of the allocators: prints `message` (with its
// line end) on standard output, waits for one character on standard input
// and exits with status 1. Never returns.
[[noreturn]] void fail_allocation(const char* message);

// Reports an out-of-memory condition outside the plane allocators on
// standard error and exits with status 1. Never returns.
[[noreturn]] void fail_out_of_memory(const char* what);
