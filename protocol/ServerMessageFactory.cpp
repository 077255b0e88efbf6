/*
 * Defines the server-message builder table, which starts empty, and fills it from a
 * namespace-scope object's constructor. Once static initialisation is done, Extract finds every
 * slot set.
 */
#include "protocol/ServerMessageFactory.h"

namespace Brannock
{
    std::array<ServerMessageFactory::Builder, ServerMessageFactory::kSlotCount> ServerMessageFactory::s_builders{};

    UniquePtr<ServerMessage> ServerMessageFactory::Extract(Buffer::Reader& reader)
    {
        return details::ExtractMessage(s_builders, reader);
    }

    details::ServerMessageFactoryInit::ServerMessageFactoryInit()
    {
        details::FillMessageFactory<ServerMessage, ServerMessageTypes>(ServerMessageFactory::s_builders);
    }

    namespace
    {
        const details::ServerMessageFactoryInit g_serverMessageFactoryInit;
    }
}
