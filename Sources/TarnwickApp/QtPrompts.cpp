#include "QtPrompts.hpp"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace tarnwick {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

std::vector<std::string> paths(const QStringList& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.toStdString());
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
    box.exec();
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
    box.exec();
    return box.clickedButton() == chosen;
}

bool QtPrompts::confirmStartCompressing(const std::string& informative) {
    return confirm("Start compressing?", informative, "Start Compressing", "Keep Dry Run", true);
}

std::vector<std::string> QtPrompts::chooseFolders() {
    QFileDialog dialog;
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, "Add");
    if (dialog.exec() != QDialog::Accepted) return {};
    return paths(dialog.selectedFiles());
}

std::vector<std::string> QtPrompts::chooseFilesToDecompress() {
    QFileDialog dialog;
    dialog.setWindowTitle("Choose the files or folders to restore to plain data.");
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setLabelText(QFileDialog::Accept, "Decompress");
    if (dialog.exec() != QDialog::Accepted) return {};
    return paths(dialog.selectedFiles());
}

void QtPrompts::showMessage(const std::string& title, const std::string& text) {
    QMessageBox box;
    box.setText(q(title));
    box.setInformativeText(q(text));
    box.exec();
}

void QtPrompts::openFile(const std::string& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(q(path))); }

}  // namespace tarnwick
