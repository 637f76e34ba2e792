/*
 * Puts a colon before the first line the server reports, so 42 becomes :42.
 */
#include "Support/XServer.hpp"

namespace tarnwick::test {

XServer::XServer() {
    if (!server_.firstLine().empty()) display_ = ":" + server_.firstLine();
}

}  // namespace tarnwick::test
