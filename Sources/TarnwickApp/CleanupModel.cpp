/*
 * Keeps the state behind the cleanup window: the latest report, the chosen paths, the high-risk
 * tick and the outcome of the last move or command. reload takes a report from the backend, drops
 * what the settings exclude and prunes the selection to match; a finished move, a finished command
 * and a saved exclusion all end in it. The published texts are derived from that state when they
 * are read, so a change needs only an announcement. A move and a command bar each other through
 * moving_ and runningCommand_, and their answers arrive in callbacks that first check whether the
 * model still exists.
 */
#include "CleanupModel.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVariantMap>

#include "FileManagerReveal.hpp"
#include "ModalDialogs.hpp"
#include "QtPrompts.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Foundation/Glob.hpp"
#include "Foundation/PathText.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "Settings/PathPolicy.hpp"

namespace tarnwick {

namespace {

QString qtText(const std::string& text) { return QString::fromStdString(text); }

// Only adds an s, so callers must pass words with a regular plural: 1 gives "1 item", 0 gives "0
// items".
std::string plural(std::int64_t n, const std::string& word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string lastComponent(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path as the views hand it back, every byte kept, and as they show it.
QString itemPathKey(const std::string& path) { return qtText(PathText::encoded(path)); }
// Undoes itemPathKey. A key that does not decode becomes an empty path instead of an error.
std::string itemPathOf(const QString& key) { return PathText::decoded(key.toStdString()).value_or(std::string()); }
QString shown(const std::string& text) { return qtText(PathText::printable(text)); }

// An item inside another chosen item that moves whole goes with it: its
// bytes are in that item's line already.
bool goesWithAnother(const WasteReportItem& item, const std::vector<WasteReportItem>& chosen) {
    // Looks at chosen items of all categories. An item taken for its old files only does not cover
    // what lies inside it, since it does not move whole.
    return std::any_of(chosen.begin(), chosen.end(), [&](const WasteReportItem& other) {
        return other.path != item.path && !other.oldFilesOnly && PathPolicy::contains(other.path, item.path);
    });
}

}  // namespace

// reveal starts as the file manager's and is a replaceable hook; the first reload fills the report
// before a view can read it.
CleanupModel::CleanupModel(CleanupBackend& backend, QObject* parent)
    : QObject(parent), reveal([](const std::string& path) { FileManagerReveal::reveal(path); }), backend_(backend) {
    reload();
}

// --- derived values ---

std::vector<WasteReportItem> CleanupModel::items() const {
    // Holds just the listed top items of each category. What a category counts beyond those cannot
    // be selected or looked up here.
    std::vector<WasteReportItem> all;
    for (const auto& category : report_.categories) all.insert(all.end(), category.top.begin(), category.top.end());
    return all;
}

// The selection stores paths only, so the items are looked up in the current report each time and
// a path that is no longer listed is passed over.
std::vector<WasteReportItem> CleanupModel::selectedItems() const {
    std::vector<WasteReportItem> chosen;
    for (const auto& item : items())
        if (selection_.count(item.path)) chosen.push_back(item);
    return chosen;
}

// With /a at 100 bytes and /a/b at 30 both chosen, the sum is 100; it is 130 if /a is taken for
// its old files only.
std::int64_t CleanupModel::selectedBytes() const {
    const auto chosen = selectedItems();
    std::int64_t sum = 0;
    for (const auto& item : chosen)
        if (!goesWithAnother(item, chosen)) sum += item.bytes;
    return sum;
}

bool CleanupModel::highRiskSelected() const {
    const auto chosen = selectedItems();
    return std::any_of(chosen.begin(), chosen.end(),
                       [](const WasteReportItem& i) { return i.risk == WasteEntry::Risk::high; });
}

// High-risk items need the tick as well. A running move or command blocks another move.
bool CleanupModel::canMove() const {
    return !selection_.empty() && !moving_ && !runningCommand_ && (!highRiskSelected() || highRiskTick_);
}

// Items with a preferred tool are left to that tool's command. reload, toggle and categoryState
// share this list, so such items never count against a fully ticked category.
std::vector<std::string> CleanupModel::selectablePaths(const WasteCategoryReport& category) const {
    std::vector<std::string> paths;
    for (const auto& item : category.top)
        if (!item.preferredTool) paths.push_back(item.path);
    return paths;
}

// 0 is none, 1 some, 2 all chosen: two of three paths give 1. None is tested first, so a category
// without selectable paths gives 0 and not 2.
int CleanupModel::categoryState(const WasteCategoryReport& category) const {
    const auto paths = selectablePaths(category);
    const auto chosen = std::count_if(paths.begin(), paths.end(), [this](const auto& p) { return selection_.count(p); });
    if (chosen == 0) return 0;
    return chosen == static_cast<std::ptrdiff_t>(paths.size()) ? 2 : 1;
}

// Counts include each chosen item, but sizes leave out those that go with another one, as
// selectedBytes does. The category lines therefore add up to the total in the title.
std::pair<std::string, std::string> CleanupModel::confirmation() const {
    const auto chosen = selectedItems();
    const std::string title = "Move " + plural(static_cast<std::int64_t>(chosen.size()), "item") + " (" +
                              ByteCountFormatter::fileSize(selectedBytes()) + ") to the Trash?";
    std::string lines;
    for (const auto& category : report_.categories) {
        std::int64_t count = 0;
        std::int64_t bytes = 0;
        for (const auto& item : category.top) {
            if (!selection_.count(item.path)) continue;
            ++count;
            // chosen spans all categories, so an item can count here with no bytes because its
            // parent stands in another category's line.
            if (!goesWithAnother(item, chosen)) bytes += item.bytes;
        }
        if (count == 0) continue;
        if (!lines.empty()) lines += "\n";
        lines += categoryTitle(category.category) + ": " + plural(count, "item") + ", " +
                 ByteCountFormatter::fileSize(bytes);
    }
    return {title, lines + "\n\nYou can put them back from the Trash. Each item is checked again first; one that "
                           "changed or is open in an app stays where it is."};
}

// --- operations ---

void CleanupModel::reload() {
    // Exclusions are applied to each new report, so a changed setting takes effect with the next
    // reload.
    report_ = backend_.wasteReport(listed).excluding(backend_.settings());
    // A chosen path survives only if it is still listed and still selectable; one that vanished or
    // now has a preferred tool drops out.
    std::set<std::string> kept;
    for (const auto& category : report_.categories)
        for (const auto& path : selectablePaths(category))
            if (selection_.count(path)) kept.insert(path);
    selection_ = std::move(kept);
    clearTickUnlessHighRisk();
    announce();
}

void CleanupModel::announce() { ModalDialogs::announce(this, &CleanupModel::changed); }

// The tick is consent to the high-risk items chosen now. It goes with the last of them, so
// choosing another one later asks again.
void CleanupModel::clearTickUnlessHighRisk() {
    if (!highRiskSelected()) highRiskTick_ = false;
}

// A partly chosen category is filled up first; only a fully chosen one is cleared.
void CleanupModel::toggle(const WasteCategoryReport& category) {
    const auto paths = selectablePaths(category);
    // Read before the loop, which changes the selection that this state is computed from.
    const bool all = categoryState(category) == 2;
    for (const auto& path : paths) {
        if (all) selection_.erase(path);
        else selection_.insert(path);
    }
    clearTickUnlessHighRisk();
    announce();
}

// Flips the choice: a chosen path is removed, another one added. Unlisted paths and items left to
// their tool are ignored.
void CleanupModel::selectItem(const std::string& path) {
    const auto item = listedItem(path);
    if (!item || item->preferredTool) return;
    if (!selection_.erase(path)) selection_.insert(path);
    clearTickUnlessHighRisk();
    announce();
}

// Stays true for catalogued commands while one is running, even if the backend refuses new ones
// during that time.
bool CleanupModel::supportsCommand(const std::string& text) const {
    return (backend_.canRunCleanupCommands() || runningCommand_) && CleanupCommand::supported(text).has_value();
}

// Runs a catalogued command after several gates: nothing else under way, the text in the
// catalogue, the current report suggesting it, the tool found and the user agreeing. Each later
// exit either stores a result or gives the command slot back.
void CleanupModel::runCommand(const std::string& text) {
    if (!backend_.canRunCleanupCommands() || moving_ || runningCommand_) return;
    const auto command = CleanupCommand::supported(text);
    if (!command) return;
    // Being in the catalogue is not enough: an item or a tool entry of the current report must
    // name exactly this command.
    const auto all = items();
    const bool suggested =
        std::any_of(all.begin(), all.end(), [&](const WasteReportItem& i) { return i.preferredTool == text; }) ||
        std::any_of(report_.toolEntries.begin(), report_.toolEntries.end(),
                    [&](const WasteToolEntry& e) { return e.tool == text; });
    if (!suggested) return;
    const auto executable = backend_.cleanupExecutable(*command);
    if (!executable) {
        setCommandResult(CleanupCommandResult{
            text, "Could not find " + command->executable + ". Use Copy Command to run it in your configured Terminal."});
        return;
    }
    // Taken before the question is asked, because events are still handled while a dialog is open;
    // from here on canMove and a second runCommand refuse. Every path below must release it.
    runningCommand_ = text;
    announce();
    const std::string body =
        text + "\nExecutable: " + *executable +
        "\n\nThis tool applies its own configuration and cleanup rules to its entire cache or device set, not just the "
        "listed item or old files. Recently used data may also be removed. Files are not moved to the Trash and cannot "
        "be restored from it. Downloads or rebuilds may be needed afterwards. No administrator privileges will be "
        "requested. Quitting or installing an update waits for the command, up to five minutes. Force-quitting can "
        "leave tools running.";
    if (!confirmCommand(commandTitle, body)) {
        runningCommand_.reset();
        announce();
        return;
    }
    // Asked again because the answer may have changed while the dialog was open.
    if (!backend_.canRunCleanupCommands()) {
        commandResult_ = CleanupCommandResult{
            text, "Not run: Tarnwick is finishing, installing an update, or another cleanup has started."};
        runningCommand_.reset();
        announce();
        return;
    }
    // The command may outlast the model; the guarded pointer turns null when the model is deleted,
    // and the callback then does nothing.
    QPointer<CleanupModel> self(this);
    backend_.runCleanupCommand(*command, *executable, [self](CleanupCommandResult r) {
        if (!self) return;
        self->commandResult_ = std::move(r);
        // The tool changed the disk: collect the suggestions again.
        if (self->backend_.canRunCleanupCommands()) self->backend_.refreshWaste();
        // Released before reload, whose announcement then shows the result, the new list and the
        // free slot together.
        self->runningCommand_.reset();
        self->reload();
    });
}

void CleanupModel::moveToTrash() {
    if (!canMove()) return;
    const auto [title, text] = confirmation();
    if (!confirm(title, text)) return;
    moving_ = true;
    announce();
    QPointer<CleanupModel> self(this);
    // The tick travels with the items, so the backend learns whether high-risk ones were
    // confirmed.
    backend_.moveToTrash(selectedItems(), highRiskTick_, [self](WasteMoveResult r) {
        if (!self) return;
        self->moving_ = false;
        self->result_ = std::move(r);
        // Cleared whatever the outcome: items that were skipped have to be chosen again.
        self->selection_.clear();
        self->highRiskTick_ = false;
        self->reload();
    });
}

void CleanupModel::exclude(const ExcludeRequest& request, bool pattern, const std::string& text) {
    // The edit works on the settings object that the backend hands in, not on a copy kept here.
    const bool saved = backend_.apply([&](Settings& s) {
        if (pattern) {
            if (auto edited = s.excludingWastePattern(text)) s = *edited;
        } else {
            s = s.excludingWasteItem(request.item.path);
        }
    });
    // When saving fails, the request stays open with nothing changed in the model.
    if (!saved) return;
    // request may refer to the very value that excluding_ holds, as excludeCurrent passes it, so
    // it must not be read after this reset.
    excluding_.reset();
    reload();
}

void CleanupModel::setSelection(std::set<std::string> paths) {
    // Paths are taken as given. Those not listed are passed over by selectedItems and dropped by
    // the next reload.
    selection_ = std::move(paths);
    announce();
}

void CleanupModel::setExcluding(std::optional<ExcludeRequest> request) {
    excluding_ = std::move(request);
    announce();
}

void CleanupModel::setHighRiskTick(bool on) {
    // Setting the same value again announces nothing.
    if (highRiskTick_ == on) return;
    highRiskTick_ = on;
    announce();
}

void CleanupModel::setExpanded(std::set<std::string> ids) {
    expanded_ = std::move(ids);
    announce();
}

void CleanupModel::setResult(std::optional<WasteMoveResult> value) {
    result_ = std::move(value);
    announce();
}

void CleanupModel::setCommandResult(std::optional<CleanupCommandResult> value) {
    commandResult_ = std::move(value);
    announce();
}

// --- what the views call ---

const WasteCategoryReport* CleanupModel::category(const std::string& id) const {
    // The pointer leads into report_ and dies with the next reload, so use it at once and do not
    // store it.
    for (const auto& c : report_.categories)
        if (c.category == id) return &c;
    return nullptr;
}

// Returns a copy, so an exclude request made from it outlives a reload.
std::optional<WasteReportItem> CleanupModel::listedItem(const std::string& path) const {
    for (const auto& item : items())
        if (item.path == path) return item;
    return std::nullopt;
}

void CleanupModel::toggleCategory(const QString& id) {
    if (const auto* c = category(id.toStdString())) toggle(*c);
}

void CleanupModel::toggleExpanded(const QString& id) {
    const std::string key = id.toStdString();
    // erase returns how many entries it removed: zero means the category was closed and is now
    // opened.
    if (!expanded_.erase(key)) expanded_.insert(key);
    announce();
}

void CleanupModel::toggleItem(const QString& path) { selectItem(itemPathOf(path)); }

void CleanupModel::deselectAll() {
    selection_.clear();
    highRiskTick_ = false;
    announce();
}

void CleanupModel::refreshNow() {
    // The refresh comes first because reload only fetches the report that the backend can give at
    // that moment.
    backend_.refreshWaste();
    reload();
}

void CleanupModel::copyCommand(const QString& text) const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

void CleanupModel::revealItem(const QString& path) {
    if (reveal) reveal(itemPathOf(path));
}

void CleanupModel::requestExclude(const QString& path) {
    // A path that has left the list since the view was drawn opens no request.
    if (auto item = listedItem(itemPathOf(path))) setExcluding(ExcludeRequest{*item});
}

void CleanupModel::excludeCurrent(bool pattern, const QString& text) {
    if (excluding_) exclude(*excluding_, pattern, text.toStdString());
}

QString CleanupModel::excludeCaption(const QString& pattern) const { return qtText(matchCaption(pattern.toStdString())); }

QString CleanupModel::fileSize(qint64 bytes) const { return qtText(ByteCountFormatter::fileSize(bytes)); }

// --- alerts ---

bool CleanupModel::alert(const std::string& title, const std::string& text) {
    return QtPrompts::confirm(title, text, "Move to Trash");
}

bool CleanupModel::commandAlert(const std::string& title, const std::string& text) {
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(qtText(title));
    box.setInformativeText(qtText(text));
    auto* cancel = box.addButton("Cancel", QMessageBox::RejectRole);
    auto* run = box.addButton("Run Now", QMessageBox::AcceptRole);
    // Cancel is the default, so pressing Enter does not start the command.
    box.setDefaultButton(cancel);
    ModalDialogs::exec(box);
    // Anything but a click on the run button, such as closing the box, counts as no.
    return box.clickedButton() == run;
}

// --- texts ---

std::string CleanupModel::categoryTitle(const std::string& id) {
    static const std::map<std::string, std::string> titles = {
        {"logs", "Logs"},
        {"crash-reports", "Crash reports"},
        {"temp", "Temporary files"},
        {"user-caches", "Caches"},
        {"app-caches", "App caches"},
        {"browser-caches", "Browser caches"},
        {"dev-build-output", "Developer build output"},
        {"dev-package-cache", "Package downloads"},
        {"simulator-device", "Simulators and device support"},
        {"installers", "Installers"},
        {"backups", "Old backups"},
        {"mail", "Mail downloads"},
        {"user", "Your patterns"},
    };
    // An identifier without an entry still gets a readable title: foo-bar becomes "Foo Bar".
    if (auto found = titles.find(id); found != titles.end()) return found->second;
    // Other identifiers: blanks for dashes, each word capitalised.
    std::string out;
    bool wordStart = true;
    for (char c : id) {
        if (c == '-') c = ' ';
        // The character functions are undefined for negative values, which a plain char can have.
        const auto u = static_cast<unsigned char>(c);
        out += static_cast<char>(wordStart ? std::toupper(u) : std::tolower(u));
        wordStart = c == ' ';
    }
    return out;
}

// The age is the smallest among the listed items, so it holds for each of them: ages of 3 and 10
// days give "2 items, not changed for 3 days." Zero days reads as 24 hours.
std::string CleanupModel::categorySentence(const WasteCategoryReport& category) {
    std::string text = plural(category.itemCount, "item") + ", ";
    if (category.top.empty()) return text + "not changed for 24 hours.";
    std::int64_t days = category.top.front().minAgeDays;
    for (const auto& item : category.top) days = std::min(days, item.minAgeDays);
    text += days == 0 ? "not changed for 24 hours." : "not changed for " + plural(days, "day") + ".";
    // Ticking the category moves more than its size: say why.
    const bool holding = std::any_of(category.top.begin(), category.top.end(),
                                     [](const WasteReportItem& item) { return item.innerBytes > 0; });
    if (!holding) return text;
    if (category.itemCount == 1) return text + " Other items inside it go with it, counted in their own categories.";
    return text + " Other items inside some of them go with them, counted in their own categories.";
}

std::string CleanupModel::itemDetail(const WasteReportItem& item, std::int64_t at) {
    std::string text = item.reason;
    if (item.oldFilesOnly) {
        // At least one day is named, so an age of 0 reads "1 day".
        const std::int64_t m = std::max<std::int64_t>(item.minAgeDays, 1);
        text += " Only its " + plural(item.files, "file") + " not changed for " + std::to_string(m) + " day" +
                (m >= 2 ? "s" : "") + "; newer files stay.";
    } else {
        // Whole days, rounded down: 200000 seconds give 2. A change time in the future gives 0
        // instead of a negative age.
        const std::int64_t days = std::max<std::int64_t>((at - item.newest) / 86400, 0);
        text += " Last changed " + plural(days, "day") + " ago.";
    }
    if (item.innerBytes > 0) text += " Other items inside it go with it.";
    // The loss is spelled out only above low risk.
    if (item.risk != WasteEntry::Risk::low) text += " " + item.loss;
    return text;
}

std::string CleanupModel::headline(const WasteReport& report) {
    std::int64_t n = 0;
    // Adds the full counts of the categories, including items beyond the listed ones.
    for (const auto& category : report.categories) n += category.itemCount;
    if (n == 0) return "nothing to suggest right now";
    return "you could get back, in " + plural(n, "item");
}

// Uses the largest unit that fits and rounds down: 90000 seconds give "1 day ago", ten days "1
// week ago", and -120 "in 2 minutes". Below a minute it stays with seconds.
std::string CleanupModel::relativeTime(std::int64_t seconds) {
    const bool future = seconds < 0;
    const std::int64_t s = future ? -seconds : seconds;
    struct Unit { std::int64_t size; const char* name; };
    // The loop takes the first unit that is not larger than the amount, so these must stay sorted
    // from large to small.
    constexpr Unit units[] = {{365 * 86400, "year"}, {30 * 86400, "month"}, {7 * 86400, "week"},
                              {86400, "day"},        {3600, "hour"},        {60, "minute"}};
    std::string amount = plural(s, "second");
    for (const Unit& unit : units) {
        if (s < unit.size) continue;
        amount = plural(s / unit.size, unit.name);
        break;
    }
    return future ? "in " + amount : amount + " ago";
}

// Goes by the older of the two check times, so the text does not make the report look fresher than
// its oldest part. With times 1000 and 4000 read at 4600, it says "Checked 1 hour ago". A missing
// time is passed over.
std::string CleanupModel::checkTime(const WasteReport& report, std::int64_t at) {
    std::optional<std::int64_t> older;
    for (const auto& time : {report.scanAt, report.targetedAt})
        if (time && (!older || *time < *older)) older = time;
    if (!older) return "Not checked yet. Refresh looks at your folders now.";
    return "Checked " + relativeTime(at - *older);
}

std::string CleanupModel::displayPath(const std::string& path, const std::string& home) {
    if (!home.empty() && path.compare(0, home.size(), home) == 0) return "~" + path.substr(home.size());
    return path;
}

std::string CleanupModel::selectionSummary(std::size_t count, std::int64_t bytes) {
    return plural(static_cast<std::int64_t>(count), "item") + ", " + ByteCountFormatter::fileSize(bytes) +
           " selected";
}

std::string CleanupModel::riskName(WasteEntry::Risk risk) {
    // Without a default branch, compilers can warn when a new risk is not handled; low shares the
    // final return.
    switch (risk) {
        case WasteEntry::Risk::medium: return "Medium";
        case WasteEntry::Risk::high: return "High";
        case WasteEntry::Risk::low: break;
    }
    return "Low";
}

bool CleanupModel::patternValid(const std::string& pattern) {
    const std::size_t first = pattern.find_first_not_of(" \t");
    // A pattern of blanks and tabs alone is refused before the glob check.
    if (first == std::string::npos) return false;
    return !Glob::problem(pattern).has_value();
}

std::string CleanupModel::matchCaption(const std::string& pattern) const {
    if (!patternValid(pattern)) return "Start the pattern with /, ~/ or **/.";
    // Counts within the current report, not on the disk, so the figures are as old as the last
    // reload.
    const auto matched = report_.items(pattern);
    std::int64_t bytes = 0;
    for (const auto& item : matched) bytes += item.bytes;
    return "Matches " + plural(static_cast<std::int64_t>(matched.size()), "item") + " now, " +
           ByteCountFormatter::fileSize(bytes) + ".";
}

// --- published texts ---

QVariantList CleanupModel::categoriesProperty() const {
    const std::string home = TarnwickPaths::homeDirectory();
    // One time for the whole list, so that all ages are measured from the same moment.
    const std::int64_t at = now();
    QVariantList out;
    for (const auto& c : report_.categories) {
        QVariantList rows;
        WasteEntry::Risk highest = WasteEntry::Risk::low;
        for (const auto& item : c.top) {
            // Compares enumerators, so the risks must be declared from low to high for the
            // category to show its highest.
            highest = std::max(highest, item.risk);
            // path is the encoded key that the view hands back for toggling, revealing or
            // excluding; name and displayPath are for reading only and must not be used as a path.
            rows.append(QVariantMap{{"path", itemPathKey(item.path)},
                                    {"name", shown(lastComponent(item.path))},
                                    {"displayPath", shown(displayPath(item.path, home))},
                                    {"detail", qtText(itemDetail(item, at))},
                                    {"bytesText", qtText(ByteCountFormatter::fileSize(item.bytes))},
                                    {"risk", qtText(riskName(item.risk))},
                                    {"selectable", !item.preferredTool},
                                    {"selected", selection_.count(item.path) != 0},
                                    {"tool", qtText(item.preferredTool.value_or(""))}});
        }
        // From here to the end of the loop body this number hides the helper function of the same
        // name.
        const auto shown = static_cast<std::int64_t>(c.top.size());
        // The reason is taken from the first listed item. hasCheck is false when no listed item
        // can be chosen. With 20 of 57 items listed, moreLine reads "Showing the largest 20 of 57
        // items."; it is empty when all are listed.
        out.append(QVariantMap{
            {"id", qtText(c.category)},
            {"title", qtText(categoryTitle(c.category))},
            {"sentence", qtText(categorySentence(c))},
            {"reason", qtText(c.top.empty() ? "" : c.top.front().reason)},
            {"bytesText", qtText(ByteCountFormatter::fileSize(c.bytes))},
            {"risk", qtText(riskName(highest))},
            {"hasCheck", !selectablePaths(c).empty()},
            {"state", categoryState(c)},
            {"expanded", expanded_.count(c.category) != 0},
            {"items", rows},
            {"moreLine", shown < c.itemCount ? qtText("Showing the largest " + std::to_string(shown) + " of " +
                                                  std::to_string(c.itemCount) + " items.")
                                             : QString()}});
    }
    return out;
}

QVariantList CleanupModel::toolEntriesProperty() const {
    QVariantList out;
    // tool must reach the view unchanged, because runCommand compares the text it gets back with
    // it exactly.
    for (const auto& e : report_.toolEntries)
        out.append(QVariantMap{{"entry", qtText(e.entry)},
                               {"description", qtText(e.description)},
                               {"tool", qtText(e.tool)},
                               {"risk", qtText(riskName(e.risk))}});
    return out;
}

QString CleanupModel::movableText() const { return qtText(ByteCountFormatter::fileSize(report_.movableBytes())); }

QString CleanupModel::toolLine() const {
    // Empty when no bytes are left to tools, so no line about zero appears.
    if (report_.toolBytes() < 1) return {};
    return qtText("+ " + ByteCountFormatter::fileSize(report_.toolBytes()) + " that only their own tools remove");
}

QString CleanupModel::checkTimeProperty() const { return qtText(checkTime(report_, now())); }

QString CleanupModel::emptyText() const {
    return report_.scanAt ? "No folder or file qualifies now." : "Nothing has been checked yet.";
}

QString CleanupModel::toolHint() const {
    return backend_.canRunCleanupCommands()
               ? "Run a supported command after confirmation, or copy it to Terminal. Each tool applies its own "
                 "cleanup rules."
               : "Copy a command and run it in Terminal if you want it.";
}

QString CleanupModel::selectionSummaryProperty() const {
    if (selection_.empty()) return "Nothing selected. Tarnwick never deletes on its own.";
    // The count includes items lying inside other chosen ones, while the size leaves them out.
    return qtText(selectionSummary(selection_.size(), selectedBytes()));
}

QString CleanupModel::highRiskText() const {
    // The first chosen high-risk item, in report order, supplies the loss text for the whole tick,
    // even if several are chosen.
    for (const auto& item : selectedItems())
        if (item.risk == WasteEntry::Risk::high)
            return qtText("I understand the risk: " + item.loss + " The items go to the Trash.");
    return {};
}

QString CleanupModel::resultSummary() const { return result_ ? qtText(result_->summary()) : QString(); }

QVariantList CleanupModel::resultSkipped() const {
    QVariantList out;
    if (!result_) return out;
    const std::string home = TarnwickPaths::homeDirectory();
    // Path and reason are joined first and made printable together, so odd bytes in either are
    // covered.
    for (const auto& s : result_->skipped) out.append(shown(displayPath(s.path, home) + ": " + s.reason));
    return out;
}

QString CleanupModel::commandResultCommand() const { return commandResult_ ? qtText(commandResult_->command) : QString(); }

QString CleanupModel::commandResultMessage() const { return commandResult_ ? qtText(commandResult_->message) : QString(); }

QString CleanupModel::excludePath() const { return excluding_ ? shown(excluding_->item.path) : QString(); }

QString CleanupModel::excludeProposal() const {
    return excluding_ ? qtText(Settings::suggestedWastePattern(excluding_->item.path)) : QString();
}

}  // namespace tarnwick
