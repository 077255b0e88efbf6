/*
 * Drives the game's four mod widgets through reflective engine calls. Each widget kind has a class
 * slot, found by hashed name with a fallback name, and its own engine functions with fixed record
 * layouts. CreateWidget builds and shows a widget for a player controller and, for interactive
 * kinds, hands it the input and writes controller bytes. Polls call a read function on the widget,
 * then rewrite its owner's bytes; setters store one 32-bit value.
 */
#include "client/Widgets.h"

#include "engine/EngineCall.h"
#include "engine/EngineString.h"
#include "engine/EngineWrappers.h"
#include "engine/GameObjectFields.h"
#include "engine/HostCallbacks.h"
#include "engine/ScrambledText.h"
#include "engine/TextConversion.h"

#include <atomic>
#include <mutex>

namespace Farlink
{
    namespace
    {
        using GameObjectFields::kControllerCreateByte;
        using GameObjectFields::kControllerInputFlags;
        using GameObjectFields::kControllerPollByte;
        // These go into the controller's bytes: the flag bit is OR-ed in, and the other two bytes
        // are overwritten whole. Create writes the create value and every poll writes the poll
        // value.
        constexpr std::uint8_t kInputFlagBit = 0x01;
        constexpr std::uint8_t kPollByteValue = 10;
        constexpr std::uint8_t kCreateByteValue = 9;
        constexpr std::int32_t kWidgetZOrder = 999;

        // Each class has a second path, which WidgetClassLookup tries only when the first finds
        // nothing.
        constexpr ScrambledText kConnectClass("/Game/Farlink/UI/WBP_Connect.WBP_Connect_C");
        constexpr ScrambledText kConnectClassAlternative("/Game/Mods/Farlink/UI/WBP_Connect.WBP_Connect_C");
        constexpr ScrambledText kDisconnectedClass("/Game/Farlink/UI/WBP_Disconnected.WBP_Disconnected_C");
        constexpr ScrambledText kDisconnectedClassAlternative(
            "/Game/Mods/Farlink/UI/WBP_Disconnected.WBP_Disconnected_C");
        constexpr ScrambledText kStatusClass("/Game/Farlink/UI/WBP_Status.WBP_Status_C");
        constexpr ScrambledText kStatusClassAlternative("/Game/Mods/Farlink/UI/WBP_Status.WBP_Status_C");
        constexpr ScrambledText kMenuClass("/Game/Farlink/UI/WBP_Menu.WBP_Menu_C");
        constexpr ScrambledText kMenuClassAlternative("/Game/Mods/Farlink/UI/WBP_Menu.WBP_Menu_C");

        constexpr ScrambledText kReadRequest("Function /Game/Farlink/UI/WBP_Connect.WBP_Connect_C:ReadRequest");
        constexpr ScrambledText kReadAddress("Function /Game/Farlink/UI/WBP_Connect.WBP_Connect_C:ReadAddress");
        constexpr ScrambledText kReadCloseRequest(
            "Function /Game/Farlink/UI/WBP_Disconnected.WBP_Disconnected_C:ReadCloseRequest");
        constexpr ScrambledText kSetReason("Function /Game/Farlink/UI/WBP_Disconnected.WBP_Disconnected_C:SetReason");
        constexpr ScrambledText kReadDisconnectRequest(
            "Function /Game/Farlink/UI/WBP_Menu.WBP_Menu_C:ReadDisconnectRequest");
        constexpr ScrambledText kSetPlayerCount("Function /Game/Farlink/UI/WBP_Status.WBP_Status_C:SetPlayerCount");

        // Reveals the name at each call and hashes it. Each instantiation is a distinct
        // no-argument function, bound to one constant, usable as an EngineLookup::HashSource.
        template <const auto& Name>
        std::uint64_t HashOf()
        {
            return HashName(Name.Reveal().c_str());
        }

        // A widget class slot: the first name is asked for once per process;
        // while the slot is empty, the alternative name at every call.
        class WidgetClassLookup
        {
        public:
            constexpr WidgetClassLookup(EngineLookup::HashSource first, EngineLookup::HashSource alternative)
                : m_first(first), m_alternative(alternative)
            {
            }

            // After the once-only first lookup, a null slot sends every call to the alternative
            // lookup, whose answer, null included, is stored. Once either lookup finds a class,
            // later calls just load it.
            void* Get()
            {
                std::call_once(m_once, [this] { m_class.store(FindObjectByHash(m_first()), std::memory_order_release); });
                if (void* found = m_class.load(std::memory_order_acquire))
                    return found;
                void* alternative = FindObjectByHash(m_alternative());
                m_class.store(alternative, std::memory_order_release);
                return alternative;
            }

        private:
            EngineLookup::HashSource m_first;
            EngineLookup::HashSource m_alternative;
            std::once_flag m_once;
            std::atomic<void*> m_class{nullptr};
        };

        WidgetClassLookup g_connectClass{&HashOf<kConnectClass>, &HashOf<kConnectClassAlternative>};
        WidgetClassLookup g_disconnectedClass{&HashOf<kDisconnectedClass>, &HashOf<kDisconnectedClassAlternative>};
        WidgetClassLookup g_statusClass{&HashOf<kStatusClass>, &HashOf<kStatusClassAlternative>};
        WidgetClassLookup g_menuClass{&HashOf<kMenuClass>, &HashOf<kMenuClassAlternative>};

        // The widgets' own functions, each with its record.
        struct WidgetFunction
        {
            EngineLookup function;
            EngineRecordLayout layout;

            // Each call gets a fresh record. The EngineCall keeps a reference to layout, which
            // lives as long as this global.
            EngineCall Begin() { return EngineCall(function, layout); }
        };

        // Layout {2, {{0, 2}}}: both result bytes are cleared first, so a call that cannot be made
        // reads both as 0, meaning no request.
        WidgetFunction g_readRequest{EngineLookup{&HashOf<kReadRequest>}, {2, {{0, 2}}}};
        // The 16-byte record is read back as an EngineString. Clearing it first means a failed
        // call reads count 0 and null data, and ReadAddress returns an empty string.
        WidgetFunction g_readAddress{EngineLookup{&HashOf<kReadAddress>}, {16, {{0, 16}}}};
        WidgetFunction g_readCloseRequest{EngineLookup{&HashOf<kReadCloseRequest>}, {1, {{0, 1}}}};
        // Layout {4} clears nothing: the Put of a 32-bit value fills the whole record before the
        // call.
        WidgetFunction g_setReason{EngineLookup{&HashOf<kSetReason>}, {4}};
        WidgetFunction g_readDisconnectRequest{EngineLookup{&HashOf<kReadDisconnectRequest>}, {1, {{0, 1}}}};
        WidgetFunction g_setPlayerCount{EngineLookup{&HashOf<kSetPlayerCount>}, {4}};

        std::uint8_t* Bytes(void* object)
        {
            return static_cast<std::uint8_t*>(object);
        }

        // Checks the controller before touching the class slot, so a null controller never
        // triggers the one-time class lookup.
        WidgetHolder CreateWidget(WidgetClassLookup& widgetClass, void* controller, bool interactive)
        {
            if (controller == nullptr)
                return {};
            void* classObject = widgetClass.Get();
            void* world = PlayerControllerWorld(controller);
            // A widget made from no class or in no world is nothing the engine could show.
            if (classObject == nullptr || world == nullptr)
                return {};
            void* widget = NewWidget(world, classObject, controller);
            if (widget == nullptr)
                return {};
            ShowWidget(widget, kWidgetZOrder);
            if (interactive)
            {
                // Input and bytes are set only once the widget exists and is shown, so a failed
                // creation leaves the controller untouched.
                InputToWidget(controller, widget, false);
                Bytes(controller)[kControllerInputFlags] |= kInputFlagBit;
                Bytes(controller)[kControllerCreateByte] = kCreateByteValue;
            }
            // The handle only wraps the engine pointer. Freeing it does not take the widget off
            // the screen; DestroyInteractiveWidget or RemoveWidget does that.
            return Brannock::MakeUnique<WidgetHandle>(widget);
        }

        // Every poll of an interactive widget keeps its owner's input bytes set.
        void RefreshOwnerBytes(void* widget)
        {
            // The owner is asked of the widget at each poll rather than kept from Create; with no
            // owner, nothing is written.
            if (void* owner = GetWidgetOwner(widget))
            {
                Bytes(owner)[kControllerInputFlags] |= kInputFlagBit;
                Bytes(owner)[kControllerPollByte] = kPollByteValue;
            }
        }

        bool PollRequestByte(WidgetFunction& function, void* widget)
        {
            EngineCall call = function.Begin();
            call.Invoke(widget);
            // Read before the owner bytes are rewritten. If the call was not made, the cleared
            // byte gives false.
            const bool requested = call.Get<std::uint8_t>(0) != 0;
            RefreshOwnerBytes(widget);
            return requested;
        }

        // The value goes at offset 0 of a record with no cleared ranges; a call that is not made
        // changes nothing on the widget.
        void SetValue(WidgetFunction& function, void* widget, std::int32_t value)
        {
            EngineCall call = function.Begin();
            call.Put(0, value);
            call.Invoke(widget);
        }

        // The connect widget's text as UTF-8: copied out of the engine's
        // result into an array of our own, which is converted up to its first
        // terminator (never past its count).
        std::string ReadAddress(void* widget)
        {
            EngineCall call = g_readAddress.Begin();
            call.Invoke(widget);
            EngineString result = call.Get<EngineString>(0);

            EngineArray<char16_t> units;
            // A negative count from the engine is treated as 0, which skips the copy.
            units.count = result.count > 0 ? result.count : 0;
            if (units.count > 0)
            {
                units.Reserve(units.count, 0);
                // If either buffer is missing, the copy is skipped and the count reset, so the
                // text converts as empty.
                if (units.data != nullptr && result.data != nullptr)
                    CopyBytes(units.data, result.data, static_cast<std::size_t>(units.count) * sizeof(char16_t));
                else
                    units.count = 0;
            }
            // The engine string is released only after its units are copied, since the conversion
            // below runs on the copy.
            ReleaseEngineString(&result);

            std::string address;
            {
                // A one-unit zero array gives the conversion a valid pointer when there are no
                // units.
                static constexpr char16_t kEmpty[1] = {0};
                const char16_t* text = units.count > 0 ? units.data : kEmpty;
                Utf8Conversion utf8(text, units.count);
                if (utf8.result != nullptr)
                    address = utf8.result;
            }
            units.Release();
            return address;
        }
    }

    void* ConnectWidget::FindClass()
    {
        return g_connectClass.Get();
    }

    WidgetHolder ConnectWidget::Create(void* controller)
    {
        return CreateWidget(g_connectClass, controller, true);
    }

    ConnectPollResult ConnectWidget::Poll(const WidgetHandle& handle)
    {
        ConnectPollResult result;
        {
            EngineCall call = g_readRequest.Begin();
            call.Invoke(handle.widget);
            // Byte 0 is the close request and byte 1 the connect request. Example: bytes {0, 1}
            // mean connect only, so the address is read.
            result.close = call.Get<std::uint8_t>(0) != 0;
            result.connect = call.Get<std::uint8_t>(1) != 0;
        }
        if (result.connect)
            result.address = ReadAddress(handle.widget);
        RefreshOwnerBytes(handle.widget);
        return result;
    }

    void* DisconnectedWidget::FindClass()
    {
        return g_disconnectedClass.Get();
    }

    WidgetHolder DisconnectedWidget::Create(void* controller)
    {
        return CreateWidget(g_disconnectedClass, controller, true);
    }

    bool DisconnectedWidget::Poll(const WidgetHandle& handle)
    {
        return PollRequestByte(g_readCloseRequest, handle.widget);
    }

    void DisconnectedWidget::SetReason(const WidgetHandle& handle, std::int32_t reason)
    {
        SetValue(g_setReason, handle.widget, reason);
    }

    void* MenuWidget::FindClass()
    {
        return g_menuClass.Get();
    }

    WidgetHolder MenuWidget::Create(void* controller)
    {
        return CreateWidget(g_menuClass, controller, true);
    }

    bool MenuWidget::Poll(const WidgetHandle& handle)
    {
        return PollRequestByte(g_readDisconnectRequest, handle.widget);
    }

    void* StatusWidget::FindClass()
    {
        return g_statusClass.Get();
    }

    WidgetHolder StatusWidget::Create(void* controller)
    {
        return CreateWidget(g_statusClass, controller, false);
    }

    void StatusWidget::SetPlayerCount(const WidgetHandle& handle, std::int32_t count)
    {
        SetValue(g_setPlayerCount, handle.widget, count);
    }

    void DestroyInteractiveWidget(const WidgetHandle& handle)
    {
        if (handle.widget == nullptr)
            return;
        // The detach runs whether or not an owner was found; only the input hand-back needs one.
        void* owner = GetWidgetOwner(handle.widget);
        DetachWidget(handle.widget);
        if (owner != nullptr)
        {
            // Clears just the flag bit, leaving the other flag bits and the create and poll bytes
            // as they were.
            Bytes(owner)[kControllerInputFlags] &= static_cast<std::uint8_t>(~kInputFlagBit);
            InputToGame(owner);
        }
    }

    void RemoveWidget(const WidgetHandle& handle)
    {
        if (handle.widget != nullptr)
            DetachWidget(handle.widget);
    }
}
