#pragma once

#include "framework/TimeSource.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

// A log file that rotates as spdlog's rotating sink does and that its disk
// cannot take the program down with. When a line would take the file past
// maxFileBytes, name.log becomes name.1.log, the older ones move up, the one
// beyond rotatedFiles goes, and a new name.log is begun.
//
// When the file cannot be opened, written, flushed or rotated (a folder made
// read-only or replaced, a full disk, no inodes left), lines are dropped and
// counted; lines still in the write buffer when a write fails count as
// dropped. While the file is unusable it is tried again at most once every
// kRetryPeriodNs, at the next line; a rotation that failed is tried again the
// same way, the current file left as it was. Once the file takes lines again,
// the first is preceded by a warning saying how many were lost (kLostLines).
// The start of each such failure is passed to spdlog's error handler (one
// line on standard error), once, as an exception from the sink.
//
// Thread-safe: every operation takes the base sink's lock.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex>
{
public:
    static constexpr int64_t kRetryPeriodNs = 1'000'000'000;
    // The warning written once the file works again; its count in decimal.
    static constexpr const char* kLostLines = "{} line(s) could not be written to this log and were lost";

    // Opens `file` for appending, creating it and its folder when they are
    // missing; an existing file is appended to, not rotated. Throws
    // spdlog::spdlog_ex ("Failed opening file ... for writing") when the file
    // cannot be opened.
    RotatingFileSink(std::string file, size_t maxFileBytes, size_t rotatedFiles,
                     const Brannock::TimeSource& time = Brannock::TimeSource::Steady());
    ~RotatingFileSink() override;

    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    // Lines dropped and not yet reported in the file.
    uint64_t LostLines();

    // The name of the `index`-th rotated file: "logs/name.log" with 2 gives
    // "logs/name.2.log"; 0 gives `file` itself.
    static std::string RotatedName(const std::string& file, size_t index);

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override;

private:
    bool Open();
    bool TryAgain();
    bool MakeRoom(size_t bytes);
    bool Rotate();
    bool Write(const spdlog::memory_buf_t& text);
    // The file failed: `lines` more are lost besides those still unflushed;
    // it is closed and tried again later. Throws at the start of a failure.
    void Fail(uint64_t lines);

    const std::string BaseFile;
    const size_t MaxFileBytes;
    const size_t RotatedFiles;
    const Brannock::TimeSource& Time;

    std::FILE* File = nullptr;
    size_t FileBytes = 0;
    // Lines handed to the file since its last successful flush.
    uint64_t Unflushed = 0;
    uint64_t Lost = 0;
    int64_t NextAttemptNs = 0;
    bool Failing = false;
    int LastError = 0;
};
