/*
 * Detects the processor's best instruction set and settles the level for a run: choose_isa parses
 * the requested name through parse_isa, then caps it at the given best.
 */
#include "synth/isa.h"

#include <errno.h>   // program_invocation_short_name
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

Isa best_isa()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // Both features are required, because the avx512 kernels also use the 16-bit lane operations
    // of BW.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
        return ISA_AVX512;
    if (__builtin_cpu_supports("avx2"))
        return ISA_AVX2;
    if (__builtin_cpu_supports("sse2"))
        return ISA_SSE2;
#endif
    return ISA_SCALAR;
}

// Levels compare as numbers, so the enum must stay in ascending order of capability.
bool isa_supported(Isa level) { return level >= ISA_SCALAR && level <= best_isa(); }

const char* isa_name(Isa level)
{
    switch (level) {
    case ISA_SCALAR: return "scalar";
    case ISA_SSE2: return "sse2";
    case ISA_AVX2: return "avx2";
    case ISA_AVX512: return "avx512";
    }
    return "?";
}

// Leaves level untouched when no name matches.
bool parse_isa(const char* text, Isa& level)
{
    for (const Isa l : {ISA_SCALAR, ISA_SSE2, ISA_AVX2, ISA_AVX512}) {
        if (strcasecmp(text, isa_name(l)) == 0) {
            level = l;
            return true;
        }
    }
    return false;
}

Isa choose_isa(const char* asked, Isa best, std::FILE* warnings)
{
    if (asked == nullptr || *asked == '\0')
        return best;
    Isa level;
    if (!parse_isa(asked, level)) {
        std::fprintf(warnings,
                     "%s: ORVASTEL_ISA=%s is not one of scalar, sse2, avx2, avx512 (in any case); using %s\n",
                     program_invocation_short_name, asked, isa_name(best));
        return best;
    }
    if (level > best)
        std::fprintf(warnings, "%s: ORVASTEL_ISA=%s: this processor lacks it; using %s\n",
                     program_invocation_short_name, asked, isa_name(best));
    // Lowers a level the processor lacks: avx512 asked with best avx2 gives ISA_AVX2, while sse2
    // stays sse2.
    return std::min(level, best);
}
