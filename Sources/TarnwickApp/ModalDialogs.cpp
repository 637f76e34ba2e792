/*
 * Counts the dialogs inside exec() and keeps the signals announced meanwhile; the exec() that
 * brings the count back to zero emits them in the order they first came.
 */
#include "ModalDialogs.hpp"

#include <utility>
#include <vector>

#include <QDialog>
#include <QPointer>

namespace tarnwick {

namespace {

struct Waiting {
    // Turns null when the sender is destroyed, which emitWaiting() checks.
    QPointer<QObject> sender;
    QMetaMethod signal;
};

int openCount = 0;
std::vector<Waiting> waiting;

void emitWaiting() {
    // A receiver may open a dialog of its own; what is announced then waits
    // for that one.
    std::vector<Waiting> due = std::exchange(waiting, {});
    for (const auto& entry : due)
        if (entry.sender) entry.signal.invoke(entry.sender.data(), Qt::DirectConnection);
}

}  // namespace

int ModalDialogs::exec(QDialog& dialog) {
    ++openCount;
    const int result = dialog.exec();
    // With one dialog opened from another, the inner close takes 2 to 1 and emits nothing.
    if (--openCount == 0) emitWaiting();
    return result;
}

bool ModalDialogs::anyOpen() { return openCount > 0; }

void ModalDialogs::announce(QObject* sender, const QMetaMethod& signal) {
    if (openCount == 0) {
        signal.invoke(sender, Qt::DirectConnection);
        return;
    }
    for (const auto& entry : waiting)
        if (entry.sender == sender && entry.signal == signal) return;
    waiting.push_back({sender, signal});
}

}  // namespace tarnwick
