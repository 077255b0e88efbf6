#include "protocol/ClientMessageFactory.h"

namespace Brannock
{
    // Empty slots are constant-initialised, before any initialiser runs.
    template <>
    std::array<ClientMessageFactory::Builder, ClientMessageFactory::kSlotCount> ClientMessageFactory::s_builders{};

    namespace
    {
        const details::ClientMessageFactoryInit g_clientMessageFactoryInit;
    }
}
