#include "engine/TextBlocks.h"

#include "platform/CpuFeatures.h"

namespace Farlink::TextBlocks
{
    bool Available()
    {
        return Platform::CpuHasSsse3();
    }
}
