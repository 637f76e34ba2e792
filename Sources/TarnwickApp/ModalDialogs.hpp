#pragma once

#include <QMetaMethod>
#include <QObject>

class QDialog;

namespace tarnwick {

// The application's modal dialogs run a nested event loop inside the call
// that asked, often a view's signal handler (a row's button). A model change
// announced meanwhile rebuilds the view's rows, and the rows deleted inside
// that loop take the handler's own item with them: Qt Quick then aborts the
// process. So every modal dialog runs through exec() here, and the models
// emit the signals that rebuild rows through announce(): while a dialog is
// open the signal waits until the last one closes and is emitted in the
// loop of the caller, where deleted rows go only after its handler has
// returned. Main thread only.
class ModalDialogs {
public:
    ModalDialogs() = delete;

    // The dialog's exec(), counted as open meanwhile.
    static int exec(QDialog& dialog);
    static bool anyOpen();

    // Emits the sender's signal now, or, while a dialog is open, once the
    // last one has closed and only while the sender still exists; a signal
    // announced several times meanwhile is emitted once.
    template <typename Sender>
    static void announce(Sender* sender, void (Sender::*signal)()) {
        announce(static_cast<QObject*>(sender), QMetaMethod::fromSignal(signal));
    }

private:
    static void announce(QObject* sender, const QMetaMethod& signal);
};

}  // namespace tarnwick
