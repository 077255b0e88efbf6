#pragma once

#include "protocol/ClientMessages.h"
#include "protocol/MessageFactory.h"

namespace Brannock
{
    // Rebuilds the messages the server receives: ClientMessageFactory::Extract.
    using ClientMessageFactory = details::MessageFactory<ClientMessage, ClientMessageTypes>;

    namespace details
    {
        using ClientMessageFactoryInit = MessageFactoryInit<ClientMessageFactory>;
    }

    // Defined and filled in ClientMessageFactory.cpp.
    template <>
    std::array<ClientMessageFactory::Builder, ClientMessageFactory::kSlotCount> ClientMessageFactory::s_builders;
}
