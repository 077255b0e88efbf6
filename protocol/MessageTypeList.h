#pragma once

#include <cstddef>
#include <cstdint>

namespace Brannock::details
{
    // Empty tag standing for one message type, so that a generic visitor can
    // be handed types as values.
    template <class T>
    struct MetaMessage
    {
        using Type = T;
    };

    // The message types of one direction, in visiting order (not necessarily
    // opcode order: users take the slot from each type's Opcode).
    template <class... Types>
    struct MessageTypeList
    {
        static constexpr size_t kCount = sizeof...(Types);

        // Calls visitor(MetaMessage<T>{}) once per type, in list order.
        template <class Visitor>
        static void Visit(Visitor&& visitor)
        {
            (visitor(MetaMessage<Types>{}), ...);
        }

        // True when the opcodes are exactly 0 .. kCount-1, each once: then
        // every slot of a kCount-slot table gets exactly one builder.
        static constexpr bool CoversEveryOpcode()
        {
            bool seen[kCount] = {};
            for (const uint8_t opcode : {Types::Opcode...})
            {
                if (opcode >= kCount || seen[opcode])
                    return false;
                seen[opcode] = true;
            }
            return true;
        }
    };
}
