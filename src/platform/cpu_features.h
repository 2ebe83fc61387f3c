// Which vector instructions this processor runs, asked once of the
// processor itself (CPUID on x86). Code that has a wider kernel picks it at
// run time from these answers; elsewhere every answer is false.
#pragma once

namespace qz::platform {

// SSSE3: 16-byte table lookups (PSHUFB).
bool cpu_has_ssse3() noexcept;
// AVX2: 32-byte integer vectors, with the operating system saving their
// registers.
bool cpu_has_avx2() noexcept;

}  // namespace qz::platform
