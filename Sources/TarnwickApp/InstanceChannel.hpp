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
    // One socket per support folder: "tarnwick-app-<hash>" in
    // $XDG_RUNTIME_DIR (the temporary folder when unset).
    static QString socketPath(const std::string& supportDirectory);

    // Asks the running application to show its panel; true when it answered.
    static bool askToShow(const QString& path, int timeoutMilliseconds = 3000);

    explicit InstanceChannel(std::function<void()> onShow);
    ~InstanceChannel();
    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

    // Listens at the path; a socket left by a crashed run is replaced (the
    // caller holds the journal lock, so no live application owns it).
    bool listen(const QString& path);

private:
    std::function<void()> onShow_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace tarnwick
