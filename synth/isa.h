// The instruction set the hot loops use, chosen once from what the processor has.
#pragma once
#include <cstdint>
#include <cstdio>

enum Isa : int32_t { ISA_SCALAR, ISA_SSE2, ISA_AVX2, ISA_AVX512 };

// The best level the processor (and the system) supports.
Isa best_isa();
bool isa_supported(Isa level);
const char* isa_name(Isa level);
// "scalar", "sse2", "avx2" or "avx512", in any case; false for any other text.
bool parse_isa(const char* text, Isa& level);

// The level a run uses: the one `asked` names (ORVASTEL_ISA; null or empty when unset)
// where the processor, whose best is `best`, has it, else `best`. Text that names no
// level, or a level the processor lacks, is written to `warnings` with what was used.
Isa choose_isa(const char* asked, Isa best, std::FILE* warnings);
