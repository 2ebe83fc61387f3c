#include "platform/cpu_features.h"

namespace qz::platform {

#if defined(__x86_64__) || defined(__i386__)

// __builtin_cpu_supports reads CPUID (and, for AVX2, XGETBV) once per
// process; the answers are cached by the compiler's runtime.
bool cpu_has_ssse3() noexcept { return __builtin_cpu_supports("ssse3"); }
bool cpu_has_avx2() noexcept { return __builtin_cpu_supports("avx2"); }

#else

bool cpu_has_ssse3() noexcept { return false; }
bool cpu_has_avx2() noexcept { return false; }

#endif

}  // namespace qz::platform
