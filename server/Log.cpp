#include "server/Log.h"

#include "server/Paths.h"

#include <string>
#include <system_error>
#include <utility>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace
{
    spdlog::sink_ptr MakeConsoleSink()
    {
        return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    }
}

void Log::CreateLogsDir(const std::filesystem::path& dir)
{
    std::error_code error;
    std::filesystem::create_directory(dir, error);
    if (error)
        throw std::filesystem::filesystem_error("create_directory", dir, error);
}

Log::Log(const Paths& paths)
    : LogsDir(paths.GetExeDir() / "logs")
{
    CreateLogsDir(LogsDir);

    const Brannock::String pattern(kFilePattern);
    const Brannock::String serverName("FarlinkServer");
    const Brannock::String scriptingName("Scripting");

    spdlog::set_default_logger(CreateLogger(serverName, MakeConsoleSink(), pattern));
    CreateLogger(scriptingName, MakeConsoleSink(), pattern);
}

Log::~Log()
{
    if (std::shared_ptr<spdlog::logger> logger = spdlog::default_logger())
        logger->flush();
}

std::shared_ptr<spdlog::logger> Log::CreateLogger(const Brannock::String& name, spdlog::sink_ptr consoleSink,
                                                  const Brannock::String& pattern)
{
    const std::string loggerName(name.data(), name.size());
    if (std::shared_ptr<spdlog::logger> existing = spdlog::get(loggerName))
        return existing;

    const std::filesystem::path file = LogsDir / (loggerName + ".log");
    auto fileSink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), kMaxFileBytes,
                                                                           kRotatedFiles, false);
    fileSink->set_pattern(std::string(pattern.data(), pattern.size()));

    std::vector<spdlog::sink_ptr> sinks{std::move(fileSink)};
    if (consoleSink)
        sinks.push_back(std::move(consoleSink));

    auto logger = std::make_shared<spdlog::logger>(loggerName, sinks.begin(), sinks.end());
    logger->flush_on(spdlog::level::warn);
    spdlog::register_logger(logger);
    return logger;
}
