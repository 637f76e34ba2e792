#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarnwick::test {

// A small web server on 127.0.0.1 for the update tests: HTTPS with the given
// certificate, or plain HTTP without one. It answers GET requests from a
// table, one connection at a time, and stops when destroyed or, at the
// latest, after two minutes.
class LocalWebServer {
public:
    struct Response {
        int status = 200;
        std::string body;
        std::string location;                      // for redirects
        std::optional<std::size_t> announcedLength;  // Content-Length other than the body's
    };

    LocalWebServer(const std::string& certificateFile = {}, const std::string& keyFile = {});
    ~LocalWebServer();
    LocalWebServer(const LocalWebServer&) = delete;
    LocalWebServer& operator=(const LocalWebServer&) = delete;

    void route(const std::string& path, Response response);
    std::string url(const std::string& path) const;
    int requests(const std::string& path) const;

private:
    void serve();
    void handle(int client);

    bool tls_;
    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Response> routes_;
    std::map<std::string, int> counts_;
    std::thread thread_;
};

// Makes a self-signed certificate for 127.0.0.1 with the openssl tool; false
// when that failed.
bool makeSelfSignedCertificate(const std::string& certificateFile, const std::string& keyFile);

}  // namespace tarnwick::test
