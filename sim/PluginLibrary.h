#pragma once

#include <cstdint>
#include <string>

namespace Farlink::Sim
{
    // The Kestrel host's hold on one plug-in library: loads it, asks it for
    // its plug-in record through its one export and calls the four lifecycle
    // callbacks the record names, on the calling (game) thread.
    class PluginLibrary
    {
    public:
        // Loads the library and queries it with hostRecord. Throws
        // std::runtime_error when the library or its export cannot be found
        // or the record names no callbacks.
        PluginLibrary(const std::string& path, const std::uint8_t* hostRecord);
        // Unloads the library: its static objects are destroyed here.
        ~PluginLibrary();

        PluginLibrary(const PluginLibrary&) = delete;
        PluginLibrary& operator=(const PluginLibrary&) = delete;

        // The record as the library filled it.
        const std::uint8_t* Record() const { return m_record; }
        std::string Name() const;

        void Init();
        void WorldBegin(void* hostObject);
        void Tick(void* playerController, float deltaSeconds);
        void WorldEnd(void* hostObject);

    private:
        using InitFn = void(__attribute__((ms_abi))*)();
        using WorldFn = void(__attribute__((ms_abi))*)(void* hostObject);
        using TickFn = void(__attribute__((ms_abi))*)(void* playerController, float deltaSeconds);
        using QueryFn = bool(__attribute__((ms_abi))*)(const void* hostRecord, void* pluginRecord);

        void* m_handle = nullptr;
        alignas(8) std::uint8_t m_record[64] = {};
        InitFn m_init = nullptr;
        WorldFn m_worldBegin = nullptr;
        TickFn m_tick = nullptr;
        WorldFn m_worldEnd = nullptr;
    };
}
