/*
 * Replaces standard output with the write end of a pipe and keeps a duplicate of the terminal for
 * drawing. A reader thread takes whole lines from the pipe and writes them above the status line,
 * while other threads change the status directly on the terminal. Both sides draw under lock_,
 * which also guards the status text and the width. Destruction must restore standard output before
 * joining, since the reader ends only when the pipe's write end is closed.
 */
#include "TerminalView.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "Platform/PosixError.hpp"
#include "Platform/TerminalSize.hpp"

namespace tarnwick::cli {

namespace {

// Carriage return to the first column, then the escape sequence that erases to the end of the row.
const std::string clearLine = "\r\033[K";

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A failed write drops the rest of the text; the callers are not told.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

TerminalView::TerminalView() {
    // Text still buffered from before belongs on the terminal directly, not in the pipe.
    std::fflush(stdout);
    terminal_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (terminal_ < 0) throw PosixError("dup standard output", errno);
    width_ = currentWidth();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        ::close(terminal_);
        throw PosixError("pipe", error);
    }
    // The write end becomes standard output (without close-on-exec, as
    // standard output always is); the process keeps no other copy of it, so
    // putting the terminal back ends the reader.
    if (::dup2(ends[1], STDOUT_FILENO) < 0) {
        int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        ::close(terminal_);
        throw PosixError("dup2 standard output", error);
    }
    ::close(ends[1]);
    // Started last, when the terminal descriptor and the width it draws with are set.
    reader_ = std::thread([this, readEnd = ends[0]] { pump(readEnd); });
}

TerminalView::~TerminalView() {
    // Pushes buffered text into the pipe while it is still standard output, so the reader can show
    // it before it ends.
    std::fflush(stdout);
    ::dup2(terminal_, STDOUT_FILENO);
    // Joined before lock_ is taken: the reader needs that lock for its last lines, and holding it
    // here would deadlock.
    if (reader_.joinable()) reader_.join();
    std::lock_guard hold(lock_);
    writeAll(terminal_, clearLine);
    ::close(terminal_);
}

void TerminalView::pump(int readEnd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(readEnd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // Only complete lines are shown. From "ab\ncd" the reader shows "ab\n" and keeps "cd"
        // until its newline arrives.
        std::size_t end = pending.rfind('\n');
        if (end == std::string::npos) continue;
        std::lock_guard hold(lock_);
        show(pending.substr(0, end + 1));
        pending.erase(0, end + 1);
    }
    ::close(readEnd);
    // A last line without a newline gets one, so that it keeps a row of its own.
    if (!pending.empty()) {
        std::lock_guard hold(lock_);
        show(pending + "\n");
    }
}

std::size_t TerminalView::currentWidth() const {
    // The terminal's own size first: shells set $COLUMNS without exporting it.
    if (const auto columns = sys::terminalColumns(terminal_); columns && *columns > 1) return *columns;
    if (const char* columns = std::getenv("COLUMNS")) {
        const long value = std::strtol(columns, nullptr, 10);
        // Text that is no number gives 0 and falls through to 80. Values above 1 keep width_ - 1
        // at one or more.
        if (value > 1) return static_cast<std::size_t>(value);
    }
    return 80;
}

void TerminalView::resized() {
    std::lock_guard hold(lock_);
    const std::size_t width = currentWidth();
    if (width == width_) return;
    width_ = width;
    // One column stays free, so that a full status line does not run into the terminal's wrap to
    // the next row.
    if (!status_.empty()) writeAll(terminal_, clearLine + fit(status_, width_ - 1));
}

void TerminalView::show(const std::string& text) {
    std::string out = clearLine + text;
    if (!status_.empty()) out += fit(status_, width_ - 1);
    writeAll(terminal_, out);
}

void TerminalView::setStatus(const std::string& text) {
    std::lock_guard hold(lock_);
    if (text == status_) return;
    status_ = text;
    writeAll(terminal_, clearLine + fit(status_, width_ - 1));
}

void TerminalView::clearStatus() {
    std::lock_guard hold(lock_);
    // Emptied as well as erased, or the next line shown would draw the old status again.
    status_.clear();
    writeAll(terminal_, clearLine);
}

std::string TerminalView::fit(const std::string& text, std::size_t width) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // inside a character
        // Cuts only where a new character starts. For "é…x" and width 2 it stops at byte 5,
        // keeping the two-byte é and the three-byte … whole.
        if (characters == width) return text.substr(0, i);
        ++characters;
    }
    return text;
}

}  // namespace tarnwick::cli
