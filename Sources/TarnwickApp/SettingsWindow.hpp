#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include "AppPrompts.hpp"
#include "Settings/Settings.hpp"

class QQuickView;

namespace tarnwick {

class AppModel;

// The settings window: one per process, made on first use and kept after it
// is closed, so its tab and each tab's selection survive. Its views draw the
// model's settings in force and send every change as one edit through the
// model's apply path; this object holds no settings of its own. Main thread
// only.
class SettingsWindow : public QObject {
    Q_OBJECT
    // The settings in force as their settings.json object.
    Q_PROPERTY(QVariantMap settings READ settingsMap NOTIFY settingsChanged)
    Q_PROPERTY(QString home READ home CONSTANT)

public:
    static constexpr const char* url = "qrc:/TarnwickApp/SettingsWindow.qml";

    SettingsWindow(AppModel& model, std::shared_ptr<AppPrompts> prompts);
    ~SettingsWindow() override;

    // Builds the window on the first call; centres it when it is not shown,
    // then brings it to the front.
    void show();
    QQuickView* view() const { return view_.get(); }

    QVariantMap settingsMap() const { return settings_; }
    QString home() const;

    // One apply edit of a single key of settings.json ("cooldownHours",
    // "dedupMode", …); an unknown key or a value of the wrong kind changes
    // nothing. True when the settings in force include the edit.
    Q_INVOKABLE bool set(const QString& key, const QVariant& value);
    // The same for a key of "churn".
    Q_INVOKABLE bool setChurn(const QString& key, const QVariant& value);
    // The minimum saving as a fraction, kept to whole percent.
    Q_INVOKABLE bool setMinimumSaving(double fraction);

    // Folders to watch.
    Q_INVOKABLE bool addRoot(const QString& path);
    Q_INVOKABLE bool addRootUrl(const QUrl& folder);
    // The open panel of the plus button, above this window.
    Q_INVOKABLE void chooseRoots();
    Q_INVOKABLE bool removeRoot(const QString& path);
    Q_INVOKABLE bool resetRoots();
    Q_INVOKABLE QStringList defaultRoots() const;
    // [{name, path}] of the mounted volumes not yet watched.
    Q_INVOKABLE QVariantList addableVolumes() const;
    Q_INVOKABLE QStringList builtInExcludes() const;

    // Duplicate source folders.
    Q_INVOKABLE bool addSourceFolder(const QUrl& folder);
    Q_INVOKABLE void chooseSourceFolder();
    Q_INVOKABLE bool removeSourceFolder(const QString& entry);
    Q_INVOKABLE bool resetSourceFolders();
    Q_INVOKABLE QStringList defaultSourceFolders() const;
    // A duplicate rescan now; the engine's refusal is ignored.
    Q_INVOKABLE void rescanNow();

    // Rules.
    Q_INVOKABLE bool addRule();
    Q_INVOKABLE bool removeRule(int at);
    Q_INVOKABLE bool moveRules(const QVariantList& fromOffsets, int toOffset);
    // Stores the edited rule when the rule at `at` is still `shown`. True
    // when the editor may close: stored, or dropped with a notice because
    // the rule changed meanwhile.
    Q_INVOKABLE bool saveRule(int at, const QVariantMap& shown, const QVariantMap& edited);
    // [{kind: "plain"|"value", text}] of a rule's sentence.
    Q_INVOKABLE QVariantList segments(const QVariantMap& rule) const;
    Q_INVOKABLE QStringList ruleProblems(const QVariantMap& rule) const;

    // Schedule: [start, end] minutes of the active window, or undefined.
    Q_INVOKABLE QVariant activeWindow(const QString& text) const;
    Q_INVOKABLE bool setWindow(int start, int end);

    // Texts.
    // A login item state ("off", "needsApproval", …) as the General tab words it.
    Q_INVOKABLE QString loginDetail(const QString& state) const;
    Q_INVOKABLE QString abbreviated(const QString& path) const;
    // A path or glob the views hold as settings.json stores it, printed as
    // the cleanup window and the command line print paths; and what a
    // person typed over that printed text, in the stored form again.
    Q_INVOKABLE QString shownPath(const QString& stored) const;
    Q_INVOKABLE QString storedPath(const QString& typed) const;
    Q_INVOKABLE QString sizeLabel(qint64 kib) const;
    Q_INVOKABLE QString number(double value) const;
    // The waits of the churn back-off preview.
    Q_INVOKABLE QVariantList backoffSteps(double base, double cap) const;

    // Files and folders to restore to plain data, chosen above this window.
    Q_INVOKABLE void chooseAndDecompress();

    // Items of the support folder: "settings.json", "tarnwick.log", …
    Q_INVOKABLE QString supportPath(const QString& name) const;
    // The item's "~" path, or with `size` its name and size when readable.
    Q_INVOKABLE QString locationHint(const QString& name, bool size) const;
    Q_INVOKABLE void openItem(const QString& name);
    Q_INVOKABLE void revealItem(const QString& name);

    // The decoding of a rule object of the views; undecodable parts are
    // left unset.
    static SettingsRule ruleFrom(const QVariantMap& rule);
    static QVariantMap ruleMap(const SettingsRule& rule);
    static std::vector<double> backoff(double base, double cap);

signals:
    void settingsChanged();

private slots:
    void followTitle();
    void keepOnScreen();

private:
    bool edit(const std::function<void(Settings&)>& change);
    void follow();

    AppModel& model_;
    std::shared_ptr<AppPrompts> prompts_;
    QVariantMap settings_;
    std::unique_ptr<QQuickView> view_;
};

}  // namespace tarnwick
