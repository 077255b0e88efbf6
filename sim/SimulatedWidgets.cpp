/*
 * Plays the game's part for the plug-in's widgets. Each widget class is registered with
 * SimulatedGame under a hash of its full name. Each of the six widget functions is registered
 * under a hash of "Function <class>:<name>", together with the byte size of its parameter record.
 * When the library calls one, the wrapper first checks through Target that the object is an
 * on-screen widget of the right class, then the body reads or writes the record and the per-widget
 * data in m_widgets. The player side (TypeAndConfirm, PressClose, PressDisconnect) sets request
 * flags on the newest on-screen widget of a kind, and the Read functions hand each flag over once
 * and clear it. Which widgets exist, their classes and whether they are on screen all come from
 * SimulatedGame's state.
 */
#include "sim/SimulatedWidgets.h"

#include <string>

namespace Farlink::Sim
{
    namespace
    {
        // The engine's widget factory, whose calls give the widgets' creation order.
        constexpr std::uint64_t kNewWidgetHash = 0x9259c8ea701407a1;

        // Indexed by Kind and then by 0 for the first name or 1 for the alternative, so the row
        // order must match Kind's values.
        constexpr const char* kClassNames[SimulatedWidgets::kKinds][2] = {
            {"/Game/Farlink/UI/WBP_Connect.WBP_Connect_C", "/Game/Mods/Farlink/UI/WBP_Connect.WBP_Connect_C"},
            {"/Game/Farlink/UI/WBP_Disconnected.WBP_Disconnected_C",
             "/Game/Mods/Farlink/UI/WBP_Disconnected.WBP_Disconnected_C"},
            {"/Game/Farlink/UI/WBP_Status.WBP_Status_C", "/Game/Mods/Farlink/UI/WBP_Status.WBP_Status_C"},
            {"/Game/Farlink/UI/WBP_Menu.WBP_Menu_C", "/Game/Mods/Farlink/UI/WBP_Menu.WBP_Menu_C"},
        };

        // The widgets' own functions: the class they belong to and their name.
        struct FunctionName
        {
            // The class the function is looked up under; FullFunctionName always uses that class's
            // first name, whichever name the class was registered under.
            SimulatedWidgets::Kind kind;
            const char* name;
        };

        // The text the function hash is taken of, e.g. Connect and "ReadAddress" give "Function
        // /Game/Farlink/UI/WBP_Connect.WBP_Connect_C:ReadAddress".
        std::string FullFunctionName(SimulatedWidgets::Kind kind, const char* name)
        {
            return std::string("Function ") + kClassNames[static_cast<int>(kind)][0] + ":" + name;
        }

        // Reads a typed parameter at a byte offset of a call's parameter record, through
        // SimulatedGame's field accessor.
        template <class T>
        T In(const std::uint8_t* record, std::size_t offset)
        {
            return SimulatedGame::Field<T>(record, offset);
        }
    }

    // A function-local static, so it is null before the first Install whatever the order of static
    // initialisation.
    SimulatedWidgets*& SimulatedWidgets::Instance()
    {
        static SimulatedWidgets* instance = nullptr;
        return instance;
    }

    SimulatedWidgets& SimulatedWidgets::Get()
    {
        // First use without Install registers all four classes under their first names.
        if (Instance() == nullptr)
            return Install({Names::First, Names::First, Names::First, Names::First});
        return *Instance();
    }

    SimulatedWidgets& SimulatedWidgets::Install(const std::array<Names, kKinds>& names)
    {
        // Built only on the first call; later calls return the same object and ignore their names,
        // which is why Install must come before the first Get.
        static SimulatedWidgets widgets(names);
        Instance() = &widgets;
        return widgets;
    }

    SimulatedWidgets::SimulatedWidgets(const std::array<Names, kKinds>& names) : m_game(SimulatedGame::Get())
    {
        // Kinds given Neither get no class now; RegisterClass can add one later.
        for (int kind = 0; kind < kKinds; ++kind)
            if (names[kind] != Names::Neither)
                RegisterClass(static_cast<Kind>(kind), names[kind]);
        RegisterFunctions();
    }

    const char* SimulatedWidgets::ClassName(Kind kind, Names name)
    {
        return kClassNames[static_cast<int>(kind)][name == Names::Alternative ? 1 : 0];
    }

    // Only the short name is matched, and each short name belongs to one kind; an unknown name
    // gives 0.
    std::uint64_t SimulatedWidgets::FunctionHash(const char* shortName)
    {
        static constexpr FunctionName kFunctions[] = {
            {Kind::Connect, "ReadRequest"},       {Kind::Connect, "ReadAddress"},
            {Kind::Disconnected, "ReadCloseRequest"}, {Kind::Disconnected, "SetReason"},
            {Kind::Menu, "ReadDisconnectRequest"}, {Kind::Status, "SetPlayerCount"},
        };
        for (const FunctionName& function : kFunctions)
            if (std::string(function.name) == shortName)
                return FullNameHash(FullFunctionName(function.kind, function.name).c_str());
        return 0;
    }

    void SimulatedWidgets::RegisterClass(Kind kind, Names name)
    {
        if (name == Names::Neither)
            return;
        // RegisterWidgetClass returns the game's key for the class, and m_classes maps it back to
        // the kind for IsOfKind. Registering a kind's other name as well adds a second key for the
        // same kind.
        m_classes[m_game.RegisterWidgetClass(FullNameHash(ClassName(kind, name)))] = kind;
    }

    void SimulatedWidgets::Reset()
    {
        // Only this object's per-widget data and counter; the widgets themselves and CreationOrder
        // live in SimulatedGame's state and are cleared by its own Reset.
        m_widgets.clear();
        m_addressReads = 0;
    }

    bool SimulatedWidgets::IsOfKind(void* widget, Kind kind) const
    {
        // A pointer the game never made as a widget, or one whose class was not registered here,
        // is of no kind.
        auto found = m_game.State().widgets.find(widget);
        if (found == m_game.State().widgets.end())
            return false;
        auto widgetClass = m_classes.find(found->second.widgetClass);
        return widgetClass != m_classes.end() && widgetClass->second == kind;
    }

    const std::vector<void*>& SimulatedWidgets::CreationOrder() const
    {
        return m_game.State().createdWidgets;
    }

    std::vector<void*> SimulatedWidgets::OnScreen(Kind kind) const
    {
        std::vector<void*> shown;
        // Walks creation order so the result is oldest first; Shown takes the last entry as the
        // newest.
        for (void* widget : CreationOrder())
        {
            auto found = m_game.State().widgets.find(widget);
            if (found != m_game.State().widgets.end() && found->second.onScreen && IsOfKind(widget, kind))
                shown.push_back(widget);
        }
        return shown;
    }

    void* SimulatedWidgets::Shown(Kind kind) const
    {
        const std::vector<void*> shown = OnScreen(kind);
        return shown.empty() ? nullptr : shown.back();
    }

    int SimulatedWidgets::Created(Kind kind) const
    {
        int created = 0;
        for (void* widget : CreationOrder())
            created += IsOfKind(widget, kind) ? 1 : 0;
        return created;
    }

    SimulatedWidgets::Widget* SimulatedWidgets::ShownData(Kind kind)
    {
        void* widget = Shown(kind);
        // operator[] makes a fresh Widget (no requests, reason and player count -1) the first time
        // the player acts on a widget the library has not yet called.
        return widget != nullptr ? &m_widgets[widget] : nullptr;
    }

    bool SimulatedWidgets::TypeAndConfirm(const std::u16string& address, bool alsoClose)
    {
        Widget* widget = ShownData(Kind::Connect);
        if (widget == nullptr)
            return false;
        widget->address = address;
        widget->connectRequested = true;
        // alsoClose only adds a close request; an unread earlier one is kept when alsoClose is
        // false.
        widget->closeRequested = widget->closeRequested || alsoClose;
        return true;
    }

    bool SimulatedWidgets::PressClose(Kind kind)
    {
        Widget* widget = ShownData(kind);
        if (widget == nullptr)
            return false;
        widget->closeRequested = true;
        return true;
    }

    bool SimulatedWidgets::PressDisconnect()
    {
        Widget* widget = ShownData(Kind::Menu);
        if (widget == nullptr)
            return false;
        widget->disconnectRequested = true;
        return true;
    }

    std::int32_t SimulatedWidgets::Reason(void* widget) const
    {
        auto found = m_widgets.find(widget);
        // -1 both for a value never set and for a pointer with no entry.
        return found != m_widgets.end() ? found->second.reason : -1;
    }

    std::int32_t SimulatedWidgets::PlayerCount(void* widget) const
    {
        auto found = m_widgets.find(widget);
        return found != m_widgets.end() ? found->second.playerCount : -1;
    }

    SimulatedWidgets::Widget* SimulatedWidgets::Target(void* target, Kind kind, const char* function)
    {
        // An unknown or wrong-class object is refused before the on-screen test. In either case
        // null comes back and the function's body does not run.
        auto found = m_game.State().widgets.find(target);
        if (found == m_game.State().widgets.end() || !IsOfKind(target, kind))
        {
            m_game.Refuse(std::string(function) + " called on an object that is no widget of its class");
            return nullptr;
        }
        if (!found->second.onScreen)
        {
            m_game.Refuse(std::string(function) + " called on a widget already taken off the screen");
            return nullptr;
        }
        // Creates the widget's entry on the library's first call on it.
        return &m_widgets[target];
    }

    void SimulatedWidgets::RegisterFunctions()
    {
        // Each body is wrapped so it runs only on a valid target; bytes is the size of the
        // parameter record, and name is both the hash key and the function named in a refusal.
        auto function = [this](Kind kind, const char* name, std::uint16_t bytes, auto body) {
            m_game.RegisterFunction(FunctionHash(name), bytes, [this, kind, name, body](void* target, std::uint8_t* record) {
                if (Widget* widget = Target(target, kind, name))
                    body(*widget, record);
            });
        };

        // Each request is reported once: reading it clears it.
        function(Kind::Connect, "ReadRequest", 2, [](Widget& widget, std::uint8_t* record) {
            // Byte 0 is the close flag and byte 1 the connect flag, e.g. after
            // TypeAndConfirm(address, true) the library reads 1,1 once and 0,0 on the next call.
            record[0] = widget.closeRequested ? 1 : 0;
            record[1] = widget.connectRequested ? 1 : 0;
            widget.closeRequested = false;
            widget.connectRequested = false;
        });
        // Each read allocates a new string through the game and stores it at offset 0 of the
        // 16-byte record. The address is not cleared, so every read returns it again, and each
        // read is counted.
        function(Kind::Connect, "ReadAddress", 16, [this](Widget& widget, std::uint8_t* record) {
            ++m_addressReads;
            SimulatedGame::SetField(record, 0, m_game.AllocateString(widget.address));
        });
        function(Kind::Disconnected, "ReadCloseRequest", 1, [](Widget& widget, std::uint8_t* record) {
            record[0] = widget.closeRequested ? 1 : 0;
            widget.closeRequested = false;
        });
        function(Kind::Disconnected, "SetReason", 4, [](Widget& widget, std::uint8_t* record) {
            // The 4-byte record holds the reason as an int32 at offset 0, which Reason then
            // reports.
            widget.reason = In<std::int32_t>(record, 0);
        });
        function(Kind::Menu, "ReadDisconnectRequest", 1, [](Widget& widget, std::uint8_t* record) {
            record[0] = widget.disconnectRequested ? 1 : 0;
            widget.disconnectRequested = false;
        });
        function(Kind::Status, "SetPlayerCount", 4, [](Widget& widget, std::uint8_t* record) {
            widget.playerCount = In<std::int32_t>(record, 0);
        });
    }
}
