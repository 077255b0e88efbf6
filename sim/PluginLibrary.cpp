/*
 * Loads a plug-in shared library and calls its KestrelQuery export once to fill a 64-byte record.
 * It then caches the four callback pointers read from fixed offsets of that record. Each lifecycle
 * method is a direct call through the cached pointer.
 */
#include "sim/PluginLibrary.h"

#include "sim/SimulatedGame.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

namespace Farlink::Sim
{
    namespace
    {
        // The plug-in record, as the host reads it.
        constexpr std::size_t kNameOffset = 16;
        constexpr std::size_t kInitOffset = 24;
        constexpr std::size_t kWorldBeginOffset = 40;
        constexpr std::size_t kTickOffset = 48;
        constexpr std::size_t kWorldEndOffset = 56;
    }

    PluginLibrary::PluginLibrary(const std::string& path, const std::uint8_t* hostRecord)
    {
        // RTLD_NOW resolves all of the library's symbols at load time, so missing imports fail
        // here and not at a later callback.
        m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr)
            throw std::runtime_error("cannot load " + path + ": " + dlerror());
        auto query = reinterpret_cast<QueryFn>(dlsym(m_handle, "KestrelQuery"));
        if (query == nullptr)
        {
            // The destructor never runs when the constructor throws, so the handle is closed here
            // before each throw that follows a successful dlopen.
            dlclose(m_handle);
            throw std::runtime_error(path + " has no KestrelQuery");
        }
        query(hostRecord, m_record);
        m_init = SimulatedGame::Field<InitFn>(m_record, kInitOffset);
        m_worldBegin = SimulatedGame::Field<WorldFn>(m_record, kWorldBeginOffset);
        m_tick = SimulatedGame::Field<TickFn>(m_record, kTickOffset);
        m_worldEnd = SimulatedGame::Field<WorldFn>(m_record, kWorldEndOffset);
        if (m_init == nullptr || m_worldBegin == nullptr || m_tick == nullptr || m_worldEnd == nullptr)
        {
            dlclose(m_handle);
            throw std::runtime_error(path + " filled no lifecycle callbacks");
        }
    }

    PluginLibrary::~PluginLibrary()
    {
        dlclose(m_handle);
    }

    std::string PluginLibrary::Name() const
    {
        const char* name = SimulatedGame::Field<const char*>(m_record, kNameOffset);
        // A null name pointer in the record gives an empty string. Otherwise the name is copied
        // into the returned string while the library is still loaded.
        return name != nullptr ? name : "";
    }

    void PluginLibrary::Init()
    {
        m_init();
    }

    void PluginLibrary::WorldBegin(void* hostObject)
    {
        m_worldBegin(hostObject);
    }

    void PluginLibrary::Tick(void* playerController, float deltaSeconds)
    {
        m_tick(playerController, deltaSeconds);
    }

    void PluginLibrary::WorldEnd(void* hostObject)
    {
        m_worldEnd(hostObject);
    }
}
