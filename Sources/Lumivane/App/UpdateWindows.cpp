/*
 * Turns the update service's calls into one window name plus the values that window shows, and
 * signals a change after each update. A call that asks a question stores its reply, and the user's
 * choice later takes that reply out and calls it. At most one of the two replies is held after a
 * question is shown, because storing one clears the other.
 */
#include "UpdateWindows.hpp"

#include "Foundation/ByteCountFormatter.hpp"

namespace tarnwick {

void UpdateWindows::show(const char* window) {
    window_ = QString::fromUtf8(window);
    emit changed();
}

double UpdateWindows::progress() const {
    // An expected size of 0 means there is nothing to divide by, so the bar stays at 0; 50 of 200
    // bytes gives 0.25.
    return expected_ == 0 ? 0.0 : static_cast<double>(received_) / static_cast<double>(expected_);
}

QString UpdateWindows::progressText() const {
    return QString::fromStdString(ByteCountFormatter::fileSize(static_cast<std::int64_t>(received_))) + " of " +
           QString::fromStdString(ByteCountFormatter::fileSize(static_cast<std::int64_t>(expected_)));
}

void UpdateWindows::showUpdateFound(const UpdateItem& item, std::function<void(FoundChoice)> reply) {
    foundReply_ = std::move(reply);
    readyReply_ = nullptr;
    version_ = QString::fromStdString(item.version);
    notes_ = QString::fromStdString(item.notes);
    show(found);
}

void UpdateWindows::showDownloadProgress(std::uint64_t received, std::uint64_t expected) {
    received_ = received;
    expected_ = expected;
    if (window_ != QLatin1String(downloading)) {
        show(downloading);
    } else {
        emit changed();
    }
}

void UpdateWindows::showReadyToInstall(const UpdateItem& item, std::function<void(bool)> reply) {
    readyReply_ = std::move(reply);
    foundReply_ = nullptr;
    version_ = QString::fromStdString(item.version);
    show(ready);
}

void UpdateWindows::showUpToDate(const std::string& buildVersion) {
    message_ = QStringLiteral("Tarnwick (build %1) is the newest version.").arg(QString::fromStdString(buildVersion));
    show(upToDate);
}

void UpdateWindows::showError(const std::string& message) {
    // An error or a dismissal drops an open question without calling its reply, so a late click
    // does nothing.
    foundReply_ = nullptr;
    readyReply_ = nullptr;
    message_ = QString::fromStdString(message);
    show(failed);
}

void UpdateWindows::dismiss() {
    foundReply_ = nullptr;
    readyReply_ = nullptr;
    show("");
}

void UpdateWindows::install() {
    // Taken out before the call, because the reply may show the next window at once and store a
    // new reply. A second click finds the member empty.
    if (auto reply = std::exchange(foundReply_, nullptr)) reply(FoundChoice::install);
}

void UpdateWindows::later() {
    if (auto reply = std::exchange(foundReply_, nullptr)) reply(FoundChoice::later);
}

void UpdateWindows::installNow() {
    if (auto reply = std::exchange(readyReply_, nullptr)) reply(true);
}

void UpdateWindows::notNow() {
    if (auto reply = std::exchange(readyReply_, nullptr)) reply(false);
}

void UpdateWindows::close() {
    // Only the windows without a stored question close this way; the others need a choice, or a
    // dismissal by the service.
    if (window_ == QLatin1String(upToDate) || window_ == QLatin1String(failed)) show("");
}

}  // namespace tarnwick
