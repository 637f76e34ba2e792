/*
 * Turns the backend's duplicate state into the rows and texts of a window, and the user's ticks
 * into a replacement request. State comes in by reload or refreshActivity: take installs a report,
 * settles the ticks and rebuilds the rows, then copyActivity and publishStatus signal only what
 * differs from the values last shown. Going out, replaceSelected pairs each ticked copy with its
 * group's source, asks the user and hands the pairs to the backend; finishReplacing shows the
 * outcome and reloads. Ticks are kept as raw paths, while the views see only encoded keys.
 */
#include "DuplicatesModel.hpp"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QVariantMap>

#include "FileManagerReveal.hpp"
#include "ModalDialogs.hpp"
#include "QtPrompts.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Foundation/CountFormatter.hpp"
#include "Foundation/PathText.hpp"

namespace tarnwick {

namespace {

QString toQ(const std::string& text) { return QString::fromStdString(text); }

// A path as the views hand it back: the stored form keeps every byte of a
// name that is not UTF-8, which a QString would not.
QString pathKey(const std::string& path) { return toQ(PathText::encoded(path)); }
// A key that does not decode becomes the empty path instead of an error.
std::string pathOf(const QString& key) { return PathText::decoded(key.toStdString()).value_or(std::string()); }

std::string size(std::int64_t bytes) { return ByteCountFormatter::fileSize(bytes); }

// A name or path as the window shows it: escaped as the cleanup window
// escapes it, so a name that is not UTF-8 or holds a newline shows whole.
QString printableText(const std::string& text) { return toQ(PathText::printable(text)); }

// "/a/b.txt" gives "b.txt"; a path without a slash comes back whole.
std::string fileNameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why a result was kept, for the banner.
std::string keptReason(const DedupOutcome& outcome) {
    // A replaced result falls through to the empty text; bannerText asks only about the other
    // kinds.
    switch (outcome.kind) {
        case DedupOutcome::Kind::skipped:
        case DedupOutcome::Kind::blocked: return outcome.reason;
        case DedupOutcome::Kind::changedDuringOperation: return "changed meanwhile";
        case DedupOutcome::Kind::differs: return "content differs";
        case DedupOutcome::Kind::replaced: break;
    }
    return {};
}

// "path" is the key the views hand back to setTicked and reveal. "shown" is shortened and escaped
// for reading, so it must not be used as a key.
QVariantMap fileEntry(const DedupFile& file) {
    return {{"path", pathKey(file.path)},
            {"shown", printableText(DuplicatesModel::shownPath(file.path))},
            {"created", toQ("Created " + DuplicatesModel::dateText(static_cast<double>(file.birth), false))},
            {"inSource", file.inSource}};
}

}  // namespace

DuplicatesModel::DuplicatesModel(DuplicatesBackend& backend, QObject* parent)
    : QObject(parent), revealFile([](const std::string& path) { FileManagerReveal::reveal(path); }), backend_(backend) {
    // The baseline for publishStatus. No report is read here, so the first reload signals a status
    // change only if something differs from these values.
    shownCanRefresh_ = canRefresh();
    shownSubtitle_ = subtitle();
    shownStatus_ = statusText();
}

// Takes the stored report even when it equals the present one, so the rows are rebuilt on each
// call; refreshActivity skips that.
void DuplicatesModel::reload() {
    take(backend_.dedupReport());
    copyActivity();
}

// Installs a report and settles the ticks. The first report, or one from another check, has every
// copy ticked; a changed report of the same check keeps only the ticks still listed. With a and b
// ticked and b and c in the new report, the same scannedAt leaves b, another one ticks b and c.
void DuplicatesModel::take(std::optional<DedupReport> next) {
    std::set<std::string> all;
    if (next)
        for (const auto& group : next->groups)
            for (const auto& copy : group.copies) all.insert(copy.path);
    std::set<std::string> selection;
    if (!next) {
        // Nothing to tick.
    } else if (!report_ || report_->scannedAt != next->scannedAt) {
        selection = all;
    } else {
        for (const auto& path : selected_)
            if (all.count(path) != 0) selection.insert(path);
    }
    // The members change only from here on: the choice above needs the old ticks and the old
    // report's scannedAt, and next is moved from below.
    selected_ = std::move(selection);
    report_ = std::move(next);
    volumeNotes_.clear();
    for (const auto& note : backend_.dedupFoldersWithoutClones())
        volumeNotes_.push_back(toQ(note.text(PathText::printable(shownPath(note.folder)))));
    rebuildLists();
    // The selection's size depends on the report too.
    ++selectionVersion_;
    emit selectionChanged();
    // The groups' rows are drawn anew: not under an open alert.
    ModalDialogs::announce(this, &DuplicatesModel::reportChanged);
}

void DuplicatesModel::refreshActivity() {
    // Another process (tarnwick watch) stores its checks and replacements in
    // the same state, and tells this one nothing: a report stored since is
    // taken as soon as it is there.
    std::optional<DedupReport> stored = backend_.dedupReport();
    // An equal report is left alone, so repeated calls do not redraw the rows.
    if (stored != report_) take(std::move(stored));
    copyActivity();
}

void DuplicatesModel::copyActivity() {
    const std::optional<DedupActivity> current = backend_.dedupActivity();
    // Either the engine's own work or a replacement started by the application model counts as
    // busy.
    const bool busy = backend_.dedupRunning() || backend_.dedupTaskRunning();
    bool changed = false;
    if (current != activity_) {
        activity_ = current;
        changed = true;
    }
    if (busy != running_) {
        running_ = busy;
        changed = true;
    }
    if (changed) emit activityChanged();
    // Runs even when the activity is unchanged: the status also depends on the mode, dry run, the
    // saved totals and the clock, which the comparisons above do not see.
    publishStatus();
}

// Works out the three values afresh and stays silent if all equal those last shown. It reads
// running_ through subtitle, so copyActivity updates that first.
void DuplicatesModel::publishStatus() {
    const auto status = statusText();
    const auto sub = subtitle();
    const bool refreshable = canRefresh();
    if (status == shownStatus_ && sub == shownSubtitle_ && refreshable == shownCanRefresh_) return;
    shownStatus_ = status;
    shownSubtitle_ = sub;
    shownCanRefresh_ = refreshable;
    emit statusChanged();
}

void DuplicatesModel::setSelected(std::set<std::string> paths) {
    if (paths == selected_) return;
    selected_ = std::move(paths);
    ++selectionVersion_;
    emit selectionChanged();
}

bool DuplicatesModel::isSelected(const QString& path) const { return selected_.count(pathOf(path)) != 0; }

// Edits a copy of the set, so that setSelected can compare it with the old one and signal only a
// real change.
void DuplicatesModel::setTicked(const QString& path, bool ticked) {
    std::set<std::string> paths = selected_;
    if (ticked) paths.insert(pathOf(path));
    else paths.erase(pathOf(path));
    setSelected(std::move(paths));
}

void DuplicatesModel::setBanner(std::optional<std::string> banner, bool refusal) {
    // Both parts are compared: the same text turning into a refusal still signals.
    if (banner == banner_ && refusal == bannerRefusal_) return;
    banner_ = std::move(banner);
    bannerRefusal_ = refusal;
    emit bannerChanged();
}

void DuplicatesModel::reveal(const QString& path) const {
    if (revealFile) revealFile(pathOf(path));
}

void DuplicatesModel::refreshNow() {
    backend_.refreshDuplicates();
    setBanner(std::nullopt);
    // Comes after the request, so any activity it started at once shows straight away.
    reload();
}

// Walks the report and not the ticks, so a ticked path that is not listed adds nothing.
std::int64_t DuplicatesModel::selectedBytes() const {
    if (!report_) return 0;
    std::int64_t sum = 0;
    for (const auto& group : report_->groups)
        for (const auto& copy : group.copies)
            if (selected_.count(copy.path) != 0) sum += copy.bytes;
    return sum;
}

// Builds the status from the sentences that apply, joined by single spaces. There is none at all
// when detection is off.
std::optional<std::string> DuplicatesModel::statusText() const {
    const DedupMode mode = backend_.dedupMode();
    if (mode == DedupMode::off) return std::nullopt;
    std::vector<std::string> sentences;
    // A scannedAt of 0 is not shown as a date.
    if (report_ && report_->scannedAt >= 1)
        sentences.push_back("Last check " + dateText(static_cast<double>(report_->scannedAt), true) + ".");
    if (const auto next = backend_.dedupNextCheck()) {
        // A check that is due reads "now": with next at 1000, that holds from a clock of 1000 on,
        // while at 999 the date is shown.
        const std::string when = *next <= backend_.now() ? "now" : "after " + dateText(*next, true);
        sentences.push_back("Next check " + when + ", when the computer is idle.");
    }
    // Tested before plain automatic mode, which would match too and promise replacements.
    if (mode == DedupMode::automatic && backend_.dryRunOn())
        sentences.emplace_back("Automatic, but dry run is on: nothing is replaced until you turn dry run off.");
    else if (mode == DedupMode::automatic)
        sentences.emplace_back(
            "Automatic: each check replaces every copy listed here after a byte-by-byte comparison; recently "
            "changed copies wait.");
    else
        sentences.emplace_back("Suggest: Tarnwick lists the copies; you choose what to replace.");
    const auto [count, bytes] = backend_.dedupSavedTotals();
    if (count >= 1)
        sentences.push_back("So far " + CountFormatter::grouped(count) + " " + copies(count) + " replaced, " +
                            size(bytes) + " freed.");
    std::string text;
    for (const auto& sentence : sentences) text += (text.empty() ? "" : " ") + sentence;
    return text;
}

// The first case that holds wins: a held report hides the text about the first check, and mode off
// hides both.
std::string DuplicatesModel::subtitle() const {
    if (backend_.dedupMode() == DedupMode::off) return "Duplicate detection is off. Turn it on in Settings › Duplicates.";
    if (report_)
        return "Each selected copy becomes a copy-on-write clone of its source: same name, place and dates, no extra "
               "space. Files in source folders are never replaced.";
    if (running_) return "The first check is running. It reads only files that share a size with another file.";
    return "Not checked yet. Refresh starts a check (after one walk to build the file map).";
}

void DuplicatesModel::replaceSelected() {
    if (!report_ || selected_.empty() || replacing_) return;
    // Asked before the alert, so the user does not confirm something that cannot run.
    if (auto why = backend_.replaceRefusal()) {
        setBanner("Not done: " + *why, true);
        return;
    }
    // Gathered before the alert opens, so a report taken meanwhile cannot change which copies the
    // user agreed to. Each pair is the copy first, then its source.
    std::vector<DedupPair> pairs;
    for (const auto& group : report_->groups)
        for (const auto& copy : group.copies)
            if (selected_.count(copy.path) != 0) pairs.push_back({copy.path, group.source.path});
    if (!confirm || !confirm(confirmationMessage(pairs.size()), confirmationInformative(selectedBytes()))) return;
    // Set before the backend is called: a refused request calls back at once, and setting the flag
    // afterwards would leave it on for good.
    replacing_ = true;
    emit replacingChanged();
    // The result may arrive after the model is gone; the pointer is then null and the result is
    // dropped.
    QPointer<DuplicatesModel> self(this);
    backend_.replace(std::move(pairs), [self](std::vector<DedupResult> results) {
        if (self) self->finishReplacing(results);
    });
}

void DuplicatesModel::finishReplacing(const std::vector<DedupResult>& results) {
    replacing_ = false;
    emit replacingChanged();
    setBanner(bannerText(results));
    reload();
}

std::string DuplicatesModel::confirmationMessage(std::size_t count) {
    return "Replace " + std::to_string(count) + " " + copies(static_cast<std::int64_t>(count)) + " with clones?";
}

std::string DuplicatesModel::confirmationInformative(std::int64_t bytes) {
    return "Frees about " + size(bytes) +
           ". Each copy keeps its name, folder and dates. Each file is compared byte by byte with its source just "
           "before; a file that changed is skipped.";
}

// Sums up a finished request. Up to three kept files are named with their reasons, in result
// order, but the numbers cover all results: of 5 with 1 replaced, it says "Replaced 1 of 5" and
// "Kept 4:" followed by three names.
std::string DuplicatesModel::bannerText(const std::vector<DedupResult>& results) {
    std::size_t replaced = 0;
    std::int64_t saved = 0;
    std::vector<std::string> named;
    for (const auto& result : results) {
        if (result.outcome.kind == DedupOutcome::Kind::replaced) {
            ++replaced;
            saved += result.outcome.savedBytes;
        } else if (named.size() < 3) {
            named.push_back(PathText::printable(fileNameOf(result.copy)) + " (" + keptReason(result.outcome) + ")");
        }
    }
    std::string text = "Replaced " + std::to_string(replaced) + " of " + std::to_string(results.size()) + ", freed " +
                       size(saved) + ".";
    const std::size_t kept = results.size() - replaced;
    if (kept >= 1) {
        text += " Kept " + std::to_string(kept) + ": ";
        for (std::size_t i = 0; i < named.size(); ++i) text += (i == 0 ? "" : ", ") + named[i];
    }
    return text;
}

std::string DuplicatesModel::copies(std::int64_t count) { return count == 1 ? "copy" : "copies"; }

// Shortens the home folder to "~". The character after it must be a slash: with home "/home/u",
// "/home/u/x" becomes "~/x" but "/home/us/x" stays. An empty or root home shortens nothing.
std::string DuplicatesModel::shownPath(const std::string& path) {
    const std::string home = QDir::homePath().toStdString();
    if (home.empty() || home == "/") return path;
    if (path == home) return "~";
    if (path.size() > home.size() && path.compare(0, home.size(), home) == 0 && path[home.size()] == '/')
        return "~" + path.substr(home.size());
    return path;
}

std::string DuplicatesModel::dateText(double seconds, bool withTime) {
    const QLocale locale;
    // The abbreviated style: the long date without its weekday, months
    // shortened ("Dec 15, 2026").
    QString format = locale.dateFormat(QLocale::LongFormat);
    // "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy" here and "MMM d, yyyy" on the next line.
    format.remove(QStringLiteral("dddd, ")).remove(QStringLiteral("dddd "));
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    const QDateTime when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds));
    QString text = locale.toString(when.date(), format);
    if (withTime) {
        // Hours and minutes only: some locales' short time (C among them) has seconds.
        QString time = locale.timeFormat(QLocale::ShortFormat);
        // Drops the seconds with their separator: "HH:mm:ss" becomes "HH:mm".
        time.remove(QRegularExpression(QStringLiteral("[:.]ss")));
        text += " " + locale.toString(when.time(), time);
    }
    return text.toStdString();
}

bool DuplicatesModel::alert(const std::string& message, const std::string& informative) {
    return QtPrompts::confirm(message, informative, "Replace with Clones");
}

void DuplicatesModel::rebuildLists() {
    // Cleared before the check below, so that losing the report also empties both lists.
    groups_.clear();
    blocked_.clear();
    if (!report_) return;
    for (const auto& group : report_->groups) {
        QVariantList copyList;
        for (const auto& copy : group.copies) copyList.push_back(fileEntry(copy));
        // The count includes the source, hence the + 1: a source with two copies reads "3 copies".
        groups_.push_back(QVariantMap{
            {"digest", toQ(group.digest)},
            {"name", printableText(fileNameOf(group.source.path))},
            {"countText", toQ(std::to_string(group.copies.size() + 1) + " copies · identical content")},
            {"bytesText", toQ(size(group.bytes()))},
            {"source", fileEntry(group.source)},
            {"copies", copyList}});
    }
    for (const auto& entry : report_->blocked)
        blocked_.push_back(QVariantMap{{"path", pathKey(entry.path)}, {"shown", printableText(shownPath(entry.path))}, {"reason", toQ(entry.reason)}});
}

QString DuplicatesModel::bytesText() const { return toQ(size(report_ ? report_->bytes : 0)); }

QString DuplicatesModel::groupsText() const {
    return toQ("in " + std::to_string(report_ ? report_->groupCount : 0) + " groups of identical files");
}

// Uses the report's totals, since the list of blocked files may be shorter than their count.
QString DuplicatesModel::blockedLabel() const {
    if (!report_) return {};
    return toQ("Cannot be replaced: " + CountFormatter::grouped(report_->blockedCount) + " " + copies(report_->blockedCount) +
             ", " + size(report_->blockedBytes));
}

// With 120 blocked and 50 listed this reads "and 70 more"; it is empty when all are listed.
QString DuplicatesModel::blockedMore() const {
    if (!report_) return {};
    const auto listed = static_cast<std::int64_t>(report_->blocked.size());
    if (report_->blockedCount <= listed) return {};
    return toQ("and " + CountFormatter::grouped(report_->blockedCount - listed) + " more");
}

// The plain text stands in when work runs but the engine names no activity, since running_ also
// covers replacements.
QString DuplicatesModel::activityText() const {
    if (activity_) return toQ(activity_->displayText());
    return running_ ? QStringLiteral("Checking…") : QString();
}

// The count is that of the ticks, while the size comes from the report's listed copies.
QString DuplicatesModel::selectionText() const {
    const auto count = static_cast<std::int64_t>(selected_.size());
    return toQ(std::to_string(count) + " " + copies(count) + " selected · " + size(selectedBytes()));
}

}  // namespace tarnwick
