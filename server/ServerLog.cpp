// The dedicated server's form of the logging set-up.
#include "server/Log.h"

#include "server/Paths.h"

#include <memory>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace
{
    // Each logger gets its own console sink, with colour used only when the output supports it.
    spdlog::sink_ptr MakeConsoleSink()
    {
        return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    }
}

Log::Log(const Paths& paths)
    : LogsDir(paths.GetExeDir() / "logs")
{
    // The logs folder sits beside the executable and is made before any logger.
    CreateLogsDir(LogsDir);

    const Brannock::String pattern(kFilePattern);
    const Brannock::String serverName("FarlinkServer");
    const Brannock::String scriptingName("Scripting");

    // Only the server logger becomes spdlog's default, so plain spdlog calls go to it.
    spdlog::set_default_logger(CreateLogger(serverName, MakeConsoleSink(), pattern));
    CreateLogger(scriptingName, MakeConsoleSink(), pattern);
}
