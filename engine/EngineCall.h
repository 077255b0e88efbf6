#pragma once

#include "engine/EngineAbi.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

// The engine's reflective call: a function object found by name hash, a
// parameter record laid out as the engine lays out that function's
// parameters, and the target's call operation, which reads the inputs from
// the record and writes outputs back into it. Host game thread only, except
// EngineLookup, whose one-time fill is safe against racing threads.
namespace Farlink
{
    inline constexpr std::size_t kCallOperationSlot = 68;
    inline constexpr std::size_t kWorldAccessorSlot = 44;
    inline constexpr std::size_t kClassDefaultObjectOffset = 0x118;

    using EngineCallOperation = void(FARLINK_ENGINE_CALL*)(void* target, void* function, void* record);
    using EngineWorldAccessor = void*(FARLINK_ENGINE_CALL*)(void* self);

    // A cache slot for one engine object (class or function) found by the hash
    // of its full name. The host is asked once per process, on the first Get;
    // the answer is kept, null included, and never asked for again.
    class EngineLookup
    {
    public:
        // Computes the hash at run time, once, right before the one lookup
        // (for names the library builds only at run time).
        using HashSource = std::uint64_t (*)();

        constexpr explicit EngineLookup(std::uint64_t hash) : m_hash(hash) {}
        constexpr explicit EngineLookup(HashSource hashSource) : m_hash(0), m_hashSource(hashSource) {}
        EngineLookup(const EngineLookup&) = delete;
        EngineLookup& operator=(const EngineLookup&) = delete;

        void* Get();
        // The hash looked up; for a run-time hash, 0 until the first Get.
        std::uint64_t Hash() const { return m_hash; }

    private:
        std::uint64_t m_hash;
        HashSource m_hashSource = nullptr;
        std::once_flag m_once;
        void* m_object = nullptr;
    };

    // The default object of a class (the target of its library functions);
    // null for a null class.
    void* ClassDefaultObject(void* classObject);

    // The world of a player controller (its virtual slot 44); null for a null
    // controller.
    void* PlayerControllerWorld(void* controller);

    // Calls function on target through target's slot-68 operation with the
    // record. Makes no call and returns false when either is null.
    bool CallEngineFunction(void* target, void* function, void* record);

    // How one function's record is laid out: its size and the byte ranges
    // [from, to) cleared before the inputs are stored. A layout that clears
    // nothing leaves the record as the stack had it.
    struct EngineRecordLayout
    {
        std::uint16_t bytes;
        std::uint16_t zero[2][2] = {};
    };

    // One named field of a record: its type and byte offset. A bool field is
    // one byte; read back, any byte but 0 is true, as the engine may leave
    // other values than 1 there.
    template <class T>
    struct RecordField
    {
        using Type = T;
        std::size_t offset;

        constexpr std::size_t End() const { return offset + sizeof(T); }
    };

    // True when every field lies inside the record and no two overlap; each
    // record's field list is checked with it where it is named.
    template <class... Fields>
    constexpr bool FieldsFit(const EngineRecordLayout& layout, const Fields&... fields)
    {
        const std::size_t from[] = {fields.offset...};
        const std::size_t to[] = {fields.End()...};
        for (std::size_t i = 0; i < sizeof...(Fields); ++i)
        {
            if (to[i] > layout.bytes)
                return false;
            for (std::size_t j = 0; j < i; ++j)
                if (from[i] < to[j] && from[j] < to[i])
                    return false;
        }
        return true;
    }

    // One engine call in progress: takes the function object from its slot,
    // lays the record out on the stack, makes the call and hands back what the
    // engine left in the record. When the call cannot be made (function, class,
    // default object or target missing) the record keeps the inputs and the
    // cleared bytes; a layout that clears nothing is then cleared whole, so
    // results read as zero and in/out fields come back unchanged.
    class EngineCall
    {
    public:
        static constexpr std::size_t kMaxRecordBytes = 160;

        // libraryClass: the class whose default object is the target, or null
        // for a member function (target given to Invoke).
        EngineCall(EngineLookup& function, const EngineRecordLayout& layout, EngineLookup* libraryClass = nullptr);

        template <class T>
        void Put(std::size_t offset, const T& value)
        {
            static_assert(std::is_trivially_copyable_v<T>);
            assert(offset + sizeof(T) <= m_layout.bytes);
            std::memcpy(m_record + offset, &value, sizeof(T));
        }

        // A bool is read as its byte compared with 0: the engine hands the
        // byte back unchanged, and a bool holding another value than 0 or 1
        // is undefined.
        template <class T>
        T Get(std::size_t offset) const
        {
            static_assert(std::is_trivially_copyable_v<T>);
            assert(offset + sizeof(T) <= m_layout.bytes);
            if constexpr (std::is_same_v<T, bool>)
            {
                return m_record[offset] != 0;
            }
            else
            {
                T value;
                std::memcpy(&value, m_record + offset, sizeof(T));
                return value;
            }
        }

        template <class T>
        void Take(std::size_t offset, T& out) const
        {
            out = Get<T>(offset);
        }

        template <class T>
        void Put(const RecordField<T>& field, const std::type_identity_t<T>& value)
        {
            Put(field.offset, value);
        }

        template <class T>
        T Get(const RecordField<T>& field) const
        {
            return Get<T>(field.offset);
        }

        template <class T>
        void Take(const RecordField<T>& field, T& out) const
        {
            out = Get(field);
        }

        // Calls a member function on target; false when no call was made.
        bool Invoke(void* target);
        // Calls a library function on its class's default object.
        bool InvokeOnClass();

    private:
        bool Dispatch(void* target);

        void* m_function;
        const EngineRecordLayout& m_layout;
        EngineLookup* m_libraryClass;
        alignas(16) std::uint8_t m_record[kMaxRecordBytes];
    };
}
