/*
 * Renders the cleanup view in a fixed set of states and writes each as a PNG. A table entry first
 * fills a fake backend, then adjusts the model built on it; the model is shown in a real
 * QQuickView, and the pixels grabbed from that window are saved. Backend, model and view are made
 * anew for each entry, so no picture depends on the one before.
 */
#include "CleanupShots.hpp"

#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QQuickItem>
#include <QQuickView>

#include "CleanupFakes.hpp"
#include "CleanupModel.hpp"
#include "CleanupWindow.hpp"
#include "Foundation/TarnwickPaths.hpp"

namespace tarnwick {

namespace {

using test::FakeCleanupBackend;
using test::wasteCategory;
using test::wasteItem;
using Risk = WasteEntry::Risk;

// Times are counted back from the current clock, so the ages in the report are the same on
// whatever day it is built. The paths are only text under home; nothing is created on disk.
WasteReport sampleReport(const std::string& home) {
    const std::int64_t now = std::time(nullptr);
    // Works on its own copy of the item. With 40 days, newest becomes now - 3,456,000 seconds.
    auto aged = [now](WasteReportItem item, std::int64_t days, const char* reason) {
        item.newest = now - days * 86400;
        item.reason = reason;
        return item;
    };
    constexpr std::int64_t MB = 1'000'000;
    WasteReport report;
    auto crash = aged(wasteItem(home + "/.local/share/crash/app-2025.dump", 412 * MB, Risk::high), 40,
                      "Crash dumps that were already sent or never will be.");
    crash.loss = "Developers lose the reports that explain a crash.";
    report.categories = {
        wasteCategory("dev-build-output",
                      {aged(wasteItem(home + "/src/shop/node_modules", 880 * MB, Risk::medium), 21,
                            "Installed again by npm install."),
                       aged(wasteItem(home + "/src/engine/target", 1240 * MB, Risk::low), 9,
                            "Built again by cargo build.")},
                      14),
        wasteCategory("crash-reports", {crash}),
        wasteCategory("dev-package-cache", {aged(wasteItem(home + "/.npm/_cacache", 300 * MB, Risk::low,
                                                           "npm cache clean --force"),
                                                 3, "Downloaded again when a project needs it.")}),
    };
    // The indexes rely on the order of the list above: category 0 is dev-build-output. Reordering
    // the categories would put this text on another item.
    report.categories[0].top[0].loss = "Projects need an install before they run.";
    report.toolEntries = {{"go-build", "dev-package-cache", "Go build cache", "go clean -cache", Risk::low, "loss"}};
    report.scanAt = now - 25 * 60;
    report.targetedAt = now - 3600;
    return report;
}

// The model must outlive the call, while the view ends with it. An image that could not be grabbed
// comes back null, which the caller notices when saving fails.
QImage grab(CleanupModel& model, const std::string& exclude, bool wholePattern) {
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(QGuiApplication::palette().color(QPalette::Window));
    view.resize(640, 640);
    // Must come before setSource, which creates the root object with these initial values.
    view.setInitialProperties({{"model", QVariant::fromValue(static_cast<QObject*>(&model))}});
    view.setSource(QUrl(CleanupWindow::viewUrl));
    view.show();
    // No event loop runs here, so events are pumped by hand to let the window show and lay itself
    // out.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    // The sheet opens over a shown window.
    if (!exclude.empty()) model.requestExclude(QString::fromStdString(exclude));
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    // The root object is null when the QML did not load, and the sheet is looked up by its
    // objectName; if either is absent, this step is passed over.
    if (wholePattern && view.rootObject())
        if (QObject* sheet = view.rootObject()->findChild<QObject*>("excludeSheet"))
            sheet->setProperty("wholePattern", true);
    // This first image is dropped: drawing it may set off further changes, which the event passes
    // below handle before the frame that is returned.
    view.grabWindow();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    return view.grabWindow();
}

// The report step runs before the model exists, the state step after. An empty exclude opens no
// sheet.
struct Shot {
    const char* name;
    std::function<void(FakeCleanupBackend&, const std::string& home)> report;
    std::function<void(CleanupModel&, const std::string& home)> state;
    std::string exclude;  // below the home folder
    bool wholePattern = false;
};

}  // namespace

// The folder must exist already, since saving does not create it. Here the appearance only goes
// into the file name; the window's background comes from the application's palette.
bool cleanupShots(const std::string& folder, const std::string& appearance) {
    const std::string home = TarnwickPaths::homeDirectory();
    const std::vector<Shot> shots = {
        {"empty", [](FakeCleanupBackend&, const std::string&) {}, [](CleanupModel&, const std::string&) {}, "", false},
        {"suggestions",
         [](FakeCleanupBackend& b, const std::string& h) { b.report = sampleReport(h); },
         [](CleanupModel& m, const std::string& h) {
             m.setExpanded({"dev-build-output", "crash-reports"});
             m.setSelection({h + "/src/shop/node_modules", h + "/.local/share/crash/app-2025.dump"});
         },
         "",
         false},
        {"outcomes",
         [](FakeCleanupBackend& b, const std::string& h) {
             b.report = sampleReport(h);
             b.canRun = false;
         },
         [](CleanupModel& m, const std::string& h) {
             m.setExpanded({"dev-package-cache"});
             WasteMoveResult result;
             // Neither path occurs in the sample report, so the outcomes are distinct from its
             // suggestions.
             result.moved = {{h + "/src/old/node_modules", 512'000'000, 1}};
             result.skipped = {{h + "/src/app/target", "it changed since it was measured"}};
             m.setResult(result);
             m.setCommandResult(CleanupCommandResult{"npm cache clean --force",
                                                     "Command completed.\n\nnpm WARN using --force\n"});
         },
         "",
         false},
        {"exclude-item",
         [](FakeCleanupBackend& b, const std::string& h) { b.report = sampleReport(h); },
         [](CleanupModel&, const std::string&) {},
         "/src/engine/target",
         false},
        {"exclude-pattern",
         [](FakeCleanupBackend& b, const std::string& h) { b.report = sampleReport(h); },
         [](CleanupModel&, const std::string&) {},
         "/src/shop/node_modules",
         true},
    };
    bool ok = true;
    for (const Shot& shot : shots) {
        // Declared before the model so that it is destroyed after it.
        FakeCleanupBackend backend;
        shot.report(backend, home);
        CleanupModel model(backend);
        shot.state(model, home);
        // With folder "out" and appearance "dark", the second entry gives
        // out/cleanup-suggestions-dark.png.
        const std::string path = folder + "/cleanup-" + shot.name + "-" + appearance + ".png";
        if (!grab(model, shot.exclude.empty() ? "" : home + shot.exclude, shot.wholePattern).save(QString::fromStdString(path))) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            // One failure makes the whole run return false, yet the remaining pictures are still
            // tried.
            ok = false;
            continue;
        }
        std::printf("%s\n", path.c_str());
    }
    return ok;
}

}  // namespace tarnwick
