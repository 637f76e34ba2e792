#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QString>

class QLocalServer;

namespace tarnwick {

// How a second start reaches the running application of the same support
// folder: a local socket in the user's runtime folder, only for this user.
class InstanceChannel {
public:
    // One socket per support folder, inside it, so that every start over
    // that folder finds it whatever its XDG_RUNTIME_DIR; where that path is
    // too long for a socket, "tarnwick-app-<hash>" in $XDG_RUNTIME_DIR (the
    // temporary folder when unset).
    static QString socketPath(const std::string& supportDirectory);
    // Whether the socket lies in the support folder, where every start over
    // it looks; false when the path was too long for that.
    static bool inSupportFolder(const std::string& supportDirectory);

    enum class Answer {
        none,       // nobody answered
        shown,      // the running application showed its panel
        finishing,  // it is quitting (an update's relaunch starts us before it ends)
    };

    // Asks the running application to show its panel. Once connected, its
    // answer is awaited up to answerMilliseconds: its loop may be busy for
    // many seconds (the first frames on a cold shader cache), and a second
    // start that gave up would start beside it. A closed socket ends the wait.
    static Answer askToShow(const QString& path, int timeoutMilliseconds = 3000, int answerMilliseconds = 45000);

    // onShow shows the panel; it answers false, showing nothing, while the
    // application is quitting.
    explicit InstanceChannel(std::function<bool()> onShow);
    ~InstanceChannel();
    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

    // Listens at the path; a socket left by a crashed run is replaced (the
    // caller holds the instance lock, so no live application owns it).
    bool listen(const QString& path);

private:
    std::function<bool()> onShow_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace tarnwick
