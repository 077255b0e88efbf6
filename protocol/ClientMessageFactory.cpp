/*
 * Fills the client message builders' opcode table once during static initialisation; Extract only
 * reads it afterwards.
 */
#include "protocol/ClientMessageFactory.h"

namespace Brannock
{
    std::array<ClientMessageFactory::Builder, ClientMessageFactory::kSlotCount> ClientMessageFactory::s_builders{};

    UniquePtr<ClientMessage> ClientMessageFactory::Extract(Buffer::Reader& reader)
    {
        return details::ExtractMessage(s_builders, reader);
    }

    details::ClientMessageFactoryInit::ClientMessageFactoryInit()
    {
        details::FillMessageFactory<ClientMessage, ClientMessageTypes>(ClientMessageFactory::s_builders);
    }

    namespace
    {
        // Defined after s_builders, so within this file the table is initialised before this
        // object's constructor fills it.
        const details::ClientMessageFactoryInit g_clientMessageFactoryInit;
    }
}
