#include "protocol/ClientMessageFactory.h"

namespace Brannock
{
    template <>
    std::array<ClientMessageFactory::Builder, ClientMessageFactory::kSlotCount> ClientMessageFactory::s_builders{};

    namespace
    {
        const details::ClientMessageFactoryInit g_clientMessageFactoryInit;
    }
}
