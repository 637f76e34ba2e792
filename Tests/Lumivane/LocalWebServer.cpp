/*
 * Serves canned responses from one background thread to clients on the same machine. The
 * constructor listens before it starts the thread, so a URL works at once and early connections
 * wait in the backlog. serve() accepts connections and passes each to handle(), which reads one
 * request, looks up its path, answers and returns for the socket to be closed. The routes and
 * request counts are shared with the test's thread under mutex_.
 */
#include "LocalWebServer.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tarnwick::test {

namespace {

constexpr auto serverLifetime = std::chrono::minutes(2);

}  // namespace

// The address is given as a subjectAltName because clients check an IP address against that entry.
// -nodes leaves the key without a passphrase, so the constructor can load it unattended.
bool makeSelfSignedCertificate(const std::string& certificateFile, const std::string& keyFile) {
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                          " -keyout '" + keyFile + "' -out '" + certificateFile + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

LocalWebServer::LocalWebServer(const std::string& certificateFile, const std::string& keyFile)
    : tls_(!certificateFile.empty()) {
    if (tls_) {
        auto* context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr || SSL_CTX_use_certificate_file(context, certificateFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (context) SSL_CTX_free(context);
            throw std::runtime_error("test server: cannot load the certificate");
        }
        context_ = context;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. getsockname() then writes the chosen number into
    // the address, from which port_ is taken.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    // Started last: serve() and handle() read the listener and the TLS context without a lock, so
    // both must be final by now.
    thread_ = std::thread([this] { serve(); });
}

LocalWebServer::~LocalWebServer() {
    stopping_ = true;
    // An idle loop sees the flag within its 100 ms poll, while a connection in progress is
    // finished first. The socket and context are released only after the join, because the thread
    // uses them until then.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    if (context_) SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

// May be called while the server runs; a second call for the same path replaces the response.
void LocalWebServer::route(const std::string& path, Response response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
}

std::string LocalWebServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

int LocalWebServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

void LocalWebServer::serve() {
    auto deadline = std::chrono::steady_clock::now() + serverLifetime;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Limits each read and write to five seconds, the TLS handshake included, so a silent
        // client cannot hold the only thread for good.
        timeval timeout{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        handle(client);
        ::close(client);
    }
}

void LocalWebServer::handle(int client) {
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(context_));
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            // OpenSSL keeps errors per thread, and this thread goes on to serve other connections.
            // A failed handshake is not counted as a request.
            ERR_clear_error();
            return;
        }
    }
    auto readSome = [&](char* buffer, int size) { return ssl ? SSL_read(ssl, buffer, size) : static_cast<int>(::read(client, buffer, static_cast<std::size_t>(size))); };
    // One write may take only part of the data, so the loop goes on from what was accepted. It
    // gives up quietly when the client has gone.
    auto writeAll = [&](const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 16));
            int put = ssl ? SSL_write(ssl, data.data() + done, chunk)
                          : static_cast<int>(::write(client, data.data() + done, static_cast<std::size_t>(chunk)));
            if (put <= 0) return;
            done += static_cast<std::size_t>(put);
        }
    };
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int got = readSome(buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string path;
    // For "GET /feed.json HTTP/1.1" the second space is at 14, so 10 characters from position 4
    // give "/feed.json". Other methods leave the path empty.
    if (request.rfind("GET ", 0) == 0) path = request.substr(4, request.find(' ', 4) - 4);
    Response response{404, "not found", {}, {}};
    {
        std::lock_guard lock(mutex_);
        // Counted before the lookup, so requests answered with 404 count as well.
        ++counts_[path];
        if (auto it = routes_.find(path); it != routes_.end()) response = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Test\r\nConnection: close\r\n";
    if (!response.location.empty()) head += "Location: " + response.location + "\r\n";
    // An announced length above the body's size makes the client see a download that breaks off
    // when the connection closes.
    head += "Content-Length: " + std::to_string(response.announcedLength.value_or(response.body.size())) + "\r\n\r\n";
    writeAll(head + response.body);
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

}  // namespace tarnwick::test
