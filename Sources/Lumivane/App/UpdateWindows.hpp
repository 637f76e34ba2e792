#pragma once

#include <QObject>
#include <QString>

#include <functional>

#include "UserDriver.hpp"

namespace tarnwick {

// The standard update windows as published state for the QML dialogs in
// UpdateWindows.qml: which window is up, what it shows, and the choices it
// offers. Every choice answers the update service once.
class UpdateWindows : public QObject, public UserDriver {
    Q_OBJECT
    Q_PROPERTY(QString window READ window NOTIFY changed)
    Q_PROPERTY(QString version READ version NOTIFY changed)
    Q_PROPERTY(QString notes READ notes NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)

public:
    // The windows by name; "" when none is up.
    static constexpr const char* found = "found";
    static constexpr const char* downloading = "downloading";
    static constexpr const char* ready = "ready";
    static constexpr const char* upToDate = "upToDate";
    static constexpr const char* failed = "error";

    explicit UpdateWindows(QObject* parent = nullptr) : QObject(parent) {}

    QString window() const { return window_; }
    QString version() const { return version_; }
    QString notes() const { return notes_; }
    QString message() const { return message_; }
    double progress() const;
    QString progressText() const;

    void showUpdateFound(const UpdateItem& item, std::function<void(FoundChoice)> reply) override;
    void showDownloadProgress(std::uint64_t received, std::uint64_t expected) override;
    void showReadyToInstall(const UpdateItem& item, std::function<void(bool)> reply) override;
    void showUpToDate(const std::string& buildVersion) override;
    void showError(const std::string& message) override;
    void dismiss() override;

    Q_INVOKABLE void install();       // found: download and install
    Q_INVOKABLE void later();         // found: not now
    Q_INVOKABLE void installNow();    // ready: install and relaunch
    Q_INVOKABLE void notNow();        // ready: keep the running version
    Q_INVOKABLE void close();         // up to date, error: close

signals:
    void changed();

private:
    void show(const char* window);

    QString window_, version_, notes_, message_;
    std::uint64_t received_ = 0, expected_ = 0;
    std::function<void(FoundChoice)> foundReply_;
    std::function<void(bool)> readyReply_;
};

}  // namespace tarnwick
