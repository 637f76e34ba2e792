#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "AppFixture.hpp"
#include "QtPrompts.hpp"

namespace tarnwick::test {

// Answers the application's real modal alerts as a user does, from inside
// their own event loops: each alert that comes up is recorded, `meanwhile`
// runs while it is open (what the loop delivers while the user reads it),
// and on a later turn the button titled with the next answer is clicked
// (the last answer for every later alert).
class AlertAnswers {
public:
    explicit AlertAnswers(std::vector<QString> answers, std::function<void()> meanwhile = {})
        : answers_(std::move(answers)), meanwhile_(std::move(meanwhile)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
        timer_.start(20);
    }

    // The titles of the alerts seen, in order.
    std::vector<QString> titles;

private:
    void look() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        if (box != current_) {
            current_ = box;
            titles.push_back(box->text());
            if (meanwhile_) meanwhile_();
            return;
        }
        const QString answer = answers_.empty() ? QString() : answers_[std::min(titles.size(), answers_.size()) - 1];
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() != answer) continue;
            current_ = nullptr;
            button->click();
            return;
        }
    }

    std::vector<QString> answers_;
    std::function<void()> meanwhile_;
    QPointer<QMessageBox> current_;
    QTimer timer_;
};

// The fake prompts, but with the save guard's real alert.
class AlertPrompts : public FakePrompts {
public:
    SaveGuard::Choice askSaveGuard(const SettingsSource::SaveBlocker& blocker) override {
        saveGuardAsked.push_back(blocker);
        return QtPrompts().askSaveGuard(blocker);
    }
};

}  // namespace tarnwick::test
