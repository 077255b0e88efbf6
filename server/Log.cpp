/*
 * Sets up the server's logging folder and named spdlog loggers, each writing its own rotating file
 * in that folder and optionally a console sink. Loggers are looked up in spdlog's registry first,
 * so asking for a name twice returns the first logger.
 */
#include "server/Log.h"

#include "server/RotatingFileSink.h"

#include <string>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

void Log::CreateLogsDir(const std::filesystem::path& dir)
{
    std::error_code error;
    // The error_code overload reports failure without throwing, so the error can be rethrown as a
    // filesystem_error naming "create_directory"; an existing folder is not an error here.
    std::filesystem::create_directory(dir, error);
    if (error)
        throw std::filesystem::filesystem_error("create_directory", dir, error);
}

Log::~Log()
{
    if (std::shared_ptr<spdlog::logger> logger = spdlog::default_logger())
        logger->flush();
}

std::shared_ptr<spdlog::logger> Log::CreateLogger(const Brannock::String& name, spdlog::sink_ptr consoleSink,
                                                  const Brannock::String& pattern)
{
    // The name is copied by data and size, so it need not be null-terminated.
    const std::string loggerName(name.data(), name.size());
    if (std::shared_ptr<spdlog::logger> existing = spdlog::get(loggerName))
        return existing;

    // For example, "Scripting" becomes LogsDir/Scripting.log.
    const std::filesystem::path file = LogsDir / (loggerName + ".log");
    auto fileSink = std::make_shared<RotatingFileSink>(file.string(), kMaxFileBytes, kRotatedFiles);
    // Only the file sink gets `pattern`; the console sink keeps whatever pattern it already has.
    fileSink->set_pattern(std::string(pattern.data(), pattern.size()));

    std::vector<spdlog::sink_ptr> sinks{std::move(fileSink)};
    if (consoleSink)
        sinks.push_back(std::move(consoleSink));

    auto logger = std::make_shared<spdlog::logger>(loggerName, sinks.begin(), sinks.end());
    logger->flush_on(spdlog::level::warn);
    spdlog::register_logger(logger);
    return logger;
}
