#include "protocol/ServerMessageFactory.h"

namespace Brannock
{
    // Empty slots are constant-initialised, before any initialiser runs.
    template <>
    std::array<ServerMessageFactory::Builder, ServerMessageFactory::kSlotCount> ServerMessageFactory::s_builders{};

    namespace
    {
        const details::ServerMessageFactoryInit g_serverMessageFactoryInit;
    }
}
