/*
 * Stands between the settings tabs, drawn by a Qt Quick view, and the model that holds the
 * settings. follow() mirrors those settings into settings_, a map for the views, and announces a
 * change. Edits travel the other way: view values are converted first, then a function goes
 * through edit() to the model's apply(), and the model's changed signal brings the result back
 * through follow(). An edit therefore does not touch settings_ itself. The view is made by the
 * first show() and kept for later ones.
 */
#include "SettingsWindow.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include <QGuiApplication>
#include <QJsonDocument>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QUrl>

#include "AppModel.hpp"
#include "FixedWindowSize.hpp"
#include "ModalDialogs.hpp"
#include "QtPrompts.hpp"
#include "WindowPlacement.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Foundation/DirectScope.hpp"
#include "Foundation/MountedVolumes.hpp"
#include "Foundation/PathText.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "Platform/FileStatus.hpp"
#include "Settings/DecodingError.hpp"
#include "Settings/DefaultScope.hpp"
#include "Settings/JsonDecoder.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/RuleSet.hpp"
#include "Settings/RuleSentence.hpp"
#include "Settings/SettingsChecks.hpp"
#include "Settings/SettingsFile.hpp"

namespace tarnwick {
namespace {

QString qtString(const std::string& text) { return QString::fromStdString(text); }

QStringList strings(const std::vector<std::string>& list) {
    QStringList out;
    for (const auto& entry : list) out << qtString(entry);
    return out;
}

// A path of the views: the text settings.json holds for it.
std::string pathOf(const QString& text) {
    const std::string stored = text.toStdString();
    return PathText::decoded(stored).value_or(stored);
}

QVariantMap toMap(const nlohmann::json& json) {
    // The two JSON libraries share no type, so the value crosses as text; dump() throws on a
    // string that is not UTF-8, and anything but an object ends as an empty map.
    return QJsonDocument::fromJson(QByteArray::fromStdString(json.dump())).toVariant().toMap();
}

// A number of the views: JavaScript numbers arrive as doubles or integers.
std::optional<double> numberOf(const QVariant& value) {
    bool ok = false;
    const double x = value.toDouble(&ok);
    if (!ok || (value.typeId() != QMetaType::Double && value.typeId() != QMetaType::Int &&
                value.typeId() != QMetaType::LongLong && value.typeId() != QMetaType::Float)) {
        return std::nullopt;
    }
    return x;
}

// A whole number; a fraction or a number beyond 64 bits is not one.
std::optional<std::int64_t> whole(const QVariant& value) {
    auto x = numberOf(value);
    // The bound lies just under 2^63, about 9.22e18, so the cast below cannot overflow.
    if (!x || !std::isfinite(*x) || std::floor(*x) != *x || std::fabs(*x) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(*x);
}

// A whole number typed for `key` ("churn.directoryStrikes"), judged as
// settings.json judges one: a fraction, or a number beyond 64 bits, throws
// the DecodingError the file would give, never a number wrapped or cut.
std::int64_t wholeNumber(double x, const std::string& key) {
    CodingPath path;
    for (std::size_t start = 0;;) {
        // "churn.directoryStrikes" splits at 5 into "churn" and, from 6, "directoryStrikes"; the
        // last part has no dot, and substr() cuts its overlong length to the end of the key.
        const std::size_t dot = key.find('.', start);
        path.emplace_back(key.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return JsonDecoder(nlohmann::json(x), path).integer();
}

// A setter takes the value, or refuses it (false), or throws a
// DecodingError whose words the notice shows.
using Setter = std::function<bool(Settings&, const QVariant&)>;

template <typename T>
Setter real(T Settings::*field) {
    return [field](Settings& s, const QVariant& v) {
        auto x = numberOf(v);
        if (x) s.*field = *x;
        return x.has_value();
    };
}

Setter integer(std::int64_t Settings::*field, const char* key) {
    return [field, key](Settings& s, const QVariant& v) {
        auto x = numberOf(v);
        // wholeNumber() may throw, and does so before the field is written.
        if (x) s.*field = wholeNumber(*x, key);
        return x.has_value();
    };
}

Setter boolean(bool Settings::*field) {
    return [field](Settings& s, const QVariant& v) {
        if (v.typeId() != QMetaType::Bool) return false;
        s.*field = v.toBool();
        return true;
    };
}

// The keys the tabs edit one at a time.
const std::map<QString, Setter>& setters() {
    static const std::map<QString, Setter> table = {
        {"cooldownHours", real(&Settings::cooldownHours)},
        {"minAgeDays", real(&Settings::minAgeDays)},
        {"ratioThreshold", real(&Settings::ratioThreshold)},
        {"minSizeKiB", integer(&Settings::minSizeKiB, "minSizeKiB")},
        {"maxSizeGiB", real(&Settings::maxSizeGiB)},
        {"dedupMinSizeMiB", real(&Settings::dedupMinSizeMiB)},
        {"dedupMinAgeDays", real(&Settings::dedupMinAgeDays)},
        {"dedupRescanDays", real(&Settings::dedupRescanDays)},
        {"dedupSpotlight", boolean(&Settings::dedupSpotlight)},
        {"dedupMode",
         [](Settings& s, const QVariant& v) {
             auto mode = dedupModeFromString(v.toString().toStdString());
             if (mode) s.dedupMode = *mode;
             return mode.has_value();
         }},
        {"activeHours",
         [](Settings& s, const QVariant& v) {
             // The form of the text is not judged here; setWindow() does that before it comes this
             // way.
             if (v.typeId() != QMetaType::QString) return false;
             s.activeHours = v.toString().toStdString();
             return true;
         }},
    };
    return table;
}

}  // namespace

SettingsWindow::SettingsWindow(AppModel& model, std::shared_ptr<AppPrompts> prompts)
    : model_(model), prompts_(std::move(prompts)) {
    follow();
    connect(&model_, &AppModel::changed, this, &SettingsWindow::follow);
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::follow() {
    nlohmann::json json;
    to_json(json, model_.settings());
    QVariantMap now = toMap(json);
    // A changed signal that left the settings equal ends here, so the views keep their rows.
    if (now == settings_) return;
    // Stored before the announcement: a receiver reads the new map, also when an open dialog
    // delays the signal.
    settings_ = std::move(now);
    // The tabs' lists (rules, folders) are drawn anew: not under an open alert.
    ModalDialogs::announce(this, &SettingsWindow::settingsChanged);
}

void SettingsWindow::show() {
    if (!view_) {
        view_ = std::make_unique<QQuickView>();
        view_->setFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
        view_->setResizeMode(QQuickView::SizeViewToRootObject);
        // These must be set before setSource(), which creates the root object with them.
        view_->setInitialProperties({{"appModel", QVariant::fromValue(static_cast<QObject*>(&model_))},
                                     {"settingsWindow", QVariant::fromValue(static_cast<QObject*>(this))}});
        view_->setSource(QUrl(url));
        // As large as its tab: nothing to resize or maximise.
        FixedWindowSize::hold(*view_);
        // A taller tab grows the window downwards: keep its bottom on the screen.
        connect(view_.get(), &QWindow::heightChanged, this, &SettingsWindow::keepOnScreen);
        if (QObject* root = view_->rootObject()) {
            // The signal belongs to the QML root and has no C++ member to point at here, hence the
            // connection by name. The call after it fetches the title that was set before anyone
            // listened.
            connect(root, SIGNAL(titleChanged()), this, SLOT(followTitle()));
            followTitle();
        }
    }
    // A window already on screen stays where the user put it; a closed one is centred anew.
    if (!view_->isVisible()) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // A tab taller than the screen scrolls inside the window, so
            // the window's own bottom rows stay reachable.
            const QMargins frame = WindowPlacement::frameOf(*view_);
            // Ahead of the centring, as the limit can change the size the view takes from its
            // root. With 1000 pixels available and a frame of 30 above and 5 below, the tab gets
            // 965.
            if (QQuickItem* root = view_->rootObject())
                root->setProperty("maxHeight", area.height() - frame.top() - frame.bottom());
            view_->setPosition(WindowPlacement::centred(view_->size(), frame, area).topLeft());
        }
        WindowPlacement::settle(*view_);
        view_->show();
    }
    // Activation brings a shown window to the front.
    view_->requestActivate();
}

QString SettingsWindow::home() const { return qtString(TarnwickPaths::homeDirectory()); }


bool SettingsWindow::edit(const std::function<void(Settings&)>& change) { return model_.apply(change); }

bool SettingsWindow::set(const QString& key, const QVariant& value) {
    auto found = setters().find(key);
    if (found == setters().end()) return false;
    // The setter runs twice: on this copy, where a refusal or an exception changes nothing in the
    // model, and then on the settings that apply() hands out. A setter must therefore give the
    // same result both times.
    Settings probe = model_.settings();
    try {
        if (!found->second(probe, value)) return false;
    } catch (const DecodingError& e) {
        model_.setNotice(Notice::notDone(e.what()));
        return false;
    }
    return edit([&](Settings& s) { found->second(s, value); });
}

bool SettingsWindow::setChurn(const QString& key, const QVariant& value) {
    // A whole number, so it is converted before edit(): an exception ends here as a notice and not
    // inside the model's apply().
    if (key == "directoryStrikes") {
        auto x = numberOf(value);
        if (!x) return false;
        std::int64_t strikes = 0;
        try {
            strikes = wholeNumber(*x, "churn.directoryStrikes");
        } catch (const DecodingError& e) {
            model_.setNotice(Notice::notDone(e.what()));
            return false;
        }
        return edit([&](Settings& s) { s.churn.directoryStrikes = strikes; });
    }
    auto x = numberOf(value);
    if (!x) return false;
    if (key == "baseDays") return edit([&](Settings& s) { s.churn.baseDays = *x; });
    if (key == "capDays") return edit([&](Settings& s) { s.churn.capDays = *x; });
    return false;
}

bool SettingsWindow::setMinimumSaving(double fraction) {
    // Rounded to whole percents: a saving of 0.123 becomes 12 and the stored ratio 0.88. A larger
    // saving gives a smaller ratio.
    const double percent = std::round(fraction * 100.0);
    return edit([percent](Settings& s) { s.ratioThreshold = 1.0 - percent / 100.0; });
}

bool SettingsWindow::addRoot(const QString& path) {
    // The views hold paths as settings.json writes them (PathText).
    const std::string text = pathOf(path);
    return edit([&](Settings& s) { s.addRoot(text); });
}

bool SettingsWindow::addRootUrl(const QUrl& folder) {
    if (!folder.isLocalFile()) return false;
    // A URL carries the file system's own bytes, so the text is not decoded through pathOf() as in
    // addRoot().
    const std::string text = QtPrompts::localPath(folder);
    return edit([&](Settings& s) { s.addRoot(text); });
}

void SettingsWindow::chooseRoots() { model_.addFolder(view_.get()); }

bool SettingsWindow::removeRoot(const QString& path) {
    const std::string text = pathOf(path);
    return edit([&](Settings& s) { s.removeRoot(text); });
}

bool SettingsWindow::resetRoots() {
    return edit([](Settings& s) { s.resetRoots(DirectScope()); });
}

QStringList SettingsWindow::defaultRoots() const { return strings(DefaultScope::roots()); }

QVariantList SettingsWindow::addableVolumes() const {
    QVariantList out;
    const auto& include = model_.settings().include;
    for (const auto& volume : MountedVolumes::addable(PathPolicy::defaults())) {
        // Compared raw, as the settings hold it; the map below carries the encoded form, which
        // addRoot() decodes again.
        if (std::find(include.begin(), include.end(), volume.path) != include.end()) continue;
        out << QVariantMap{{"name", qtString(volume.name)}, {"path", qtString(PathText::encoded(volume.path))}};
    }
    return out;
}

QStringList SettingsWindow::builtInExcludes() const {
    const Settings& s = model_.settings();
    return strings(PathPolicy({}, 0, RuleSet(s)).presentBuiltIn());
}

bool SettingsWindow::addSourceFolder(const QUrl& folder) {
    if (!folder.isLocalFile()) return false;
    std::string entry = QtPrompts::localPath(folder);
    const std::string root = TarnwickPaths::homeDirectory();
    // With the home /home/u, /home/u/src becomes ~/src while /home/user stays whole, because the
    // prefix must end at a slash.
    if (root != "/" && (entry == root || entry.starts_with(root + "/"))) entry = "~" + entry.substr(root.size());
    const auto& sources = model_.settings().dedupSourceFolders;
    // Looked up after the shortening, so the same folder is found in its ~ form; being there
    // already counts as success.
    if (std::find(sources.begin(), sources.end(), entry) != sources.end()) return true;
    return edit([&](Settings& s) { s.dedupSourceFolders.push_back(entry); });
}

void SettingsWindow::chooseSourceFolder() {
    const std::vector<std::string> chosen = prompts_->choose(
        {OpenPanel::Pick::folders, false, "Add Source Folder", "Add Source Folder", DefaultScope::realHome(), view_.get()});
    // Empty after a cancel. The way through a URL and back keeps names that are not UTF-8, because
    // localUrl() percent-encodes bytes.
    if (!chosen.empty()) addSourceFolder(QtPrompts::localUrl(chosen.front()));
}

// The chooser and the summary after it stand alone: the window they came
// from goes first.
void SettingsWindow::chooseAndDecompress() {
    // Needs the view that show() makes. close() does not delete the object, so a later show() uses
    // it again.
    view_->close();
    model_.chooseAndDecompress();
}

bool SettingsWindow::removeSourceFolder(const QString& entry) {
    const std::string text = pathOf(entry);
    return edit([&](Settings& s) { std::erase(s.dedupSourceFolders, text); });
}

bool SettingsWindow::resetSourceFolders() {
    return edit([](Settings& s) { s.dedupSourceFolders = Settings::defaultDedupSources(); });
}

QStringList SettingsWindow::defaultSourceFolders() const { return strings(Settings::defaultDedupSources()); }

void SettingsWindow::rescanNow() { (void)model_.engine().refreshDuplicates(true); }

bool SettingsWindow::addRule() {
    return edit([](Settings& s) { s.rules.emplace_back(SettingsRule::Action::compress); });
}

bool SettingsWindow::removeRule(int at) {
    return edit([at](Settings& s) {
        // Checked against the settings being changed, not against an earlier look at them. An
        // index out of range changes nothing, yet the result is still that of apply().
        if (at >= 0 && static_cast<std::size_t>(at) < s.rules.size()) s.removeRule(at);
    });
}

bool SettingsWindow::moveRules(const QVariantList& fromOffsets, int toOffset) {
    // The set sorts the offsets and drops duplicates; one that is no whole number refuses the move
    // before anything changes.
    std::set<std::int64_t> from;
    for (const QVariant& offset : fromOffsets) {
        auto x = whole(offset);
        if (!x) return false;
        from.insert(*x);
    }
    return edit([&](Settings& s) { s.moveRules(from, toOffset); });
}

bool SettingsWindow::saveRule(int at, const QVariantMap& shown, const QVariantMap& edited) {
    const SettingsRule before = ruleFrom(shown);
    const SettingsRule after = ruleFrom(edited);
    const auto& rules = model_.settings().rules;
    // `shown` is the rule the editor started from; it must still sit at this index, or the edit
    // would land on another rule.
    if (at < 0 || static_cast<std::size_t>(at) >= rules.size() || !(rules[at] == before)) {
        model_.setNotice(Notice::notDone("Not saved: the rule changed while you edited it"));
        // True although nothing was stored: the notice has told the user.
        return true;
    }
    bool replaced = false;
    // replaceRule() gets the old rule once more, for the settings it works on; its answer leaves
    // through `replaced`, since edit() reports only what apply() says.
    const bool applied = edit([&](Settings& s) { replaced = s.replaceRule(at, before, after); });
    return applied && replaced;
}

// Reads what the views hold, key by key: one that is missing or of the wrong type is passed over
// instead of throwing, so a half-filled editor still gives a rule.
SettingsRule SettingsWindow::ruleFrom(const QVariantMap& rule) {
    const nlohmann::json json = nlohmann::json::parse(QJsonDocument::fromVariant(rule).toJson().toStdString());
    SettingsRule out;
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!json.contains(key) || !json[key].is_string()) return std::nullopt;
        return json[key].get<std::string>();
    };
    auto real = [&](const char* key) -> std::optional<double> {
        if (!json.contains(key) || !json[key].is_number()) return std::nullopt;
        return json[key].get<double>();
    };
    auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        if (!json.contains(key) || !json[key].is_number()) return std::nullopt;
        const double x = json[key].get<double>();
        // 64.0 from a view becomes 64; 64.5, or a number the cast could not hold, counts as not
        // set.
        if (!std::isfinite(x) || std::floor(x) != x || std::fabs(x) > 9.0e18) return std::nullopt;
        return static_cast<std::int64_t>(x);
    };
    // The views hold a glob as settings.json writes it (PathText).
    if (auto glob = text("glob")) out.glob = PathText::decoded(*glob).value_or(*glob);
    if (json.contains("extensions") && json["extensions"].is_array()) {
        std::vector<std::string> list;
        for (const auto& e : json["extensions"])
            if (e.is_string()) list.push_back(e.get<std::string>());
        out.extensions = list;
    }
    out.minSizeKiB = integer("minSizeKiB");
    out.maxSizeKiB = integer("maxSizeKiB");
    if (json.contains("executable") && json["executable"].is_boolean()) out.executable = json["executable"].get<bool>();
    // An unknown name becomes skip, while a missing one keeps the rule's default.
    if (auto action = text("action")) out.action = actionFromString(*action).value_or(SettingsRule::Action::skip);
    out.cooldownHours = real("cooldownHours");
    out.minAgeDays = real("minAgeDays");
    out.ratioThreshold = real("ratioThreshold");
    return out;
}

QVariantMap SettingsWindow::ruleMap(const SettingsRule& rule) {
    nlohmann::json json;
    to_json(json, rule);
    return toMap(json);
}

QVariantList SettingsWindow::segments(const QVariantMap& rule) const {
    QVariantList out;
    for (const auto& segment : RuleSentence::segments(ruleFrom(rule))) {
        const bool value = segment.kind == RuleSentence::Segment::Kind::value;
        out << QVariantMap{{"kind", value ? "value" : "plain"}, {"text", qtString(segment.text)}};
    }
    return out;
}

QStringList SettingsWindow::ruleProblems(const QVariantMap& rule) const {
    return strings(SettingsChecks::ruleProblems(ruleFrom(rule)));
}

QVariant SettingsWindow::activeWindow(const QString& text) const {
    auto window = SettingsFile::activeWindow(text.toStdString());
    // An invalid QVariant, undefined in QML, for text that is no window.
    if (!window) return {};
    return QVariantList{qint64(window->first), qint64(window->second)};
}

bool SettingsWindow::setWindow(int start, int end) {
    // Minutes of the day: 1320 and 390 give 22:00-06:30.
    const QString text = QString::asprintf("%02d:%02d-%02d:%02d", start / 60, start % 60, end / 60, end % 60);
    // set() takes any text for activeHours, so the form is checked here with the settings file's
    // own reader.
    if (!SettingsFile::activeWindow(text.toStdString())) return false;
    return set("activeHours", text);
}

QString SettingsWindow::abbreviated(const QString& path) const {
    const QString root = home();
    // The same prefix rule as in addSourceFolder(); mid() keeps the slash, so /home/u/x reads ~/x.
    if (root != "/" && (path == root || path.startsWith(root + "/"))) return "~" + path.mid(root.size());
    return path;
}

// For display: decoded from the stored form, then made printable. storedPath() goes the opposite
// way.
QString SettingsWindow::shownPath(const QString& stored) const { return qtString(PathText::printable(pathOf(stored))); }

QString SettingsWindow::storedPath(const QString& typed) const {
    return qtString(PathText::encoded(PathText::fromPrintable(typed.toStdString())));
}

QString SettingsWindow::loginDetail(const QString& state) const {
    for (auto each : {LoginItemState::off, LoginItemState::on, LoginItemState::needsApproval, LoginItemState::unavailable})
        if (qtString(toString(each)) == state) return qtString(detail(each));
    return qtString(detail(LoginItemState::unavailable));
}

QString SettingsWindow::sizeLabel(qint64 kib) const { return qtString(RuleSentence::size(kib)); }

QString SettingsWindow::number(double value) const {
    QLocale locale;
    // Group separators would put a mark inside 12345. Fifteen digits hide the rounding noise of
    // doubles: 0.1 + 0.2 shows as 0.3 where the decimal mark is a point.
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(value, 'g', 15);
}

// Doubles from the base up to the cap: 7 and 60 give 7, 14, 28, 56, 60. The list stops at twelve
// steps, even if the cap is not reached by then.
std::vector<double> SettingsWindow::backoff(double base, double cap) {
    std::vector<double> steps;
    // Written as negations so that NaN is refused too; a base equal to the cap gives one step.
    if (!(base > 0) || !(cap >= base)) return steps;
    steps.push_back(base);
    while (steps.back() < cap && steps.size() < 12) steps.push_back(std::min(2 * steps.back(), cap));
    return steps;
}

QVariantList SettingsWindow::backoffSteps(double base, double cap) const {
    QVariantList out;
    for (double step : backoff(base, cap)) out << step;
    return out;
}

QString SettingsWindow::supportPath(const QString& name) const {
    return qtString(TarnwickPaths::supportDirectory()) + "/" + name;
}

QString SettingsWindow::locationHint(const QString& name, bool size) const {
    const QString path = supportPath(name);
    if (size) {
        sys::FileStatus status;
        // When stat fails, as for a file that does not exist, the path below is shown instead.
        if (sys::stat(path.toStdString(), &status) == 0) {
            return name + " \u00B7 " + qtString(ByteCountFormatter::fileSize(status.size));
        }
    }
    return abbreviated(path);
}

void SettingsWindow::openItem(const QString& name) { prompts_->openFile(supportPath(name).toStdString()); }

// Every item lives in the support folder: the file manager opens that folder.
void SettingsWindow::revealItem(const QString&) { prompts_->openFile(TarnwickPaths::supportDirectory()); }

void SettingsWindow::followTitle() {
    if (view_ && view_->rootObject()) view_->setTitle(view_->rootObject()->property("title").toString());
}

void SettingsWindow::keepOnScreen() {
    QScreen* screen = view_->screen();
    if (!screen || !view_->isVisible()) return;
    const QRect area = screen->availableGeometry();
    const QRect frame = view_->frameGeometry();
    if (frame.bottom() <= area.bottom()) return;
    // QRect::bottom() is the last row inside, hence the + 1. On an area of rows 0 to 999 a frame
    // 600 high moves to 400; one taller than the area sits at its top.
    const int top = std::max(area.top(), area.bottom() + 1 - frame.height());
    // setY() places the content, not the frame, so the height of the title bar is added back.
    view_->setY(top + (view_->y() - frame.y()));
}

}  // namespace tarnwick
