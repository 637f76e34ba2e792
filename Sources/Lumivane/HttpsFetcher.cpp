/*
 * Downloads one address into memory over HTTPS, following redirects itself so that every address
 * is checked before it is contacted. Each round of the loop uses a fresh curl handle and a fresh
 * Transfer, so nothing from a redirect's answer reaches the next request. While curl runs,
 * receive() collects the body up to the size limit and progressCheck() watches for cancellation.
 * The result is the whole body of a 2xx answer; everything else ends in an Error.
 */
#include "HttpsFetcher.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "UpdateConfiguration.hpp"

namespace tarnwick {

namespace {

struct Transfer {
    const HttpsFetcher::Options* options = nullptr;
    std::vector<std::uint8_t> body;
    // Set when receive() refuses data, because curl itself would report that only as a general
    // write error.
    bool tooLarge = false;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    std::size_t bytes = size * count;
    // Checked before the insert, so the body never grows past the limit: with a limit of 1000 and
    // 900 bytes held, a block of 100 fits and one of 101 is refused. Returning fewer bytes than
    // were offered makes curl stop the transfer.
    if (transfer->body.size() + bytes > transfer->options->maximumBytes) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->body.insert(transfer->body.end(), data, data + bytes);
    if (transfer->options->progress) transfer->options->progress(transfer->body.size());
    return bytes;
}

// Curl calls this regularly even when no data arrives, so a stalled download can be cancelled too.
// A nonzero result aborts the transfer.
int progressCheck(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(context);
    return transfer->options->cancelled && transfer->options->cancelled->load() ? 1 : 0;
}

void initialiseCurl() {
    // Global setup must not run twice at the same time, and fetches may start on different
    // threads.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::vector<std::uint8_t> HttpsFetcher::fetch(const std::string& firstURL, const Options& options) {
    initialiseCurl();
    std::string url = firstURL;
    if (!isSafeHttpsURL(url)) throw Error("Updates are fetched over HTTPS only; refused the address " + url + ".");
    for (int redirects = 0;; ++redirects) {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) throw Error("The update download could not be prepared.");
        Transfer transfer;
        transfer.options = &options;
        char errorText[CURL_ERROR_SIZE] = {0};
        CURL* handle = curl.get();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        // Belt and braces: even a fault above cannot make curl speak anything else.
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // Curl must not follow redirects alone, or the next address would skip isSafeHttpsURL()
        // and the redirect count below.
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options.caFile.c_str());
        // Keeps curl from using signals for timeouts, which do not work well in a program with
        // several threads.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
        // The limit applies to a single request, so each redirect starts with the full time again.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, options.timeoutSeconds);
        // This stops a transfer early when the server states its size; receive() covers answers
        // that state none.
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maximumBytes));
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
        // The progress callback runs only when this is off, and cancelling depends on it.
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progressCheck);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "Tarnwick-Updater");

        CURLcode result = curl_easy_perform(handle);
        // Tested first so that a refusal by receive() is reported as a size problem and not as a
        // connection failure.
        if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
            throw Error("The download from the update server is larger than announced.");
        if (result == CURLE_PARTIAL_FILE)
            throw Error("The download from the update server ended before it was complete.");
        if (result == CURLE_ABORTED_BY_CALLBACK) throw Error("The update download was cancelled.");
        if (result != CURLE_OK) {
            std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
            throw Error("The update server could not be reached securely: " + detail);
        }
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status < 400) {
            char* location = nullptr;
            // Curl gives the target as an absolute address, even if the server sent a relative
            // one. The text belongs to the handle, so it is copied before the next round destroys
            // that handle.
            curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
            if (location == nullptr) throw Error("The update server answered a redirect without an address.");
            std::string next(location);
            if (!isSafeHttpsURL(next))
                throw Error("The update server redirected to an address that is not HTTPS; refused " + next + ".");
            // With a limit of 3, redirects 0, 1 and 2 are followed and the fourth redirect is
            // refused.
            if (redirects >= maximumRedirects) throw Error("The update server redirected too many times.");
            url = next;
            continue;
        }
        if (status < 200 || status >= 300)
            throw Error("The update server answered with HTTP status " + std::to_string(status) + ".");
        return std::move(transfer.body);
    }
}

}  // namespace tarnwick
