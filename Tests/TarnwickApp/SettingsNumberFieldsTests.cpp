#include "SettingsViewFixture.hpp"

#include <QLocale>
#include <QTest>

#include "AlertAnswers.hpp"

namespace tarnwick::test {
namespace {

// The number fields of the settings window typed key by key, as a user
// types, in the user's locale, with and without grouping separators.
class NumberFields : public SettingsView {
public:
    void TearDown() override {
        SettingsView::TearDown();
        QLocale::setDefault(QLocale::c());
    }
    // Focuses the field, selects what it holds and types `text` over it.
    void typeKeys(const QString& path, const QString& text) {
        QQuickItem* field = item(path);
        ASSERT_TRUE(field);
        field->forceActiveFocus();
        ASSERT_TRUE(field->hasActiveFocus()) << path.toStdString();
        QMetaObject::invokeMethod(field, "selectAll");
        for (const QChar c : text) QTest::keyClick(view(), c.toLatin1());
        QCoreApplication::processEvents();
    }
};

struct Typed {
    const char* locale;
    const char* text;
};

// The locales of the cases: one groups with commas, one with dots.
const Typed english[] = {{"en_US", "1048576"}, {"en_US", "1,048,576"}};
const Typed german[] = {{"de_DE", "1048576"}, {"de_DE", "1.048.576"}};

TEST_F(NumberFields, RuleEditorSizeKeepsTheCountTyped) {
    for (const auto& list : {english, german}) {
        for (const Typed* c = list; c != list + 2; ++c) {
            for (const char* kind : {"minSize", "maxSize"}) {
                SCOPED_TRACE(std::string(c->locale) + " " + c->text + " " + kind);
                QLocale::setDefault(QLocale(c->locale));
                reopen("rules", [](Settings& s) { s.rules = {SettingsRule(SettingsRule::Action::compress)}; });
                settle();
                click("ruleCard0");
                settle();
                QQuickItem* editor = find("ruleEditor");
                ASSERT_TRUE(editor);
                ASSERT_TRUE(QMetaObject::invokeMethod(editor, "addCondition", Q_ARG(QVariant, QString(kind))));
                settle();
                const QString field = QString("ruleEditor/condition:%1/sizeField").arg(kind);
                typeKeys(field, c->text);
                // What the user typed stays in the field while it is edited.
                EXPECT_EQ(text(field), QString(c->text));
                const Settings before = model->settings();
                click("ruleEditor/doneButton");
                settle();
                expectSaved(before, [&](Settings& s) {
                    if (std::string(kind) == "minSize") s.rules[0].minSizeKiB = 1048576;
                    else s.rules[0].maxSizeKiB = 1048576;
                });
            }
        }
    }
}

// Every stepper field: what is typed in each locale reaches settings.json
// when the field is left with Return, and then shows in the locale's form.
TEST_F(NumberFields, StepperFieldsKeepTheNumberTyped) {
    struct Case {
        const char* tab;
        const char* field;
        const char* locale;
        const char* typed;
        const char* shownAfter;
        Edit expected;
    };
    const std::vector<Case> cases{
        {"general", "cooldownStepper", "en_US", "120", "120", [](Settings& s) { s.cooldownHours = 120; }},
        {"general", "cooldownStepper", "de_DE", "12,5", "12,5", [](Settings& s) { s.cooldownHours = 12.5; }},
        {"schedule", "minAgeStepper", "en_US", "1200", "1,200", [](Settings& s) { s.minAgeDays = 1200; }},
        {"schedule", "minAgeStepper", "en_US", "1,200", "1,200", [](Settings& s) { s.minAgeDays = 1200; }},
        {"schedule", "minAgeStepper", "de_DE", "1200", "1.200", [](Settings& s) { s.minAgeDays = 1200; }},
        {"schedule", "minAgeStepper", "de_DE", "1.200", "1.200", [](Settings& s) { s.minAgeDays = 1200; }},
        {"advanced", "baseStepper", "en_US", "2.5", "2.5", [](Settings& s) { s.churn.baseDays = 2.5; }},
        {"advanced", "baseStepper", "de_DE", "2,5", "2,5", [](Settings& s) { s.churn.baseDays = 2.5; }},
        {"advanced", "capStepper", "en_US", "300", "300", [](Settings& s) { s.churn.capDays = 300; }},
        {"advanced", "strikesStepper", "de_DE", "12", "12", [](Settings& s) { s.churn.directoryStrikes = 12; }},
        {"duplicates", "dedupMinSizeStepper", "en_US", "1500.5", "1,500.5",
         [](Settings& s) { s.dedupMinSizeMiB = 1500.5; }},
        {"duplicates", "dedupMinSizeStepper", "en_US", "1,500.5", "1,500.5",
         [](Settings& s) { s.dedupMinSizeMiB = 1500.5; }},
        {"duplicates", "dedupMinSizeStepper", "de_DE", "1500,5", "1.500,5",
         [](Settings& s) { s.dedupMinSizeMiB = 1500.5; }},
        {"duplicates", "dedupMinSizeStepper", "de_DE", "1.500,5", "1.500,5",
         [](Settings& s) { s.dedupMinSizeMiB = 1500.5; }},
        {"duplicates", "dedupMinAgeStepper", "de_DE", "1.000", "1.000", [](Settings& s) { s.dedupMinAgeDays = 1000; }},
        {"duplicates", "rescanStepper", "en_US", "14", "14", [](Settings& s) { s.dedupRescanDays = 14; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.locale + " " + c.typed);
        QLocale::setDefault(QLocale(c.locale));
        reopen(c.tab);
        settle();
        const Settings before = model->settings();
        const QString field = QString(c.field) + "/stepperField";
        typeKeys(field, c.typed);
        EXPECT_EQ(text(field), QString(c.typed)) << "while typing";
        QTest::keyClick(view(), Qt::Key_Return);
        settle();
        expectSaved(before, c.expected);
        EXPECT_EQ(text(field), QString(c.shownAfter)) << "after editing";
    }
}

// A change on disk, then 9 typed into Cooldown and Return: the save guard's
// real alert comes once, and Load the File leaves the file as it was
// changed outside, with no backup; the field shows the file's value.
TEST_F(NumberFields, OneTypedEditAsksTheSaveGuardOnce) {
    QLocale::setDefault(QLocale("en_US"));
    prompts = std::make_shared<AlertPrompts>();
    open("general", [](Settings& s) { s.cooldownHours = 40; });
    settle();
    auto changed = onDisk();
    changed["cooldownHours"] = 12;
    makeFile(support, "settings.json", changed.dump(2));
    const std::string outside = settingsText();
    AlertAnswers alerts({"Load the File", "Overwrite"});
    typeKeys("cooldownStepper/stepperField", "9");
    QTest::keyClick(view(), Qt::Key_Return);
    settle();
    ASSERT_TRUE(spinUntil([] { return !QApplication::activeModalWidget(); }));
    settle();
    EXPECT_EQ(alerts.titles, std::vector<QString>{"settings.json changed on disk"});
    EXPECT_EQ(settingsText(), outside);
    EXPECT_FALSE(exists(support + "/settings.json.bak"));
    EXPECT_EQ(model->settings().cooldownHours, 12);
    EXPECT_EQ(text("cooldownStepper/stepperField"), "12");
}

// A number typed but not confirmed when the window closes is kept, as
// leaving the field keeps it: the file has it, and the window shows it
// when it opens again.
TEST_F(NumberFields, ClosingTheWindowKeepsWhatWasTyped) {
    QLocale::setDefault(QLocale("en_US"));
    open("general", [](Settings& s) { s.cooldownHours = 40; });
    settle();
    const Settings before = model->settings();
    typeKeys("cooldownStepper/stepperField", "9");
    view()->close();
    QCoreApplication::processEvents();
    expectSaved(before, [](Settings& s) { s.cooldownHours = 9; });
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view()));
    settle();
    EXPECT_EQ(text("cooldownStepper/stepperField"), "9");
}

// What a user types in the two locales: a whole number grouped as the
// locale groups, the same cut short, grouped as the other locale groups,
// and one beyond 32 bits.
struct LocaleTexts {
    const char* locale;
    const char* valid;    // 1200
    const char* partial;  // does not parse
    const char* foreign;  // does not parse here
    const char* big;      // 4294967300
};
const LocaleTexts localeTexts[] = {
    {"en_US", "1,200", "1,20", "1.200.000", "4,294,967,300"},
    {"de_DE", "1.200", "1.20", "1,200,000", "4.294.967.300"},
};

// Every stepper of the tabs, typed and left with Return: a text that parses
// is stored as typed, also beyond 32 bits; one that does not parse changes
// nothing and the field shows the value in force again.
TEST_F(NumberFields, EveryStepperStoresWhatTheLocaleReads) {
    struct Field {
        const char* tab;
        const char* name;
        Edit given;
        std::function<void(Settings&, double)> set;
        std::function<double(const Settings&)> inForce;
    };
    const std::vector<Field> fields{
        {"general", "cooldownStepper", {}, [](Settings& s, double v) { s.cooldownHours = v; },
         [](const Settings& s) { return s.cooldownHours; }},
        {"schedule", "minAgeStepper", {}, [](Settings& s, double v) { s.minAgeDays = v; },
         [](const Settings& s) { return s.minAgeDays; }},
        {"advanced", "baseStepper", [](Settings& s) { s.churn.capDays = 1e10; },
         [](Settings& s, double v) { s.churn.baseDays = v; }, [](const Settings& s) { return s.churn.baseDays; }},
        {"advanced", "capStepper", {}, [](Settings& s, double v) { s.churn.capDays = v; },
         [](const Settings& s) { return s.churn.capDays; }},
        {"advanced", "strikesStepper", {},
         [](Settings& s, double v) { s.churn.directoryStrikes = static_cast<std::int64_t>(v); },
         [](const Settings& s) { return static_cast<double>(s.churn.directoryStrikes); }},
        {"duplicates", "dedupMinSizeStepper", {}, [](Settings& s, double v) { s.dedupMinSizeMiB = v; },
         [](const Settings& s) { return s.dedupMinSizeMiB; }},
        {"duplicates", "dedupMinAgeStepper", {}, [](Settings& s, double v) { s.dedupMinAgeDays = v; },
         [](const Settings& s) { return s.dedupMinAgeDays; }},
        {"duplicates", "rescanStepper", {}, [](Settings& s, double v) { s.dedupRescanDays = v; },
         [](const Settings& s) { return s.dedupRescanDays; }},
    };
    for (const auto& texts : localeTexts) {
        const QLocale locale(texts.locale);
        const std::vector<std::pair<const char*, std::optional<double>>> typed{
            {texts.valid, 1200}, {texts.partial, std::nullopt}, {texts.foreign, std::nullopt}, {texts.big, 4294967300.0}};
        for (const auto& field : fields) {
            // The window reads the locale when it is made.
            QLocale::setDefault(locale);
            reopen(field.tab, field.given);
            settle();
            for (const auto& [entry, stored] : typed) {
                SCOPED_TRACE(std::string(field.name) + " " + texts.locale + " " + entry);
                const Settings before = model->settings();
                const std::string file = settingsText();
                const QString path = QString(field.name) + "/stepperField";
                typeKeys(path, entry);
                QTest::keyClick(view(), Qt::Key_Return);
                settle();
                if (stored) expectSaved(before, [&](Settings& s) { field.set(s, *stored); });
                else EXPECT_EQ(settingsText(), file);
                EXPECT_FALSE(model->notice()) << model->notice()->detail.value_or("");
                const double shown = stored.value_or(field.inForce(before));
                EXPECT_EQ(text(path), locale.toString(shown, 'f', 0));
            }
        }
    }
}

// Numbers a key cannot hold are refused with the key's own words, never
// wrapped or cut: the file stays and the field shows the value in force.
TEST_F(NumberFields, NumbersAKeyCannotHoldAreRefusedWithItsWords) {
    struct Case {
        const char* tab;
        const char* field;
        const char* typed;
        const char* notice;
    };
    const std::vector<Case> cases{
        {"advanced", "strikesStepper", "2.5", "key \"churn.directoryStrikes\": expected a whole number, found the number 2.5"},
        {"advanced", "strikesStepper", "99999999999999999999",
         "key \"churn.directoryStrikes\": the number 1e+20 does not fit in a signed 64-bit integer"},
        {"advanced", "strikesStepper", "0", "\"churn.directoryStrikes\" must be 1 or more"},
        {"advanced", "strikesStepper", "-4294967295", "\"churn.directoryStrikes\" must be 1 or more"},
        {"general", "cooldownStepper", "-1", "\"cooldownHours\" must be 0 or more"},
        {"duplicates", "dedupMinSizeStepper", "0", "\"dedupMinSizeMiB\" must be above 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.typed);
        QLocale::setDefault(QLocale("en_US"));
        reopen(c.tab);
        settle();
        const std::string file = settingsText();
        const QString path = QString(c.field) + "/stepperField";
        const QString before = text(path);
        typeKeys(path, c.typed);
        QTest::keyClick(view(), Qt::Key_Return);
        settle();
        EXPECT_EQ(settingsText(), file);
        ASSERT_TRUE(model->notice());
        EXPECT_EQ(model->notice()->title, "Not done");
        EXPECT_EQ(model->notice()->detail, c.notice);
        EXPECT_EQ(text(path), before);
    }
}

// The rule editor's size fields and its override stepper, typed in both
// locales: what Done allows, and what it stores.
TEST_F(NumberFields, RuleEditorStoresOnlyWhatTheLocaleReads) {
    struct Field {
        const char* kind;      // condition or override
        bool size;
        const char* label;     // the start of its problem
        std::function<void(SettingsRule&, double)> set;
    };
    const std::vector<Field> fields{
        {"minSize", true, "Size from", [](SettingsRule& r, double v) { r.minSizeKiB = static_cast<std::int64_t>(v); }},
        {"maxSize", true, "Size to", [](SettingsRule& r, double v) { r.maxSizeKiB = static_cast<std::int64_t>(v); }},
        {"cooldown", false, "", [](SettingsRule& r, double v) { r.cooldownHours = v; }},
    };
    for (const auto& texts : localeTexts) {
        const std::vector<std::pair<const char*, std::optional<double>>> typed{
            {texts.valid, 1200}, {texts.partial, std::nullopt}, {texts.foreign, std::nullopt}, {texts.big, 4294967300.0}};
        for (const auto& field : fields) {
            for (const auto& [entry, value] : typed) {
                SCOPED_TRACE(std::string(field.kind) + " " + texts.locale + " " + entry);
                QLocale::setDefault(QLocale(texts.locale));
                reopen("rules", [](Settings& s) { s.rules = {SettingsRule(SettingsRule::Action::compress)}; });
                settle();
                click("ruleCard0");
                settle();
                QQuickItem* editor = find("ruleEditor");
                ASSERT_TRUE(editor);
                const char* add = field.size ? "addCondition" : "addOverride";
                ASSERT_TRUE(QMetaObject::invokeMethod(editor, add, Q_ARG(QVariant, QString(field.kind))));
                settle();
                const QString path = field.size ? QString("ruleEditor/condition:%1/sizeField").arg(field.kind)
                                                : QString("ruleEditor/override:%1/stepperField").arg(field.kind);
                typeKeys(path, entry);
                QTest::keyClick(view(), Qt::Key_Tab);
                settle();
                SettingsRule expected(SettingsRule::Action::compress);
                // A stepper that cannot read the text keeps its value: the General one here.
                if (value) field.set(expected, *value);
                else if (!field.size) field.set(expected, model->settings().cooldownHours);
                const QStringList problems = editor->property("problems").toStringList();
                QQuickItem* doneButton = findNamed(editor, "doneButton");
                if (field.size && !value) {
                    EXPECT_EQ(problems, QStringList{QString(field.label) + " must be a whole number"});
                    EXPECT_FALSE(doneButton->isEnabled());
                    EXPECT_EQ(text(path), QString(entry)) << "the text stays to be mended";
                    continue;
                }
                EXPECT_TRUE(problems.isEmpty()) << problems.join("; ").toStdString();
                ASSERT_TRUE(doneButton->isEnabled());
                const Settings before = model->settings();
                click("ruleEditor/doneButton");
                settle();
                expectSaved(before, [&](Settings& s) { s.rules[0] = expected; });
            }
        }
    }
}

// A size beyond what the field can carry exactly is a problem, not a
// rounded number.
TEST_F(NumberFields, RuleEditorRefusesASizeItCannotCarry) {
    for (const auto& texts : localeTexts) {
        SCOPED_TRACE(texts.locale);
        const QLocale locale(texts.locale);
        QLocale::setDefault(locale);
        reopen("rules", [](Settings& s) { s.rules = {SettingsRule(SettingsRule::Action::compress)}; });
        settle();
        click("ruleCard0");
        settle();
        QQuickItem* editor = find("ruleEditor");
        ASSERT_TRUE(editor);
        ASSERT_TRUE(QMetaObject::invokeMethod(editor, "addCondition", Q_ARG(QVariant, QString("maxSize"))));
        settle();
        typeKeys("ruleEditor/condition:maxSize/sizeField", "9007199254740993");
        settle();
        EXPECT_EQ(editor->property("problems").toStringList(),
                  QStringList{"Size to must be at most " + locale.toString(qint64(9007199254740991))});
        EXPECT_FALSE(findNamed(editor, "doneButton")->isEnabled());
    }
}

}  // namespace
}  // namespace tarnwick::test
