// Sanitizer settings of the fuzz targets, built into each of them so that a
// target run by hand on a reproducer behaves as under scripts/fuzz.sh.

// Legal descriptions may ask for more memory than the machine has: such an
// allocation must fail cleanly (a null from the allocator, a false from the
// library), so the allocator is allowed to return null instead of reporting.
// The limit stays below libFuzzer's malloc limit, so a refused allocation is
// never reported as out-of-memory.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=1024:detect_leaks=1";
}

extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}
