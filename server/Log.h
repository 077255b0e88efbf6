#pragma once

#include "framework/Containers.h"

#include <filesystem>
#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

class ClientPaths;
class Paths;

// The logging set-up: owns the `logs` folder path and makes named loggers,
// each with a rotating file of its own there (RotatingFileSink: a file that
// cannot be written drops and counts its lines and never stops the program)
// and, when asked, a console sink of its own. Loggers live in spdlog's
// registry until the process ends, so they outlive this object. Loggers are
// made on one thread at a time.
// Each program's constructor is built with that program's paths (server/
// ServerLog.cpp, client/ClientLog.cpp), so this part depends on neither.
class Log
{
public:
    static constexpr size_t kMaxFileBytes = 5 * 1024 * 1024;
    static constexpr size_t kRotatedFiles = 3;
    static constexpr const char* kFilePattern = "[%Y-%m-%d %H:%M:%S UTC%z] [%l] %v";

    // Server form: creates `logs` beside the executable and makes the loggers
    // "FarlinkServer" (which becomes the default logger) and "Scripting".
    // Throws std::filesystem::filesystem_error ("create_directory") when the
    // folder cannot be made, and spdlog's exception when a file cannot be
    // opened here; later failures of the files are the sink's.
    explicit Log(const Paths& paths);
    // Client library form: creates `logs` in the host folder and makes the
    // logger "Farlink" (file only), which becomes the default logger. Throws
    // as the server form does.
    explicit Log(const ClientPaths& paths);
    // Flushes the default logger.
    ~Log();

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // The logger called `name`. An existing one is returned as first made (the
    // sink and pattern are then unused and no file is opened); otherwise a new
    // one writing `name`.log in the logs folder with `pattern`, then to
    // `consoleSink` when it is not null, flushing from warn up, is registered.
    // Throws spdlog's exception when the file cannot be opened; nothing is
    // registered then.
    std::shared_ptr<spdlog::logger> CreateLogger(const Brannock::String& name, spdlog::sink_ptr consoleSink,
                                                 const Brannock::String& pattern);

    const std::filesystem::path& GetLogsDir() const { return LogsDir; }

private:
    // One level; an existing folder is accepted. Throws "create_directory".
    static void CreateLogsDir(const std::filesystem::path& dir);

    std::filesystem::path LogsDir;
};
