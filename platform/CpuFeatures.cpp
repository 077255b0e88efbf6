/*
 * Asks the processor once whether it has SSSE3 and caches the answer; other builds answer false.
 */
#include "platform/CpuFeatures.h"

namespace Platform
{
    bool CpuHasSsse3()
    {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        static const bool has = __builtin_cpu_supports("ssse3");
        return has;
#else
        return false;
#endif
    }
}
