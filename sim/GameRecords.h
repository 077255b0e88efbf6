/*
 * Lists, for each game function that the client calls reflectively, its name hash, the size of its
 * parameter record and the byte offset of each field that the simulation reads or writes. Each
 * struct holds constants only and is never instantiated. The offsets leave gaps where a field's
 * width or alignment needs them, and each size covers the end of the last field.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The parameter records of the game's functions that the client calls
// reflectively, as the game lays them out: each function's name hash, record
// size and the byte offset of every field it reads or writes. Written for the
// simulated game on its own, so that it judges the records the client builds.
namespace Farlink::Sim::Records
{
    // Member functions of an actor or character.
    struct ReadActorPosition
    {
        static constexpr std::uint64_t kHash = 0x105e6a7549b84d2f;
        static constexpr std::uint16_t kBytes = 12;
        // The position fills the whole 12-byte record, the size of a GameVector.
        static constexpr std::size_t kPosition = 0;
    };
    struct ReadActorRotation
    {
        static constexpr std::uint64_t kHash = 0x75bce25e286665fe;
        static constexpr std::uint16_t kBytes = 12;
        static constexpr std::size_t kRotation = 0;
    };
    struct PlaceActor
    {
        static constexpr std::uint64_t kHash = 0xe7a6c3df823d1e93;
        static constexpr std::uint16_t kBytes = 156;
        // The position takes bytes 0 to 11. The hit record starts at 16 and runs kHitRecordBytes
        // (136) to 152, where the teleport byte sits. The result follows at 153, and the size
        // rounds up to 156.
        static constexpr std::size_t kPosition = 0, kSweep = 12, kHit = 16, kTeleport = 152, kResult = 153;
    };
    struct TurnActor
    {
        static constexpr std::uint64_t kHash = 0xda3b4cdad9f25bc2;
        static constexpr std::uint16_t kBytes = 16;
        // The rotation takes bytes 0 to 11, then come two single bytes at 12 and 13, and the size
        // pads to 16.
        static constexpr std::size_t kRotation = 0, kTeleport = 12, kResult = 13;
    };
    struct DriveCharacter
    {
        static constexpr std::uint64_t kHash = 0xb06a2cc3d541eb55;
        static constexpr std::uint16_t kBytes = 16;
        // The speed is 4 bytes at 0, which leaves 12 bytes from offset 4 to 16 for the direction,
        // a GameVector's size.
        static constexpr std::size_t kSpeed = 0, kDirection = 4;
    };
    struct SwitchMovementState
    {
        static constexpr std::uint64_t kHash = 0x5777b71951b1476d;
        static constexpr std::uint16_t kBytes = 16;
        static constexpr std::size_t kState = 0, kFlag = 8;
    };

    // Character library.
    struct GetCharacterTag
    {
        static constexpr std::uint64_t kHash = 0xef778eb921a3aebb;
        static constexpr std::uint16_t kBytes = 24;
        // Three 8-byte slots: the character at 0, the name at 8 (a GameName is 8 bytes) and the
        // result at 16.
        static constexpr std::size_t kCharacter = 0, kName = 8, kResult = 16;
    };
    struct GetPlayerHouse
    {
        static constexpr std::uint64_t kHash = 0xe345efcbffbe78bb;
        static constexpr std::uint16_t kBytes = 16;
        static constexpr std::size_t kCharacter = 0, kResult = 8;
    };

    // Gear library.
    struct GetGearEntries
    {
        static constexpr std::uint64_t kHash = 0x6082ff05a495b659;
        static constexpr std::uint16_t kBytes = 24;
        // The result runs from 8 to 24, which is 16 bytes, the size of a GameArray.
        static constexpr std::size_t kCharacter = 0, kResult = 8;
    };
    struct ResolveGearId
    {
        static constexpr std::uint64_t kHash = 0x5538514ebd8d62cc;
        static constexpr std::uint16_t kBytes = 40;
        // The text takes bytes 0 to 15, a GameString's size, so the slot starts at 16. The 16
        // bytes from 24 to 40 belong to the result.
        static constexpr std::size_t kText = 0, kSlot = 16, kResult = 24;
    };
    struct AddGearEntry
    {
        static constexpr std::uint64_t kHash = 0x46dec3e92d2ccde6;
        static constexpr std::uint16_t kBytes = 32;
        // The entry runs from 8 for 20 bytes (a GameGearEntry) to 28, where the flag sits. The
        // result comes at 29, and the size pads to 32.
        static constexpr std::size_t kCharacter = 0, kEntry = 8, kFlag = 28, kResult = 29;
    };
    struct RemoveGearSlot
    {
        static constexpr std::uint64_t kHash = 0xc1f586b9d81ee740;
        static constexpr std::uint16_t kBytes = 16;
        // The slot, flag and result are single bytes at 8, 9 and 10, and the size pads to 16.
        static constexpr std::size_t kCharacter = 0, kSlot = 8, kFlag = 9, kResult = 10;
    };

    // Time, season and weather. The getters' records are their result alone.
    struct GetTimeObject
    {
        static constexpr std::uint64_t kHash = 0x197ca171883dc1f6;
        // As the section comment says, the result sits at offset 0 and kBytes is its size: 8 bytes
        // here.
        static constexpr std::uint16_t kBytes = 8;
    };
    struct GetClientStateByte
    {
        static constexpr std::uint64_t kHash = 0xca626224b6f2738a;
        static constexpr std::uint16_t kBytes = 1;
    };
    struct GetMonth
    {
        static constexpr std::uint64_t kHash = 0x0fd891d123b6ead8;
        // A 4-byte result, as for GetDay and GetYear below.
        static constexpr std::uint16_t kBytes = 4;
    };
    struct GetDay
    {
        static constexpr std::uint64_t kHash = 0x119842df623c2d3c;
        static constexpr std::uint16_t kBytes = 4;
    };
    struct GetYear
    {
        static constexpr std::uint64_t kHash = 0x80492295fd66af53;
        static constexpr std::uint16_t kBytes = 4;
    };
    struct SetTimeAndDate
    {
        static constexpr std::uint64_t kHash = 0x41e72b27a8dadcf2;
        static constexpr std::uint16_t kBytes = 24;
        // Six 4-byte fields back to back, which gives 6 × 4 = 24 bytes.
        static constexpr std::size_t kHour = 0, kMinute = 4, kSecond = 8, kDay = 12, kMonth = 16, kYear = 20;
    };
    struct SetSeasonGlobal
    {
        static constexpr std::uint64_t kHash = 0xad4f324e96658efa;
        // A single byte, as in SetSeason below.
        static constexpr std::uint16_t kBytes = 1;
    };
    struct GetSeasonObject
    {
        static constexpr std::uint64_t kHash = 0x4a45c683e0c1660d;
        static constexpr std::uint16_t kBytes = 8;
    };
    struct SetSeason
    {
        static constexpr std::uint64_t kHash = 0xa0d3dce24f9daa7e;
        static constexpr std::uint16_t kBytes = 1;
    };
    struct GetWeatherObject
    {
        static constexpr std::uint64_t kHash = 0xa4437542efd21ef5;
        static constexpr std::uint16_t kBytes = 16;
        // Two 8-byte slots, with the world first.
        static constexpr std::size_t kWorld = 0, kObject = 8;
    };
    struct SetWeather
    {
        static constexpr std::uint64_t kHash = 0x60669ad77a4097eb;
        static constexpr std::uint16_t kBytes = 24;
        // The name takes bytes 8 to 15, so the flag sits at 16 and the record ends at 24.
        static constexpr std::size_t kWorld = 0, kName = 8, kFlag = 16;
    };

    // Widgets.
    struct NewWidget
    {
        static constexpr std::uint64_t kHash = 0x9259c8ea701407a1;
        static constexpr std::uint16_t kBytes = 32;
        // Four 8-byte slots, with the result last at 24.
        static constexpr std::size_t kWorld = 0, kClass = 8, kController = 16, kResult = 24;
    };
    struct ShowWidget
    {
        static constexpr std::uint64_t kHash = 0xfb0e8df065dbebe2;
        static constexpr std::uint16_t kBytes = 4;
        static constexpr std::size_t kZOrder = 0;
    };
    struct GetWidgetOwner
    {
        static constexpr std::uint64_t kHash = 0x921ecdfe2f58bb64;
        static constexpr std::uint16_t kBytes = 8;
    };
    struct DetachWidget
    {
        static constexpr std::uint64_t kHash = 0x29992f440e6da8c3;
        static constexpr std::uint16_t kBytes = 1;
    };
    struct InputToWidget
    {
        static constexpr std::uint64_t kHash = 0x0533ddd14d8e543f;
        static constexpr std::uint16_t kBytes = 24;
        // Two 8-byte slots, then the flag at 16, with the size padded to 24.
        static constexpr std::size_t kController = 0, kWidget = 8, kFlag = 16;
    };
    struct InputToGame
    {
        static constexpr std::uint64_t kHash = 0x67fc729d3107c21f;
        static constexpr std::uint16_t kBytes = 8;
        static constexpr std::size_t kController = 0;
    };

    // The one call at world begin.
    struct WorldBegin
    {
        static constexpr std::uint64_t kHash = 0xfe1a6d059df81f6c;
        static constexpr std::uint16_t kBytes = 80;
        // The first text runs from 8 to 24 (16 bytes), and the two blocks take 12 bytes each, from
        // 24 and from 36. The flag sits at 48, the second text runs from 56 to 72, and the result
        // fills the last 8 bytes to 80.
        static constexpr std::size_t kValue = 0, kText1 = 8, kBlock1 = 24, kBlock2 = 36, kFlag = 48, kText2 = 56,
                                     kResult = 72;
    };

    // The span of PlaceActor's hit field, from kHit (16) to kTeleport (152).
    inline constexpr std::size_t kHitRecordBytes = 136;
}
