#include "QtPrompts.hpp"

#include <algorithm>

#include <QAbstractItemView>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QWindow>

#include "ModalDialogs.hpp"

namespace tarnwick {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The file dialog of an open panel: the desktop's own where the platform has
// one (a portal, GTK, KDE), else Qt's widget dialog, which needs nothing
// beyond Qt Widgets and so also works on a bare X server.
class FileChooser : public QFileDialog {
public:
    explicit FileChooser(const OpenPanel& panel) : several_(panel.several) {
        setWindowTitle(q(panel.title));
        setLabelText(QFileDialog::Accept, q(panel.accept));
        if (!panel.start.empty()) setDirectoryUrl(QtPrompts::localUrl(panel.start));
        if (panel.pick == OpenPanel::Pick::folders) {
            setFileMode(QFileDialog::Directory);
            setOption(QFileDialog::ShowDirsOnly);
        } else {
            // No desktop dialog picks files and folders in one go.
            setOption(QFileDialog::DontUseNativeDialog);
            setFileMode(QFileDialog::ExistingFiles);
            anyKind_ = true;
        }
        // After the mode, which puts back the dialog's own word.
        setLabelText(QFileDialog::Accept, q(panel.accept));
        word_ = q(panel.accept);
        // Made before it shows, so it opens above that window and a native
        // dialog takes the same window as its parent.
        if (panel.parent) {
            createWinId();
            windowHandle()->setTransientParent(panel.parent);
        }
    }

    void setVisible(bool visible) override {
        QFileDialog::setVisible(visible);
        // The widget dialog picks one folder unless its lists are told
        // otherwise; a native one keeps its own rules.
        if (visible && several_)
            for (auto* list : findChildren<QAbstractItemView*>())
                list->setSelectionMode(QAbstractItemView::ExtendedSelection);
        auto* edit = findChild<QLineEdit*>("fileNameEdit");
        if (!visible || !anyKind_ || !edit || hooked_) return;
        hooked_ = true;
        // While a folder is selected the dialog names its button "Open",
        // meaning "go into it"; here the button chooses, so it keeps the
        // panel's word (the dialog renames it as the name field changes).
        connect(edit, &QLineEdit::textChanged, this, [this] {
            if (auto* box = findChild<QDialogButtonBox*>("buttonBox"))
                if (QPushButton* button = box->button(QDialogButtonBox::Open)) button->setText(word_);
        });
    }

    void accept() override {
        // A folder's path typed and Return (the name field still has the
        // focus) opens the folder, as in any file dialog, also when Return
        // came through the completion list; the dialog's button chooses it.
        const QStringList chosen = selectedFiles();
        auto* edit = findChild<QLineEdit*>("fileNameEdit");
        if (anyKind_ && edit && focusWidget() == edit && chosen.size() == 1 && QFileInfo(chosen.front()).isDir()) {
            setDirectory(chosen.front());
            edit->clear();
            return;
        }
        // Otherwise a chosen folder is an answer here, not a place to open.
        if (anyKind_ && !chosen.isEmpty() &&
            std::all_of(chosen.begin(), chosen.end(), [](const QString& path) { return QFileInfo::exists(path); })) {
            QDialog::accept();
            return;
        }
        QFileDialog::accept();
    }

private:
    bool several_ = false;
    bool anyKind_ = false;
    bool hooked_ = false;
    QString word_;
};

std::vector<std::string> paths(const QList<QUrl>& list) {
    std::vector<std::string> out;
    for (const auto& url : list)
        if (url.isLocalFile()) out.push_back(QtPrompts::localPath(url));
    return out;
}

}  // namespace

SaveGuard::Choice QtPrompts::askSaveGuard(const SettingsSource::SaveBlocker& blocker) {
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(q(SaveGuard::text(blocker).title));
    box.setInformativeText(q(SaveGuard::informative(blocker)));
    std::vector<QAbstractButton*> buttons;
    for (const auto& title : SaveGuard::buttons(blocker))
        buttons.push_back(box.addButton(q(title), buttons.empty() ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
    box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    ModalDialogs::exec(box);
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) return SaveGuard::choice(static_cast<int>(i));
    return SaveGuard::Choice::cancel;
}

bool QtPrompts::confirm(const std::string& title, const std::string& text, const std::string& action,
                        const std::string& refusal, bool onTop) {
    QMessageBox box;
    box.setText(q(title));
    box.setInformativeText(q(text));
    auto* chosen = box.addButton(q(action), QMessageBox::AcceptRole);
    box.addButton(q(refusal), QMessageBox::RejectRole);
    box.setDefaultButton(chosen);
    if (onTop) box.setWindowFlag(Qt::WindowStaysOnTopHint);
    ModalDialogs::exec(box);
    return box.clickedButton() == chosen;
}

bool QtPrompts::confirmStartCompressing(const std::string& informative) {
    return confirm("Start compressing?", informative, "Start Compressing", "Keep Dry Run", true);
}

std::vector<std::string> QtPrompts::choose(const OpenPanel& panel) {
    FileChooser dialog(panel);
    if (ModalDialogs::exec(dialog) != QDialog::Accepted) return {};
    return paths(dialog.selectedUrls());
}

std::string QtPrompts::localPath(const QUrl& url) {
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
}

QUrl QtPrompts::localUrl(const std::string& path) {
    return QUrl::fromEncoded("file://" + QByteArray::fromStdString(path).toPercentEncoding("/"));
}

void QtPrompts::showMessage(const std::string& title, const std::string& text) {
    QMessageBox box;
    box.setText(q(title));
    box.setInformativeText(q(text));
    ModalDialogs::exec(box);
}

void QtPrompts::openFile(const std::string& path) { QDesktopServices::openUrl(localUrl(path)); }

}  // namespace tarnwick
