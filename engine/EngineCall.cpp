/*
 * Caches engine objects found by name hash, reads engine objects through their virtual tables and
 * fixed offsets, and runs reflective calls. A stack record is cleared per layout, filled by Put,
 * sent through the target's call operation and read back by Get.
 */
#include "engine/EngineCall.h"

#include "engine/HostCallbacks.h"

namespace Farlink
{
    namespace
    {
        template <class Fn>
        Fn VirtualSlot(void* object, std::size_t slot)
        {
            // The object's first pointer-sized word is taken as its table of function pointers.
            void* const* table = *static_cast<void* const* const*>(object);
            return reinterpret_cast<Fn>(table[slot]);
        }
    }

    void* EngineLookup::Get()
    {
        // The hash source runs inside the once-only block, so the name is built once, just before
        // the one lookup.
        std::call_once(m_once, [this] {
            if (m_hashSource != nullptr)
                m_hash = m_hashSource();
            m_object = FindObjectByHash(m_hash);
        });
        return m_object;
    }

    void* ClassDefaultObject(void* classObject)
    {
        if (classObject == nullptr)
            return nullptr;
        void* object;
        // memcpy reads the pointer without assuming the offset is aligned for it.
        std::memcpy(&object, static_cast<const std::uint8_t*>(classObject) + kClassDefaultObjectOffset, sizeof(object));
        return object;
    }

    void* PlayerControllerWorld(void* controller)
    {
        if (controller == nullptr)
            return nullptr;
        return VirtualSlot<EngineWorldAccessor>(controller, kWorldAccessorSlot)(controller);
    }

    bool CallEngineFunction(void* target, void* function, void* record)
    {
        if (target == nullptr || function == nullptr)
            return false;
        VirtualSlot<EngineCallOperation>(target, kCallOperationSlot)(target, function, record);
        return true;
    }

    EngineCall::EngineCall(EngineLookup& function, const EngineRecordLayout& layout, EngineLookup* libraryClass)
        : m_function(function.Get()), m_layout(layout), m_libraryClass(libraryClass)
    {
        assert(layout.bytes <= kMaxRecordBytes);
        // A span whose end is not past its start clears nothing, so the default {} layout leaves
        // the record uncleared.
        for (const auto& span : layout.zero)
            if (span[1] > span[0])
                std::memset(m_record + span[0], 0, span[1] - span[0]);
    }

    bool EngineCall::Invoke(void* target)
    {
        assert(m_libraryClass == nullptr);
        return Dispatch(target);
    }

    bool EngineCall::InvokeOnClass()
    {
        assert(m_libraryClass != nullptr);
        return Dispatch(ClassDefaultObject(m_libraryClass->Get()));
    }

    bool EngineCall::Dispatch(void* target)
    {
        if (CallEngineFunction(target, m_function, m_record))
            return true;
        // Both span ends at 0 means no ranges were set. Example: layout {4} is cleared whole,
        // while layout {2, {{0, 2}}} keeps its already cleared bytes.
        if (m_layout.zero[0][1] == 0 && m_layout.zero[1][1] == 0)
            std::memset(m_record, 0, m_layout.bytes);
        return false;
    }
}
