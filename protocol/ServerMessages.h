#pragma once

#include "framework/Containers.h"
#include "protocol/AuthenticationResponseInfo.h"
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
    struct AuthenticationResponse final : ServerMessage
    {
        static constexpr uint8_t Opcode = 0;

        AuthenticationResponse() : ServerMessage(Opcode) {}

        uint8_t head = 0;
        String text;
        AuthenticationResponseInfo info;
        uint32_t tail = 0;

        void SerializeFields(Buffer::Writer& writer) const override;
        void DeserializeFields(Buffer::Reader& reader) override;
    };

    // Never sent by the server; the client builds and drops it.
    struct CharacterSpawnRequest final : ServerMessage
    {
        static constexpr uint8_t Opcode = 1;

        CharacterSpawnRequest() : ServerMessage(Opcode) {}

        uint32_t numberA = 0;
        // Travels as a packed position: whole units only.
        float position[3] = {};
        // Radians; travels as a packed angle pair.
        float angles[2] = {};
        uint32_t numberB = 0;
        bool flagA = false;
        bool flagB = false;

        void SerializeFields(Buffer::Writer& writer) const override;
        void DeserializeFields(Buffer::Reader& reader) override;
    };

    // Never sent by the server; the client builds and drops it.
    struct NotifyChatMessageBroadcast final : ServerMessage
    {
        static constexpr uint8_t Opcode = 2;

        NotifyChatMessageBroadcast() : ServerMessage(Opcode) {}

        String textA;
        String textB;

        void SerializeFields(Buffer::Writer& writer) const override;
        void DeserializeFields(Buffer::Reader& reader) override;
    };

    // Never sent by the server; the client builds and drops it.
    struct StringCacheUpdate final : ServerMessage
    {
        static constexpr uint8_t Opcode = 3;
        // The count travels in 16 bits; a longer list sends its first
        // kMaxStrings entries.
        static constexpr uint64_t kMaxStrings = 65535;

        StringCacheUpdate() : ServerMessage(Opcode) {}

        uint16_t number = 0;
        Vector<String> strings;

        void SerializeFields(Buffer::Writer& writer) const override;
        void DeserializeFields(Buffer::Reader& reader) override;
    };

    // A player's connection ended.
    struct NotifyPlayerLeft final : ServerMessage
    {
        static constexpr uint8_t Opcode = 4;

        NotifyPlayerLeft() : ServerMessage(Opcode) {}

        uint32_t id = 0;
        String text;

        void SerializeFields(Buffer::Writer& writer) const override;
        void DeserializeFields(Buffer::Reader& reader) override;
    };

    // A player to spawn: its last pose (movement before tick, unlike
    // NotifyCharacterMove), house, gender and gear.
    struct NotifyPlayerJoined final : ServerMessage
    {
        static constexpr uint8_t Opcode = 5;

        NotifyPlayerJoined() : ServerMessage(Opcode) {}

        uint32_t id = 0;
        String text;
        Movement movement;
        // Time of the pose, milliseconds of the server's clock.
        uint64_t tick = 0;
        uint8_t house = 0;
        uint8_t gender = 0;
        // At most Serialization::kMaxGearItems entries travel.
        Vector<GearItem> gear;

        void SerializeFields(Buffer::Writer& writer) const override;
        void DeserializeFields(Buffer::Reader& reader) override;
    };

    // Another player's move, relayed with the mover's tick unchanged (tick
    // before movement on the wire).
    struct NotifyCharacterMove final : ServerMessage
    {
        static constexpr uint8_t Opcode = 6;

        NotifyCharacterMove() : ServerMessage(Opcode) {}

        uint32_t id = 0;
        uint64_t tick = 0;
        Movement movement;

        void SerializeFields(Buffer::Writer& writer) const override;
        void DeserializeFields(Buffer::Reader& reader) override;
    };

    // The world's time, date, weather and season, as raw bit fields (not
    // VarInts); the sender narrows each value to its field's width.
    struct NotifyWorldUpdate final : ServerMessage
    {
        static constexpr uint8_t Opcode = 7;

        NotifyWorldUpdate() : ServerMessage(Opcode) {}

        uint8_t hour = 0;
        uint8_t minute = 0;
        uint8_t second = 0;
        uint8_t day = 0;
        uint8_t month = 0;
        uint16_t year = 0;
        String weather;
        uint8_t season = 0;

        void SerializeFields(Buffer::Writer& writer) const override;
        void DeserializeFields(Buffer::Reader& reader) override;
    };

    // The order in which the factory table and the client's handler binding
    // visit the server messages; each lands in the slot of its own Opcode.
    using ServerMessageTypes = details::MessageTypeList<AuthenticationResponse, CharacterSpawnRequest, StringCacheUpdate,
        NotifyChatMessageBroadcast, NotifyPlayerLeft, NotifyPlayerJoined, NotifyCharacterMove, NotifyWorldUpdate>;
}
