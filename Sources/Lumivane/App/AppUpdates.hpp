#pragma once

#include <QFuture>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "UpdateControlling.hpp"

namespace tarnwick {

class UpdateWindows;

// Connects the application model to the update controller: starts it once,
// mirrors whether a check is possible and why updates are unavailable, runs
// the relaunch preparation the controller asks for, and backs the popover's
// "Check for Updates…" row. Lives on the GUI thread.
class AppUpdates : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheck READ canCheck NOTIFY canCheckChanged)
    Q_PROPERTY(QString unavailableReason READ unavailableReasonText NOTIFY unavailableReasonChanged)
    Q_PROPERTY(bool preparingForRelaunch READ preparingForRelaunch NOTIFY preparingForRelaunchChanged)
    Q_PROPERTY(bool rowEnabled READ rowEnabled NOTIFY rowChanged)
    Q_PROPERTY(QString rowHelp READ rowHelp NOTIFY rowChanged)
    Q_PROPERTY(QObject* windows READ windowsObject CONSTANT)

public:
    using Reply = std::function<void(bool)>;
    // Makes the controller with the application's callbacks; throws when
    // the update configuration is unsafe.
    using ControllerFactory = std::function<std::shared_ptr<UpdateControlling>(
        std::function<bool()> mayInstall, std::function<void(Reply)> prepareForRelaunch,
        std::function<void()> onUpdateCycleFinished)>;

    static constexpr const char* unavailablePrefix = "Updates are unavailable: ";
    static constexpr const char* rowTitle = "Check for Updates…";
    static constexpr const char* defaultHelp = "Check for a signed application update";

    // The controller of the running program, over the update service, its
    // windows shown through windows().
    explicit AppUpdates(QObject* parent = nullptr);
    AppUpdates(ControllerFactory factory, QObject* parent = nullptr);
    ~AppUpdates() override;

    bool canCheck() const { return canCheck_; }
    const std::optional<QString>& unavailableReason() const { return unavailableReason_; }
    QString unavailableReasonText() const { return unavailableReason_.value_or(QString()); }
    bool preparingForRelaunch() const { return preparingForRelaunch_; }
    bool rowEnabled() const { return canCheck_ && !preparingForRelaunch_; }
    QString rowHelp() const { return unavailableReason_.value_or(QString::fromUtf8(defaultHelp)); }
    bool hasController() const { return controller_ != nullptr; }
    UpdateWindows* windows() const { return windows_; }
    QObject* windowsObject() const;

    void start(std::function<bool()> mayInstall, std::function<void(Reply)> prepareForRelaunch);
    // Waits for `after` (when given) on the GUI thread and then answers true,
    // unless the cycle ends first; a second request meanwhile is answered
    // false at once.
    void prepare(std::optional<QFuture<void>> after, Reply then);
    void finishCycle();

    // The row's action.
    Q_INVOKABLE void checkForUpdates();

    // How the running program ends once the new one has started; the
    // application sets its own Quit path here. Default: leave the event loop.
    void setQuitForRelaunch(std::function<void()> quit) { quitForRelaunch_ = std::move(quit); }
    const std::function<void()>& quitForRelaunch() const { return quitForRelaunch_; }

signals:
    void canCheckChanged();
    void unavailableReasonChanged();
    void preparingForRelaunchChanged();
    void rowChanged();

private:
    void setCanCheck(bool value);
    void setUnavailable(const QString& reason);
    void setPreparing(bool value);
    void answerPreparation(std::uint64_t preparation);

    ControllerFactory factory_;
    std::function<void()> quitForRelaunch_;
    UpdateWindows* windows_ = nullptr;
    bool canCheck_ = false;
    std::optional<QString> unavailableReason_;
    bool preparingForRelaunch_ = false;
    std::uint64_t preparation_ = 0;  // the running preparation, 0 when none
    std::uint64_t nextPreparation_ = 0;
    Reply relaunchReply_;
    std::shared_ptr<UpdateControlling> controller_;
    std::shared_ptr<void> availability_;
};

}  // namespace tarnwick
