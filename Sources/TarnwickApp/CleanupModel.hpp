#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>

#include "CleanupBackend.hpp"

namespace tarnwick {

// The item whose exclude sheet is open.
struct ExcludeRequest {
    WasteReportItem item;
    bool operator==(const ExcludeRequest&) const = default;
};

// The state behind one cleanup window: the report without what the user's
// rules exclude, the selection, the open categories, the high-risk
// acknowledgement and the outcomes of the last move and tool command. It
// never touches files; both actions go through the backend. Main thread only.
class CleanupModel : public QObject {
    Q_OBJECT
    // The report drawn as the window shows it (texts made here).
    Q_PROPERTY(QVariantList categories READ categoriesProperty NOTIFY changed)
    Q_PROPERTY(QVariantList toolEntries READ toolEntriesProperty NOTIFY changed)
    Q_PROPERTY(bool collecting READ collecting NOTIFY changed)
    Q_PROPERTY(QString movableText READ movableText NOTIFY changed)
    Q_PROPERTY(QString headline READ headlineProperty NOTIFY changed)
    Q_PROPERTY(QString toolLine READ toolLine NOTIFY changed)
    Q_PROPERTY(QString checkTime READ checkTimeProperty NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QString toolHint READ toolHint NOTIFY changed)
    Q_PROPERTY(bool canRunCommands READ canRunCommands NOTIFY changed)
    Q_PROPERTY(int selectionCount READ selectionCount NOTIFY changed)
    Q_PROPERTY(QString selectionSummary READ selectionSummaryProperty NOTIFY changed)
    Q_PROPERTY(bool highRiskSelected READ highRiskSelected NOTIFY changed)
    Q_PROPERTY(bool highRiskTick READ highRiskTick WRITE setHighRiskTick NOTIFY changed)
    Q_PROPERTY(QString highRiskText READ highRiskText NOTIFY changed)
    Q_PROPERTY(bool canMove READ canMove NOTIFY changed)
    Q_PROPERTY(bool moving READ moving NOTIFY changed)
    Q_PROPERTY(bool hasResult READ hasResult NOTIFY changed)
    Q_PROPERTY(QString resultSummary READ resultSummary NOTIFY changed)
    Q_PROPERTY(QVariantList resultSkipped READ resultSkipped NOTIFY changed)
    Q_PROPERTY(bool hasCommandResult READ hasCommandResult NOTIFY changed)
    Q_PROPERTY(QString commandResultCommand READ commandResultCommand NOTIFY changed)
    Q_PROPERTY(QString commandResultMessage READ commandResultMessage NOTIFY changed)
    Q_PROPERTY(QString runningCommand READ runningCommandProperty NOTIFY changed)
    Q_PROPERTY(bool excludeOpen READ excludeOpen NOTIFY changed)
    Q_PROPERTY(QString excludePath READ excludePath NOTIFY changed)
    Q_PROPERTY(QString excludeProposal READ excludeProposal NOTIFY changed)

public:
    using Confirmation = std::function<bool(const std::string& title, const std::string& text)>;

    // Keeps the backend (which outlives the model) and reloads once.
    explicit CleanupModel(CleanupBackend& backend, QObject* parent = nullptr);

    static constexpr std::size_t listed = 10;

    // Published state.
    const WasteReport& report() const { return report_; }
    const std::set<std::string>& selection() const { return selection_; }
    const std::set<std::string>& expanded() const { return expanded_; }
    bool highRiskTick() const { return highRiskTick_; }
    bool moving() const { return moving_; }
    const std::optional<WasteMoveResult>& result() const { return result_; }
    const std::optional<ExcludeRequest>& excluding() const { return excluding_; }
    const std::optional<std::string>& runningCommand() const { return runningCommand_; }
    const std::optional<CleanupCommandResult>& commandResult() const { return commandResult_; }

    // Replaceable confirmations; by default modal alerts.
    Confirmation confirmCommand = &CleanupModel::commandAlert;
    Confirmation confirm = &CleanupModel::alert;
    // Shows an item in the file manager; replaceable.
    std::function<void(const std::string&)> reveal;

    // Derived values.
    std::vector<WasteReportItem> items() const;
    std::vector<WasteReportItem> selectedItems() const;
    std::int64_t selectedBytes() const;
    bool highRiskSelected() const;
    bool canMove() const;
    // 0: none of its selectable items selected (or it has none), 2: all, 1: some.
    int categoryState(const WasteCategoryReport& category) const;
    // The Move to Trash alert's title and text.
    std::pair<std::string, std::string> confirmation() const;

    // Operations.
    Q_INVOKABLE void reload();
    void toggle(const WasteCategoryReport& category);
    void selectItem(const std::string& path);
    bool supportsCommand(const std::string& text) const;
    // Confirms and runs a tool command; the outcome lands in commandResult.
    void runCommand(const std::string& text);
    // Confirms and moves the selection; the outcome lands in result.
    Q_INVOKABLE void moveToTrash();
    void exclude(const ExcludeRequest& request, bool pattern, const std::string& text);
    void setSelection(std::set<std::string> paths);
    void setExcluding(std::optional<ExcludeRequest> request);
    void setHighRiskTick(bool on);
    void setExpanded(std::set<std::string> ids);
    void setResult(std::optional<WasteMoveResult> value);
    void setCommandResult(std::optional<CleanupCommandResult> value);

    // What the views call.
    Q_INVOKABLE void toggleCategory(const QString& id);
    Q_INVOKABLE void toggleExpanded(const QString& id);
    Q_INVOKABLE void toggleItem(const QString& path);
    Q_INVOKABLE void deselectAll();
    Q_INVOKABLE void refreshNow();
    Q_INVOKABLE bool supportsCommandText(const QString& text) const { return supportsCommand(text.toStdString()); }
    Q_INVOKABLE void runCommandText(const QString& text) { runCommand(text.toStdString()); }
    Q_INVOKABLE void copyCommand(const QString& text) const;
    Q_INVOKABLE void revealItem(const QString& path);
    Q_INVOKABLE void requestExclude(const QString& path);
    Q_INVOKABLE void cancelExclude() { setExcluding(std::nullopt); }
    Q_INVOKABLE void excludeCurrent(bool pattern, const QString& text);
    Q_INVOKABLE bool excludeValid(const QString& pattern) const { return patternValid(pattern.toStdString()); }
    Q_INVOKABLE QString excludeCaption(const QString& pattern) const;
    Q_INVOKABLE void dismissResult() { setResult(std::nullopt); }
    Q_INVOKABLE void dismissCommandResult() { setCommandResult(std::nullopt); }
    Q_INVOKABLE QString fileSize(qint64 bytes) const;

    // The standard alerts: "Move to Trash" (default) and "Cancel"; "Cancel"
    // (default) and "Run Now" in warning style. True only for the first
    // named action.
    static bool alert(const std::string& title, const std::string& text);
    static bool commandAlert(const std::string& title, const std::string& text);

    // Texts of the window, made here so that they are tested once.
    static std::string categoryTitle(const std::string& id);
    static std::string categorySentence(const WasteCategoryReport& category);
    static std::string itemDetail(const WasteReportItem& item, std::int64_t now);
    static std::string headline(const WasteReport& report);
    static std::string checkTime(const WasteReport& report, std::int64_t now);
    static std::string relativeTime(std::int64_t seconds);
    static std::string displayPath(const std::string& path, const std::string& home);
    static std::string selectionSummary(std::size_t count, std::int64_t bytes);
    static std::string riskName(WasteEntry::Risk risk);
    // The exclude sheet's pattern check: not blank once spaces and tabs are
    // trimmed, and a glob without a problem as typed.
    static bool patternValid(const std::string& pattern);
    // "Matches N item(s) now, SIZE." or the red hint.
    std::string matchCaption(const std::string& pattern) const;

    static constexpr const char* commandTitle = "Run cleanup command now?";

signals:
    void changed();

private:
    // Emits changed, which redraws the rows; while an alert is open, once it
    // has closed (see ModalDialogs).
    void announce();
    std::vector<std::string> selectablePaths(const WasteCategoryReport& category) const;
    void clearTickUnlessHighRisk();
    const WasteCategoryReport* category(const std::string& id) const;
    std::optional<WasteReportItem> listedItem(const std::string& path) const;

    QVariantList categoriesProperty() const;
    QVariantList toolEntriesProperty() const;
    bool collecting() const { return report_.collecting; }
    bool canRunCommands() const { return backend_.canRunCleanupCommands(); }
    QString movableText() const;
    QString headlineProperty() const { return QString::fromStdString(headline(report_)); }
    QString toolLine() const;
    QString checkTimeProperty() const;
    QString emptyText() const;
    QString toolHint() const;
    int selectionCount() const { return static_cast<int>(selection_.size()); }
    QString selectionSummaryProperty() const;
    QString highRiskText() const;
    bool hasResult() const { return result_.has_value(); }
    QString resultSummary() const;
    QVariantList resultSkipped() const;
    bool hasCommandResult() const { return commandResult_.has_value(); }
    QString commandResultCommand() const;
    QString commandResultMessage() const;
    QString runningCommandProperty() const { return QString::fromStdString(runningCommand_.value_or("")); }
    bool excludeOpen() const { return excluding_.has_value(); }
    QString excludePath() const;
    QString excludeProposal() const;

    CleanupBackend& backend_;
    WasteReport report_;
    std::set<std::string> selection_;
    std::set<std::string> expanded_;
    bool highRiskTick_ = false;
    bool moving_ = false;
    std::optional<WasteMoveResult> result_;
    std::optional<ExcludeRequest> excluding_;
    std::optional<std::string> runningCommand_;
    std::optional<CleanupCommandResult> commandResult_;
};

}  // namespace tarnwick
