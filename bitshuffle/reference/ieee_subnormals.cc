// Debian builds the bitshuffle library with -ffast-math, so loading it turns
// on flush-to-zero and denormals-are-zero for the whole process: subnormal
// numbers would read and compare as 0. The library does no floating-point
// work of its own; every program that links it gets the mode undone here,
// before main starts any thread (threads inherit it from their creator).
#if defined(__SSE__) || defined(__x86_64__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace {

[[maybe_unused]] const bool kIeeeSubnormals = [] {
#if defined(__SSE__) || defined(__x86_64__)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_OFF);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_OFF);
#endif
  return true;
}();

}  // namespace
