#pragma once

#include "framework/Containers.h"
#include "protocol/AuthenticationResponseInfo.h"
#include "protocol/FieldStreams.h"
#include "protocol/GearItem.h"
#include "protocol/Message.h"
#include "protocol/MessageTypeList.h"
#include "protocol/Movement.h"

#include <cstdint>

namespace Brannock
{
    // Base of the messages the server sends and the client library reads.
    // Opcodes 0-7; ServerMessageFactory builds them from received bytes.
    struct ServerMessage : details::Message
    {
    protected:
        using Message::Message;
    };

    // Accepts an AuthenticationRequest. The server sends every field zero; the
    // client reads none of them.
    struct AuthenticationResponse final : details::WithFieldList<AuthenticationResponse, ServerMessage>
    {
        static constexpr uint8_t Opcode = 0;

        AuthenticationResponse() : WithFieldList(Opcode) {}

        uint8_t head = 0;
        String text;
        AuthenticationResponseInfo info;
        uint32_t tail = 0;

        template <class Stream>
        void Fields(Stream& s)
        {
            s.VarInt(head);
            s.Text(text);
            s.Nested(info);
            s.VarInt(tail);
        }
    };

    // Never sent by the server; the client builds and drops it.
    struct CharacterSpawnRequest final : details::WithFieldList<CharacterSpawnRequest, ServerMessage>
    {
        static constexpr uint8_t Opcode = 1;

        CharacterSpawnRequest() : WithFieldList(Opcode) {}

        uint32_t numberA = 0;
        // Travels as a packed position: whole units only.
        float position[3] = {};
        // Radians; travels as a packed angle pair.
        float angles[2] = {};
        uint32_t numberB = 0;
        bool flagA = false;
        bool flagB = false;

        template <class Stream>
        void Fields(Stream& s)
        {
            s.VarInt(numberA);
            s.PackedPosition(position[0], position[1], position[2]);
            s.PackedAngles(angles[0], angles[1]);
            s.VarInt(numberB);
            s.Bool(flagA);
            s.Bool(flagB);
        }
    };

    // Never sent by the server; the client builds and drops it.
    struct NotifyChatMessageBroadcast final : details::WithFieldList<NotifyChatMessageBroadcast, ServerMessage>
    {
        static constexpr uint8_t Opcode = 2;

        NotifyChatMessageBroadcast() : WithFieldList(Opcode) {}

        String textA;
        String textB;

        template <class Stream>
        void Fields(Stream& s)
        {
            s.Text(textA);
            s.Text(textB);
        }
    };

    // Never sent by the server; the client builds and drops it.
    struct StringCacheUpdate final : details::WithFieldList<StringCacheUpdate, ServerMessage>
    {
        static constexpr uint8_t Opcode = 3;
        // The count travels in 16 bits; a longer list sends its first
        // kMaxStrings entries.
        static constexpr uint64_t kMaxStrings = 65535;

        StringCacheUpdate() : WithFieldList(Opcode) {}

        uint16_t number = 0;
        Vector<String> strings;

        template <class Stream>
        void Fields(Stream& s)
        {
            s.VarInt(number);
            s.template List<kMaxStrings>(strings, [](Stream& each, String& entry) { each.Text(entry); });
        }
    };

    // A player's connection ended.
    struct NotifyPlayerLeft final : details::WithFieldList<NotifyPlayerLeft, ServerMessage>
    {
        static constexpr uint8_t Opcode = 4;

        NotifyPlayerLeft() : WithFieldList(Opcode) {}

        uint32_t id = 0;
        String text;

        template <class Stream>
        void Fields(Stream& s)
        {
            s.VarInt(id);
            s.Text(text);
        }
    };

    // A player to spawn: its last pose (movement before tick, unlike
    // NotifyCharacterMove), house, gender and gear.
    struct NotifyPlayerJoined final : details::WithFieldList<NotifyPlayerJoined, ServerMessage>
    {
        static constexpr uint8_t Opcode = 5;

        NotifyPlayerJoined() : WithFieldList(Opcode) {}

        uint32_t id = 0;
        String text;
        Movement movement;
        // Time of the pose, milliseconds of the server's clock.
        uint64_t tick = 0;
        uint8_t house = 0;
        uint8_t gender = 0;
        // At most Serialization::kMaxGearItems entries travel.
        Vector<GearItem> gear;

        template <class Stream>
        void Fields(Stream& s)
        {
            s.VarInt(id);
            s.Text(text);
            s.Nested(movement);
            s.VarInt(tick);
            s.VarInt(house);
            s.VarInt(gender);
            Serialization::GearList(s, gear);
        }
    };

    // Another player's move, relayed with the mover's tick unchanged (tick
    // before movement on the wire).
    struct NotifyCharacterMove final : details::WithFieldList<NotifyCharacterMove, ServerMessage>
    {
        static constexpr uint8_t Opcode = 6;

        NotifyCharacterMove() : WithFieldList(Opcode) {}

        uint32_t id = 0;
        uint64_t tick = 0;
        Movement movement;

        template <class Stream>
        void Fields(Stream& s)
        {
            s.VarInt(id);
            s.VarInt(tick);
            s.Nested(movement);
        }
    };

    // The world's time, date, weather and season, as raw bit fields (not
    // VarInts); the sender narrows each value to its field's width.
    struct NotifyWorldUpdate final : details::WithFieldList<NotifyWorldUpdate, ServerMessage>
    {
        static constexpr uint8_t Opcode = 7;

        NotifyWorldUpdate() : WithFieldList(Opcode) {}

        uint8_t hour = 0;
        uint8_t minute = 0;
        uint8_t second = 0;
        uint8_t day = 0;
        uint8_t month = 0;
        uint16_t year = 0;
        String weather;
        uint8_t season = 0;

        template <class Stream>
        void Fields(Stream& s)
        {
            s.template Bits<8>(hour);
            s.template Bits<8>(minute);
            s.template Bits<8>(second);
            s.template Bits<8>(day);
            s.template Bits<8>(month);
            s.template Bits<16>(year);
            s.Text(weather);
            s.template Bits<8>(season);
        }
    };

    // The order in which the factory table and the client's handler binding
    // visit the server messages; each lands in the slot of its own Opcode.
    using ServerMessageTypes = details::MessageTypeList<AuthenticationResponse, CharacterSpawnRequest, StringCacheUpdate,
        NotifyChatMessageBroadcast, NotifyPlayerLeft, NotifyPlayerJoined, NotifyCharacterMove, NotifyWorldUpdate>;
}
