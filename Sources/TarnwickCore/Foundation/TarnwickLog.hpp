#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Clock.hpp"
#include "Platform/PathStamp.hpp"

namespace tarnwick {

// The one plain-text log: one line per message, "<UTC stamp> <message>\n".
// Carriage returns and line feeds inside a message are written as the two
// characters "\r" and "\n", so a message (a path, say) can never start a line
// of its own. The log never reports a failure to its caller.
class TarnwickLog {
public:
    // What rotateIfLarge moved aside (or would move in a dry run), in bytes.
    struct Rotation {
        std::int64_t rotated = 0;
        std::int64_t replaced = 0;
        bool operator==(const Rotation&) const = default;
    };

    static constexpr std::int64_t rotateLimit = 5 * 1024 * 1024;

    // A log over the given file, or over the default file (url(), re-derived on
    // every line) when absent. Opens nothing yet. The clock stamps the lines
    // (the system clock when none is given).
    explicit TarnwickLog(std::optional<std::string> url = std::nullopt, std::shared_ptr<Clock> clock = nullptr);
    ~TarnwickLog();
    TarnwickLog(const TarnwickLog&) = delete;
    TarnwickLog& operator=(const TarnwickLog&) = delete;

    // The process-wide log over the default file; lives until the process ends.
    static TarnwickLog& shared();

    // TarnwickPaths::supportDirectory() + "/tarnwick.log", computed on each call.
    static std::string url();

    // The explicit file when one was given, else url() at this moment.
    std::string fileURL() const;

    bool echo() const;
    void setEcho(bool on);

    // Appends one line. Never throws; a line that cannot be written is lost.
    void write(std::string_view message);

    // Moves the log to "<log>.1" (replacing it) when it is larger than limit
    // bytes; in a dry run only reports what would be moved.
    Rotation rotateIfLarge(std::int64_t limit, bool dryRun);

    // "YYYY-MM-DDTHH:MM:SSZ" in UTC for seconds since 1970, the fraction cut
    // off; independent of the locale and the time zone.
    static std::string formatStamp(double secondsSince1970);

    // The message as it is written: CR and LF turned into "\r" and "\n".
    static std::string escapeLineBreaks(std::string_view message);

private:
    int descriptor();  // with lock_ held
    void closeOpen();  // with lock_ held
    bool stillOpenFile(const std::string& path) const;  // with lock_ held

    mutable std::mutex lock_;
    bool echo_ = false;
    std::optional<std::string> explicitURL_;
    std::optional<std::string> openPath_;
    int openFd_ = -1;
    sys::PathStamp openStamp_;  // what the name showed when openFd_ was opened
    sys::PathStamp openTarget_;  // what it led to then, when it is a link
    std::shared_ptr<Clock> clock_;
};

}  // namespace tarnwick
