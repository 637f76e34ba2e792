#pragma once

#include <mutex>
#include <string>
#include <thread>

namespace tarnwick::cli {

// Standard output on a terminal while `watch` runs: lines written to standard
// output (the log's echo) scroll above one status line that stays at the
// bottom. Standard output is routed through a pipe so that every line can
// clear the status line first and draw it again after itself.
class TerminalView {
public:
    TerminalView();
    // Puts standard output back, after the last line written has been shown.
    ~TerminalView();
    TerminalView(const TerminalView&) = delete;
    TerminalView& operator=(const TerminalView&) = delete;

    // Removes the status line from its row, so that text written to the
    // terminal by other means starts on an empty row.
    void clearStatus();
    void setStatus(const std::string& text);
    // The terminal says its size changed (SIGWINCH): the status line is
    // drawn again to the new width.
    void resized();

    // The text cut to at most width characters (UTF-8 aware).
    static std::string fit(const std::string& text, std::size_t width);

private:
    void pump(int readEnd);
    void show(const std::string& text);  // with lock_ held
    // The terminal's columns now, else $COLUMNS, else 80.
    std::size_t currentWidth() const;

    std::mutex lock_;
    int terminal_ = -1;
    std::string status_;  // lock_
    std::size_t width_ = 80;  // lock_
    std::thread reader_;
};

}  // namespace tarnwick::cli
