#pragma once

#include "framework/Buffer.h"
#include "framework/Containers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace Brannock
{
    // The handlers of the messages one program receives, one function object
    // per opcode of `Factory` (ClientMessageFactory in the server,
    // ServerMessageFactory in the client library), and the one receive path
    // that both programs and the fuzz targets run. A handler gets the owning
    // pointer by reference and the receiver's context; it may take the
    // message over, and what it leaves in the pointer is released when it
    // returns. Filled once by the owner's BindMessageHandlers; single-threaded.
    template <class Factory, class... Context>
    class MessageHandlerTable
    {
    public:
        using Message = typename Factory::Message;
        using Handler = std::function<void(UniquePtr<Message>&, Context...)>;
        static constexpr size_t kSlotCount = Factory::kSlotCount;

        Handler& operator[](size_t opcode) { return m_handlers[opcode]; }

        // Builds the message of `payload` (the bytes after the packet's kind
        // byte) through Factory::Extract, read in place, and calls the handler
        // of its opcode. False, and no handler called, when nothing could be
        // built. What the handler throws goes to the caller, the message
        // released on the way; an unbound slot throws std::bad_function_call.
        bool Dispatch(const uint8_t* payload, uint32_t size, Context... context) const
        {
            ViewBuffer view(payload, size);
            Buffer::Reader reader(view);
            UniquePtr<Message> message = Factory::Extract(reader);
            if (!message)
                return false;
            m_handlers[message->GetOpcode()](message, context...);
            return true;
        }

    private:
        std::array<Handler, kSlotCount> m_handlers;
    };
}
