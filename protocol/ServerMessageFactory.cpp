#include "protocol/ServerMessageFactory.h"

namespace Brannock
{
    template <>
    std::array<ServerMessageFactory::Builder, ServerMessageFactory::kSlotCount> ServerMessageFactory::s_builders{};

    namespace
    {
        const details::ServerMessageFactoryInit g_serverMessageFactoryInit;
    }
}
