// The client library's form of the logging set-up.
#include "server/Log.h"

#include "client/ClientPaths.h"

#include <spdlog/spdlog.h>

Log::Log(const ClientPaths& paths)
    : LogsDir(paths.GetHostDir() / "logs")
{
    CreateLogsDir(LogsDir);

    const Brannock::String pattern(kFilePattern);
    const Brannock::String name("Farlink");
    spdlog::set_default_logger(CreateLogger(name, nullptr, pattern));
}
