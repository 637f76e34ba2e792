// Renders the tray icon in its states, the popover and the duplicates window in
// one appearance to PNG files offscreen, so anyone can look at them:
//   tarnwick-app-screenshots DIR light|dark
// One appearance a run: Qt Quick reads the palette once, when its style loads.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>
#include <memory>
#include <string>

#include <QApplication>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>

#include "AppModel.hpp"
#include "AppShell.hpp"
#include "CleanupShots.hpp"
#include "QtLeakSuppressions.hpp"
#include "DuplicatesModel.hpp"
#include "DuplicatesWindow.hpp"
#include "TarnwickApp/DarkPalette.hpp"
#include "TarnwickApp/FakeDuplicatesBackend.hpp"
#include "MenuIcon.hpp"
#include "SettingsWindow.hpp"
#include "TrayLook.hpp"
#include "Support/TestVolumes.hpp"

using namespace tarnwick;

// Qt's own allocations that the leak report cannot place (see there).
extern "C" const char* __lsan_default_suppressions() { return qtLeakSuppressions(); }

namespace {

// Answers nothing: the screenshots never ask.
class SilentPrompts : public AppPrompts {
public:
    // Each question gets its declining answer: cancel, false or an empty list. Messages and files
    // to open are dropped, so a run never waits for a person.
    SaveGuard::Choice askSaveGuard(const SettingsSource::SaveBlocker&) override { return SaveGuard::Choice::cancel; }
    bool confirmStartCompressing(const std::string&) override { return false; }
    std::vector<std::string> choose(const OpenPanel&) override { return {}; }
    void showMessage(const std::string&, const std::string&) override {}
    void openFile(const std::string&) override {}
};

// A failure is returned, not fatal: callers fold it into their own flag and go on with the other
// pictures. Stdout gets a path only once its file is written, stderr gets those that could not be.
bool save(const QImage& image, const std::string& path) {
    // No format is passed, so Qt picks one from the suffix, and the paths built by callers must
    // end in .png. A null image makes save() return false too.
    if (!image.save(QString::fromStdString(path))) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("%s\n", path.c_str());
    return true;
}

// One strip per tray: the still symbols in the given ink, then pulse frames
// 0, 6, 12, 18, on a bar of the tray's colour, four times the logical size.
QImage iconStrip(const QColor& background, const TrayInk& ink) {
    // Each symbol gets a cell of 28 logical units, 112 pixels at this scale, so the seven images
    // make a strip of 784 by 112.
    const qreal scale = 4.0;
    // Only the still symbols take the ink, with an outline when TrayInk carries one. The pulse
    // frames further down are drawn as MenuIcon returns them.
    auto still = [&ink, scale](const char* symbol) {
        const QImage image = MenuIcon::base(symbol, scale);
        return ink.outline ? MenuIcon::outlined(image, ink.ink, *ink.outline) : MenuIcon::recoloured(image, ink.ink);
    };
    std::vector<QImage> images = {still("snowflake"), still("pause.circle")};
    const auto snow = MenuIcon::pulse("snowflake", scale);
    const auto pause = MenuIcon::pulse("pause.circle", scale);
    // The index is used as it is, so pulse() must return at least 19 frames for the snowflake, and
    // 13 for the pause symbol below.
    for (int i : {0, 6, 12, 18}) images.push_back(snow[static_cast<std::size_t>(i)]);
    images.push_back(pause[12]);
    QImage strip(static_cast<int>(images.size() * 28 * scale), static_cast<int>(28 * scale), QImage::Format_ARGB32);
    strip.fill(background);
    QPainter painter(&strip);
    for (std::size_t i = 0; i < images.size(); ++i) {
        const QImage& image = images[i];
        // The logical size times the scale gives the pixels to fill, whatever pixel ratio the
        // image carries. An image of 22 logical units is painted 88 wide; as the third one its
        // cell starts at 224, and the inset of (112 - 88) / 2 = 12 puts it at 236.
        const QSizeF size = image.deviceIndependentSize() * scale;
        painter.drawImage(QRectF(i * 28 * scale + (28 * scale - size.width()) / 2, (28 * scale - size.height()) / 2,
                                 size.width(), size.height()),
                          image);
    }
    return strip;
}

// Every item below `from` with that name, in tree order.
std::vector<QQuickItem*> named(QQuickItem* from, const QString& name) {
    std::vector<QQuickItem*> found;
    // A std::function, because the lambda has to call itself. It follows childItems(), the visual
    // tree, so an item whose QObject parent lies elsewhere is still found. A match is searched for
    // further matches below it, while the starting item itself is not tested.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
        for (QQuickItem* child : at->childItems()) {
            if (child->objectName() == name) found.push_back(child);
            walk(child);
        }
    };
    walk(from);
    return found;
}

// The control of that name takes the focus as Tab gives it, ring and all.
void focusNamed(QQuickWindow& window, const char* name) {
    // A null name is the normal case of a shot without focus.
    if (!name || !window.contentItem()) return;
    window.requestActivate();
    // Activation is delivered through events, so they are handled before an item asks for the
    // active focus.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    const auto found = named(window.contentItem(), name);
    // The first match in tree order wins, and a name that is not found leaves the focus where it
    // was. The reason matters: Qt Quick Controls count focus as visual when it came by key, which
    // a plain forceActiveFocus() would not give.
    if (!found.empty()) found.front()->forceActiveFocus(Qt::TabFocusReason);
}

// Each call builds a fresh view on the shared model, so the details and focus of one shot cannot
// reach the next. The picture returned is the second grab, taken after the view has been fitted to
// its content.
QImage panel(AppModel& model, bool details = false, const char* focus = nullptr) {
    QQuickView view;
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    view.setColor(QApplication::palette().color(QPalette::Window));
    // Initial properties are applied while the root object is being created, so they must be set
    // before setSource() loads it.
    view.setInitialProperties({{"appModel", QVariant::fromValue(static_cast<QObject*>(&model))}});
    view.setSource(QUrl(AppShell::panelUrl));
    // The root object exists only after the source has loaded, and is null if loading failed,
    // hence the check here and before the resize.
    if (view.rootObject()) view.rootObject()->setProperty("details", details);
    view.show();
    // Handling one event can post another, so several rounds are run instead of one. This does not
    // wait for time to pass.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    view.grabWindow();  // lays the view out once; the window then follows its size
    if (view.rootObject()) view.resize(view.rootObject()->size().toSize());
    // Focus comes after the resize and before the last rounds of events, so the ring is already
    // drawn in the final grab.
    focusNamed(view, focus);
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    return view.grabWindow();
}

// The same steps as panel(): load, show, grab once for the layout, fit, settle, grab again. It
// sets no background colour, details or focus.
QImage welcome(AppModel& model) {
    QQuickView view;
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    view.setInitialProperties({{"appModel", QVariant::fromValue(static_cast<QObject*>(&model))}});
    view.setSource(QUrl(AppShell::welcomeUrl));
    view.show();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    view.grabWindow();
    if (view.rootObject()) view.resize(view.rootObject()->size().toSize());
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    return view.grabWindow();
}

// Grabs the settings window's shown tab once it is laid out.
QImage settingsShot(SettingsWindow& window) {
    // The view belongs to the window and lives on between calls. Callers change the tab or the
    // model first, then call this again for the next picture.
    QQuickView* view = window.view();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    view->grabWindow();
    // Done on every call, because the content may have another size since the last shot.
    if (view->rootObject()) view->resize(view->rootObject()->size().toSize());
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    return view->grabWindow();
}

// Every tab of the settings window over settings with a few rules, then the
// rule editor open and a refused edit's notice.
bool settingsShots(AppModel& model, const std::string& out, const std::string& name) {
    // The popover's last state may be a quitting one, which saves no edit.
    model.showFigures({});
    // The window shows the model's notice below its tabs, so one left over would appear in each
    // tab's picture.
    model.setNotice(std::nullopt);
    // Starts again from default settings, as the popover states before this changed the same
    // model.
    model.apply([](Settings& s) {
        s = Settings();
        s.activeHours = "22:00-06:00";
        SettingsRule logs(SettingsRule::Action::compress);
        logs.glob = "**/Logs/**";
        logs.extensions = std::vector<std::string>{".log", ".txt"};
        logs.ratioThreshold = 0.8;
        s.rules.push_back(logs);
    });
    SettingsWindow window(model, std::make_shared<SilentPrompts>());
    window.show();
    QObject* root = window.view()->rootObject();
    // Without a root object there is no tab to turn, so the function gives up here and writes no
    // settings picture.
    if (!root) return false;
    bool ok = true;
    // The order must be that of the window's tabs: the index picks the tab, while the word here
    // only names the file.
    const char* tabs[] = {"general", "scope", "rules", "duplicates", "schedule", "advanced"};
    for (int i = 0; i < 6; ++i) {
        root->setProperty("currentTab", i);
        // The save stands left of && so that it runs even after an earlier failure. With ok first,
        // one unwritable file would skip all the pictures after it. The same form is used
        // throughout.
        ok = save(settingsShot(window), out + "/settings-" + tabs[i] + "-" + name + ".png") && ok;
    }
    root->setProperty("currentTab", 2);
    // The editor is opened through the tab's property instead of a click, and closed again further
    // down by setting it to -1.
    if (auto* rules = root->findChild<QObject*>("rulesPane")) {
        for (QObject* tab : rules->findChildren<QObject*>("tab")) tab->setProperty("editing", 1);
    }
    ok = save(settingsShot(window), out + "/settings-rule-editor-" + name + ".png") && ok;
    // A size typed that is no whole number: the problem, and Done waits.
    if (QObject* editor = root->findChild<QObject*>("ruleEditor")) {
        // A QML function with untyped parameters takes QVariant, so the argument has to be wrapped
        // as one or the call finds no match.
        QMetaObject::invokeMethod(editor, "addCondition", Q_ARG(QVariant, QString("minSize")));
        // Lets the new condition's row come into being before text is typed for it.
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
        QMetaObject::invokeMethod(editor, "typeSize", Q_ARG(QVariant, QString("minSize")), Q_ARG(QVariant, QString("1,048,57")));
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
        // The editor's rows live in the window's overlay, not below the editor.
        std::function<void(QQuickItem*)> fill = [&fill](QQuickItem* item) {
            // Hidden fields of the same name are left alone; only a visible one has to show the
            // text in the picture.
            if (item->objectName() == "sizeField" && item->isVisible()) item->setProperty("text", "1,048,57");
            for (QQuickItem* child : item->childItems()) fill(child);
        };
        // The search starts at the window's content item, which holds both the root object and the
        // overlay.
        fill(window.view()->contentItem());
        ok = save(settingsShot(window), out + "/settings-rule-editor-problem-" + name + ".png") && ok;
    }
    if (auto* rules = root->findChild<QObject*>("rulesPane")) {
        // Closes the editor, which would otherwise still be open in the scope and notice pictures.
        for (QObject* tab : rules->findChildren<QObject*>("tab")) tab->setProperty("editing", -1);
    }
    // A folder whose name is 255 characters long.
    model.apply([](Settings& s) { s.include.push_back("/srv/Project " + std::string(246, 'x')); });
    root->setProperty("currentTab", 1);
    ok = save(settingsShot(window), out + "/settings-scope-long-name-" + name + ".png") && ok;
    root->setProperty("currentTab", 0);
    // A negative cooldown is refused, which raises the notice this picture is for. It comes last
    // because the notice stays below every tab until it is dismissed.
    model.apply([](Settings& s) { s.cooldownHours = -1; });
    ok = save(settingsShot(window), out + "/settings-notice-" + name + ".png") && ok;
    return ok;
}

// One popover state: settings, figures and notice.
struct Shot {
    // Part of the file name, so it must be unique in the list, or a later state would overwrite an
    // earlier picture.
    const char* name;
    // Both functions start from defaults, which main() restores before each shot, so they set only
    // what differs.
    std::function<void(Settings&)> settings;
    std::function<void(AppModel::Figures&)> figures;
    std::optional<Notice> notice;
    bool details = false;
    // The objectName of the control that gets the focus, or null for none.
    const char* focus = nullptr;
};

QuickEstimateReport estimate(std::int64_t bytes, bool done) {
    QuickEstimateReport report;
    report.bytes = bytes;
    report.done = done;
    return report;
}

std::vector<Shot> shots() {
    // Decimal megabytes, in 64 bits because the products need it: 3200 * MB is 3,200,000,000,
    // beyond a 32-bit int.
    constexpr std::int64_t MB = 1'000'000;
    return {
        {"dry-run-looking", [](Settings&) {}, [](AppModel::Figures&) {}, std::nullopt},
        {"dry-run-estimate",
         [](Settings&) {},
         [](AppModel::Figures& f) {
             f.quick = estimate(1840 * MB, true);
             f.dedupBytes = 612 * MB;
             f.wasteTotal = 2310 * MB;
             f.wasteToolTotal = 450 * MB;
             f.totals.queued = 18'211;
             f.totals.hot = 342;
         },
         std::nullopt, true},
        {"focus-start", [](Settings&) {}, [](AppModel::Figures&) {}, std::nullopt, false, "startFreeing"},
        {"focus-cleanup", [](Settings&) {}, [](AppModel::Figures&) {}, std::nullopt, true, "cleanupRow"},
        {"focus-details", [](Settings&) {}, [](AppModel::Figures&) {}, std::nullopt, true, "detailsToggle"},
        {"focus-quit", [](Settings&) {}, [](AppModel::Figures&) {}, std::nullopt, false, "quitRow"},
        {"working",
         [](Settings& s) {
             // Dry run is on by default, so a state that shows real work has to turn it off.
             s.dryRun = false;
             s.dedupMode = DedupMode::automatic;
         },
         [](AppModel::Figures& f) {
             f.activity = EngineActivity::compressing;
             f.totals.savedBytes = 3200 * MB;
             f.totals.compressed = 48'311;
             f.totals.hot = 1'204;
             f.quick = estimate(5100 * MB, true);
             f.dedupBytes = 800 * MB;
             f.dedupSaved = 420 * MB;
             f.dedupSavedCount = 1'312;
             f.dedupProgress = DedupActivity::checking(4);
             f.wasteTotal = 0;
         },
         std::nullopt},
        {"paused-notice",
         [](Settings& s) {
             s.dryRun = false;
             s.paused = true;
         },
         [](AppModel::Figures& f) {
             f.totals.savedBytes = 950 * MB;
             f.wasteTotal = 120 * MB;
         },
         Notice::notDone("Not saved: settings.json changed on disk")},
        {"failure-invalid-settings",
         [](Settings& s) { s.dedupMode = DedupMode::off; },
         [](AppModel::Figures& f) {
             f.engineFailure = "The journal cannot be read.";
             f.settingsError = "settings.json line 4: \"idleMinutes\" must be a number";
         },
         std::nullopt},
        {"finishing",
         [](Settings& s) { s.dryRun = false; },
         [](AppModel::Figures& f) {
             // This is the last state of the list, so the model still holds it when
             // settingsShots() begins, which is why that clears the figures first.
             f.finishing = true;
             f.totals.savedBytes = 12 * MB;
             f.dedupProgress = DedupActivity::walking(23'456);
             f.wasteTotal = 5 * MB;
         },
         std::nullopt},
    };
}

// One duplicates window state: the engine's side, then what the user did.
struct DuplicatesShot {
    const char* name;
    // Fills the fake before the model is made over it; the user's part runs later, on the loaded
    // model.
    std::function<void(test::FakeDuplicatesBackend&)> backend;
    std::function<void(DuplicatesModel&)> user;
    // Opens up to two groups, not just the first.
    bool openFirstGroup = false;
    bool openBlocked = false;
};

// The items are collected before the first one is opened, so those that appear by opening are not
// counted. Fewer than count is no error.
void openItems(QQuickItem* from, const QString& name, int count) {
    const auto found = named(from, name);
    for (int i = 0; i < count && i < static_cast<int>(found.size()); ++i) found[static_cast<std::size_t>(i)]->setProperty("open", true);
}

QImage duplicatesWindow(test::FakeDuplicatesBackend& backend, const DuplicatesShot& shot) {
    DuplicatesWindow window(std::make_unique<DuplicatesModel>(backend));
    // The report is loaded before the user's part runs, since that may untick a path which the
    // report lists.
    window.model().reload();
    shot.user(window.model());
    window.present();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    if (QQuickItem* root = window.window().rootObject()) {
        // This grab is thrown away. It lays the window out, so that the groups and the blocked
        // section are there to be opened.
        window.window().grabWindow();
        if (shot.openFirstGroup) openItems(root, "group", 2);
        if (shot.openBlocked) openItems(root, "blockedSection", 1);
    }
    // Gives the opened sections their place before the final grab.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    return window.window().grabWindow();
}

std::vector<DuplicatesShot> duplicatesShots(const std::string& home) {
    constexpr std::int64_t MB = 1'000'000;
    // Captures home by value: the lambda is copied into the returned states and runs after this
    // function has ended, when a reference to the parameter could dangle.
    const auto report = [home] {
        DedupReport r = test::dedupReport(
            {test::dedupGroup(home + "/Pictures/2024/holiday/beach.jpg",
                              {home + "/Downloads/beach.jpg", home + "/Desktop/old photos/beach copy.jpg"}, 48 * MB),
             test::dedupGroup(home + "/Projects/site/assets/video-intro-final-version-for-the-client-review.mp4",
                              {home + "/Projects/site-backup-2023-11-02/assets/video-intro-final-version-for-the-client-review.mp4"},
                              310 * MB, true),
             test::dedupGroup("/srv/shared/installers/toolkit-3.2.tar.gz", {home + "/Downloads/toolkit-3.2.tar.gz"}, 95 * MB)},
            1'797'308'940);
        // The totals go beyond the list on purpose: 12 groups are counted while three are listed,
        // and the bytes grow by 120 MB for the other nine.
        r.groupCount = 12;
        r.bytes += 120 * MB;
        for (int i = 0; i < 3; ++i)
            r.blocked.push_back({home + "/Library/locked/archive-" + std::to_string(i) + ".zip", "", 7 * MB,
                                 i == 0 ? "immutable file" : "hard-linked elsewhere"});
        // Three blocked files of 7 MB are listed but five are counted, and 5 * 7 gives the 35 MB
        // below.
        r.blockedCount = 5;
        r.blockedBytes = 35 * MB;
        return r;
    };
    return {
        {"never-checked", [](test::FakeDuplicatesBackend&) {}, [](DuplicatesModel&) {}},
        {"first-check",
         [](test::FakeDuplicatesBackend& b) {
             // A check is running and no report is set, unlike the states below that fill one in.
             b.running = true;
             b.activity = DedupActivity::walking(23'456);
         },
         [](DuplicatesModel&) {}},
        {"report",
         [report](test::FakeDuplicatesBackend& b) {
             b.report = report();
             // The next check lies a day after the report and the clock ten minutes after it. With
             // fixed times the picture does not depend on when it is rendered.
             b.nextCheck = 1'797'308'940 + 86400;
             b.clock = 1'797'308'940 + 600;
             b.saved = {1'312, 4'200 * MB};
         },
         [home](DuplicatesModel& m) { m.setTicked(QString::fromStdString(home + "/Downloads/beach.jpg"), false); }, true,
         true},
        {"replaced-waiting",
         [report](test::FakeDuplicatesBackend& b) {
             b.mode = DedupMode::automatic;
             b.report = report();
             b.activity = DedupActivity::waiting("Paused");
         },
         [](DuplicatesModel& m) {
             // The banner is plain text put into the model; no replacement runs for it.
             m.setBanner("Replaced 3 of 5, freed 453 MB. Kept 2: beach copy.jpg (content differs), toolkit-3.2.tar.gz "
                         "(changed meanwhile)");
         }},
        {"volume-without-clones",
         [report, home](test::FakeDuplicatesBackend& b) {
             b.report = report();
             b.withoutClones = {{home + "/Documents", "ext4"}, {"/srv/scratch", "tmpfs"}};
         },
         [](DuplicatesModel&) {}},
        {"off",
         [report](test::FakeDuplicatesBackend& b) {
             // The mode is off but a report is still there, so the picture shows the two together.
             b.mode = DedupMode::off;
             b.report = report();
         },
         [](DuplicatesModel&) {}},
    };
}

}  // namespace

// Returns 2 for wrong arguments, 1 when a picture failed and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[2]) != "light" && std::string(argv[2]) != "dark")) {
        std::fprintf(stderr, "usage: tarnwick-app-screenshots DIR light|dark\n");
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The variables set below replace the user's own, as their last argument is 1, so settings are
    // kept in this temporary folder. QT_QPA_PLATFORM above passes 0 and keeps a value already set.
    tarnwick::test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
    ::setenv("TARNWICK_SUPPORT_DIR", (home / "support").c_str(), 1);
    // Must follow the environment: the constructor reads the platform to use.
    QApplication app(argc, argv);
    // Has to be chosen before the first QML that imports the controls is loaded.
    QQuickStyle::setStyle("Fusion");
    // Dates as an English-speaking user sees them, whatever the machine's locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const std::string out = argv[1];
    const std::string name = argv[2];
    // Set before the palette is copied below and before any QML loads, so icons and windows agree.
    // A light run keeps the palette Qt starts with.
    if (name == "dark") QApplication::setPalette(test::darkPalette());
    const QPalette palette = QApplication::palette();

    const QColor text = palette.color(QPalette::WindowText);
    bool ok = save(iconStrip(palette.color(QPalette::Window), TrayInk{text, std::nullopt}), out + "/icon-" + name + ".png");
    // A dark and a light tray that name their colours, whatever the panel's.
    const QColor darkTray(32, 32, 34);
    const QColor lightTray(236, 236, 238);
    // Only the tray's own text colour is given; the two other hints stay empty, and the panel's
    // text colour is passed as the last argument.
    ok = save(iconStrip(darkTray, TrayLook::ink(QColor(236, 236, 236), std::nullopt, std::nullopt, text)),
              out + "/icon-dark-tray-" + name + ".png") && ok;
    ok = save(iconStrip(lightTray, TrayLook::ink(QColor(30, 30, 30), std::nullopt, std::nullopt, text)),
              out + "/icon-light-tray-" + name + ".png") && ok;
    // Trays that tell nothing, on a desktop without a colour scheme: the
    // panel's text colour, outlined.
    ok = save(iconStrip(darkTray, TrayLook::ink(std::nullopt, std::nullopt, std::nullopt, text)),
              out + "/icon-dark-silent-tray-" + name + ".png") && ok;
    ok = save(iconStrip(lightTray, TrayLook::ink(std::nullopt, std::nullopt, std::nullopt, text)),
              out + "/icon-light-silent-tray-" + name + ".png") && ok;
    auto model = std::make_unique<AppModel>(std::make_shared<SilentPrompts>(), false);
    // Taken on the fresh model, before any state has been applied to it.
    ok = save(welcome(*model), out + "/welcome-" + name + ".png") && ok;
    for (const Shot& shot : shots()) {
        // Without this reset a setting would carry over: paused-notice sets paused, and the state
        // after it never clears that.
        model->apply([](Settings& s) { s = Settings(); });
        model->apply(shot.settings);
        AppModel::Figures figures;
        shot.figures(figures);
        // Set after both edits, so it replaces any notice they raised; an empty one clears it.
        model->setNotice(shot.notice);
        model->showFigures(figures);
        ok = save(panel(*model, shot.details, shot.focus), out + "/popover-" + shot.name + "-" + name + ".png") && ok;
    }
    ok = settingsShots(*model, out, name) && ok;
    ok = cleanupShots(out, name) && ok;
    for (const DuplicatesShot& shot : duplicatesShots(home.path())) {
        // A new backend for each state, declared here so that it outlives the window that
        // duplicatesWindow() builds on it and destroys.
        test::FakeDuplicatesBackend backend;
        shot.backend(backend);
        ok = save(duplicatesWindow(backend, shot), out + "/duplicates-" + shot.name + "-" + name + ".png") && ok;
    }
    return ok ? 0 : 1;
}
