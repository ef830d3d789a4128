// The instruction set the hot loops use, chosen once from what the processor has.
#pragma once
#include <cstdint>

enum Isa : int32_t { ISA_SCALAR, ISA_SSE2, ISA_AVX2, ISA_AVX512 };

// The best level the processor (and the system) supports.
Isa best_isa();
bool isa_supported(Isa level);
const char* isa_name(Isa level);
// "scalar", "sse2", "avx2" or "avx512"; false for any other text.
bool parse_isa(const char* text, Isa& level);
