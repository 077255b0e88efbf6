#pragma once

#include "framework/Containers.h"
#include "protocol/FieldStreams.h"
#include "protocol/GearItem.h"
#include "protocol/Message.h"
#include "protocol/MessageTypeList.h"
#include "protocol/Movement.h"

#include <cstdint>

namespace Brannock
{
    // Base of the messages the client library sends and the server reads.
    // Opcodes 0-2; ClientMessageFactory builds them from received bytes.
    struct ClientMessage : details::Message
    {
    protected:
        using Message::Message;
    };

    // Sent once per connection to join. Narrow fields keep the low bits of
    // what arrives; nothing is checked here (the server checks the version).
    struct AuthenticationRequest final : details::WithFieldList<AuthenticationRequest, ClientMessage>
    {
        static constexpr uint8_t Opcode = 0;

        AuthenticationRequest() : WithFieldList(Opcode) {}

        String textA;
        // The client's build version.
        String version;
        String textB;
        Movement movement;
        uint8_t house = 0;
        uint8_t gender = 0;
        // At most Serialization::kMaxGearItems entries travel.
        Vector<GearItem> gear;
        // Sent in full; the reader keeps only the low 8 bits.
        uint32_t clientState = 0;

        template <class Stream>
        void Fields(Stream& s)
        {
            s.Text(textA);
            s.Text(version);
            s.Text(textB);
            s.Nested(movement);
            s.VarInt(house);
            s.VarInt(gender);
            Serialization::GearList(s, gear);
            s.template VarIntReadAs<uint8_t>(clientState);
        }
    };

    // Read by the server and dropped; the client library never sends it.
    struct SendChatMessageRequest final : details::WithFieldList<SendChatMessageRequest, ClientMessage>
    {
        static constexpr uint8_t Opcode = 1;

        SendChatMessageRequest() : WithFieldList(Opcode) {}

        String message;

        template <class Stream>
        void Fields(Stream& s)
        {
            s.Text(message);
        }
    };

    // The client's pose report, at most every 100 ms once authenticated.
    struct CharacterMoveRequest final : details::WithFieldList<CharacterMoveRequest, ClientMessage>
    {
        static constexpr uint8_t Opcode = 2;

        CharacterMoveRequest() : WithFieldList(Opcode) {}

        Movement movement;
        // Milliseconds of the server's clock as the client estimates it.
        uint64_t tick = 0;

        template <class Stream>
        void Fields(Stream& s)
        {
            s.Nested(movement);
            s.VarInt(tick);
        }
    };

    // The order in which the factory table and the server's handler binding
    // visit the client messages; each lands in the slot of its own Opcode.
    using ClientMessageTypes = details::MessageTypeList<AuthenticationRequest, SendChatMessageRequest, CharacterMoveRequest>;
}
