#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <QByteArray>
#include <QtGlobal>

#include "RenderLoop.hpp"

namespace tarnwick::test {
namespace {

// Puts the process's own value of the variable back after a case.
class RenderLoopVariable {
public:
    RenderLoopVariable()
        : saved_(qEnvironmentVariableIsSet(RenderLoop::variable)
                     ? std::optional<QByteArray>(qgetenv(RenderLoop::variable))
                     : std::nullopt) {}
    ~RenderLoopVariable() {
        if (saved_) qputenv(RenderLoop::variable, *saved_);
        else qunsetenv(RenderLoop::variable);
    }
    RenderLoopVariable(const RenderLoopVariable&) = delete;
    RenderLoopVariable& operator=(const RenderLoopVariable&) = delete;

private:
    std::optional<QByteArray> saved_;
};

// The windows are drawn on the main thread unless the user named a loop.
TEST(RenderLoop, MainThreadUnlessTheUserChoseALoop) {
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    const Case cases[] = {
        {std::nullopt, "basic"},
        {"", "basic"},
        {"threaded", "threaded"},
        {"windows", "windows"},
    };
    for (const Case& c : cases) {
        RenderLoopVariable restore;
        if (c.before) qputenv(RenderLoop::variable, QByteArray::fromStdString(*c.before));
        else qunsetenv(RenderLoop::variable);
        RenderLoop::choose();
        EXPECT_EQ(qgetenv(RenderLoop::variable).toStdString(), c.after)
            << "before: " << c.before.value_or("(not set)");
    }
}

}  // namespace
}  // namespace tarnwick::test
