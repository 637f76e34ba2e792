#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include "DuplicatesBackend.hpp"

namespace tarnwick {

// The state behind the duplicates window: the stored report, the ticked
// copies, the duplicate worker's activity and the last replacement's result
// line. It never touches files: replacing goes through the backend. Main
// thread only.
class DuplicatesModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasReport READ hasReport NOTIFY reportChanged)
    Q_PROPERTY(QString bytesText READ bytesText NOTIFY reportChanged)
    Q_PROPERTY(QString groupsText READ groupsText NOTIFY reportChanged)
    // One map per stored group: digest, name, countText, bytesText, source
    // and copies (maps of path, shown, created, inSource).
    Q_PROPERTY(QVariantList groups READ groups NOTIFY reportChanged)
    Q_PROPERTY(bool hasBlocked READ hasBlocked NOTIFY reportChanged)
    Q_PROPERTY(QString blockedLabel READ blockedLabel NOTIFY reportChanged)
    // Maps of path, shown and reason.
    Q_PROPERTY(QVariantList blocked READ blocked NOTIFY reportChanged)
    Q_PROPERTY(QString blockedMore READ blockedMore NOTIFY reportChanged)
    // One sentence per folder whose volume cannot share copies, and why.
    Q_PROPERTY(QStringList volumeNotes READ volumeNotes NOTIFY reportChanged)
    Q_PROPERTY(bool running READ running NOTIFY activityChanged)
    Q_PROPERTY(bool showsActivity READ showsActivity NOTIFY activityChanged)
    Q_PROPERTY(bool activityWaiting READ activityWaiting NOTIFY activityChanged)
    Q_PROPERTY(QString activityText READ activityText NOTIFY activityChanged)
    Q_PROPERTY(bool replacing READ replacing NOTIFY replacingChanged)
    Q_PROPERTY(QString banner READ bannerProperty NOTIFY bannerChanged)
    Q_PROPERTY(bool bannerRefusal READ bannerRefusal NOTIFY bannerChanged)
    Q_PROPERTY(QString statusText READ statusProperty NOTIFY statusChanged)
    Q_PROPERTY(QString subtitle READ subtitleProperty NOTIFY statusChanged)
    Q_PROPERTY(bool canRefresh READ canRefresh NOTIFY statusChanged)
    // Grows on every change of the selection; ticks bind to it.
    Q_PROPERTY(int selectionVersion READ selectionVersion NOTIFY selectionChanged)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionChanged)
    Q_PROPERTY(QString selectionText READ selectionText NOTIFY selectionChanged)

public:
    // The replacement's question: message and informative text; true for
    // "Replace with Clones".
    using Confirm = std::function<bool(const std::string& message, const std::string& informative)>;

    explicit DuplicatesModel(DuplicatesBackend& backend, QObject* parent = nullptr);

    // Reads the stored report, keeps the selection sound, then the activity.
    Q_INVOKABLE void reload();
    // Takes a report stored since the last look (by this process or another),
    // then copies the engine's activity and running state, each only when
    // changed.
    Q_INVOKABLE void refreshActivity();
    // Asks, then replaces the ticked copies through the backend.
    Q_INVOKABLE void replaceSelected();
    // The window's Refresh button: a new check, no banner, a reload.
    Q_INVOKABLE void refreshNow();
    Q_INVOKABLE bool isSelected(const QString& path) const;
    Q_INVOKABLE void setTicked(const QString& path, bool ticked);
    Q_INVOKABLE void clearBanner() { setBanner(std::nullopt); }
    // Shows the file selected in the file manager.
    Q_INVOKABLE void reveal(const QString& path) const;

    const std::optional<DedupReport>& report() const { return report_; }
    const std::set<std::string>& selected() const { return selected_; }
    void setSelected(std::set<std::string> paths);
    bool running() const { return running_; }
    const std::optional<DedupActivity>& activity() const { return activity_; }
    bool replacing() const { return replacing_; }
    const std::optional<std::string>& banner() const { return banner_; }
    // `refusal`: the banner says why nothing was done, not a result.
    void setBanner(std::optional<std::string> banner, bool refusal = false);
    bool bannerRefusal() const { return bannerRefusal_; }
    std::optional<std::string> statusText() const;
    std::string subtitle() const;
    std::int64_t selectedBytes() const;

    // The question before a replacement; replaceable so that tests answer.
    Confirm confirm = alert;
    // Opens the file manager at a file; replaceable for the same reason.
    std::function<void(const std::string&)> revealFile;

    static bool alert(const std::string& message, const std::string& informative);
    // The texts of the question for `count` pairs freeing about `bytes`.
    static std::string confirmationMessage(std::size_t count);
    static std::string confirmationInformative(std::int64_t bytes);
    // The one-line result of a replacement.
    static std::string bannerText(const std::vector<DedupResult>& results);
    // "copy" for one, "copies" otherwise.
    static std::string copies(std::int64_t count);
    // The path with the home folder as "~".
    static std::string shownPath(const std::string& path);
    // Dates in the user's locale: abbreviated date, with the short time.
    static std::string dateText(double seconds, bool withTime);

signals:
    void reportChanged();
    void selectionChanged();
    void activityChanged();
    void replacingChanged();
    void bannerChanged();
    void statusChanged();

private:
    void finishReplacing(const std::vector<DedupResult>& results);
    // Publishes the report, keeping the selection sound.
    void take(std::optional<DedupReport> next);
    void copyActivity();
    void publishStatus();
    void rebuildLists();

    bool hasReport() const { return report_.has_value(); }
    QString bytesText() const;
    QString groupsText() const;
    QVariantList groups() const { return groups_; }
    bool hasBlocked() const { return report_ && report_->blockedCount >= 1; }
    QString blockedLabel() const;
    QVariantList blocked() const { return blocked_; }
    QString blockedMore() const;
    QStringList volumeNotes() const { return volumeNotes_; }
    bool showsActivity() const { return running_ || activity_.has_value(); }
    bool activityWaiting() const { return activity_ && activity_->kind == DedupActivity::Kind::waiting; }
    QString activityText() const;
    QString bannerProperty() const { return QString::fromStdString(banner_.value_or("")); }
    QString statusProperty() const { return QString::fromStdString(statusText().value_or("")); }
    QString subtitleProperty() const { return QString::fromStdString(subtitle()); }
    bool canRefresh() const { return !running_ && backend_.dedupMode() != DedupMode::off; }
    int selectionVersion() const { return selectionVersion_; }
    int selectedCount() const { return static_cast<int>(selected_.size()); }
    QString selectionText() const;

    DuplicatesBackend& backend_;
    std::optional<DedupReport> report_;
    std::set<std::string> selected_;
    bool running_ = false;
    std::optional<DedupActivity> activity_;
    bool replacing_ = false;
    std::optional<std::string> banner_;
    bool bannerRefusal_ = false;

    QVariantList groups_;
    QVariantList blocked_;
    QStringList volumeNotes_;
    int selectionVersion_ = 0;
    // What the status properties last announced.
    std::optional<std::string> shownStatus_;
    std::string shownSubtitle_;
    bool shownCanRefresh_ = false;
};

}  // namespace tarnwick
