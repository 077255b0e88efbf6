#pragma once

#include "protocol/ServerMessages.h"
#include "protocol/MessageFactory.h"

namespace Brannock
{
    // Rebuilds the messages the client library receives: ServerMessageFactory::Extract.
    using ServerMessageFactory = details::MessageFactory<ServerMessage, ServerMessageTypes>;

    namespace details
    {
        using ServerMessageFactoryInit = MessageFactoryInit<ServerMessageFactory>;
    }

    // Defined and filled in ServerMessageFactory.cpp.
    template <>
    std::array<ServerMessageFactory::Builder, ServerMessageFactory::kSlotCount> ServerMessageFactory::s_builders;
}
