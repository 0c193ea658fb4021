#include "repository/connection_pool.h"

#include <curl/curl.h>

#include <cstdlib>
#include <stdexcept>

namespace {

stop_check_fn stop_check = nullptr;

int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return stop_requested() ? 1 : 0;  // non-zero aborts the transfer
}

struct share_deleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

// curl's global state and the share live for the whole process: set up with
// the first handle and released at exit, the share first. Every transfer runs
// on the calling thread, so the share needs no locks.
CURLSH* shared_pool()
{
    static const bool initialised = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        (void)std::atexit(curl_global_cleanup);
        return true;
    }();
    (void)initialised;
    static const std::unique_ptr<CURLSH, share_deleter> share = [] {
        std::unique_ptr<CURLSH, share_deleter> created(curl_share_init());
        if (created) {
            curl_share_setopt(created.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(created.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            curl_share_setopt(created.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        }
        return created;
    }();
    return share.get();
}

}  // namespace

void set_stop_check(stop_check_fn check)
{
    stop_check = check;
}

bool stop_requested()
{
    return stop_check && stop_check();
}

void curl_easy_deleter::operator()(void* handle) const
{
    curl_easy_cleanup(handle);
}

curl_easy_ptr pooled_handle(const transfer_options& options)
{
    CURLSH* share = shared_pool();
    curl_easy_ptr handle(curl_easy_init());
    if (!handle)
        throw std::runtime_error("Unable to start the HTTP transport");
    CURL* h = handle.get();
    if (share)
        curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, options.buffer_size);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The same variables curl's own tool honours replace the trust store.
    for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const char* bundle = std::getenv(variable);
        if (bundle && *bundle) {
            curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
            break;
        }
    }
    return handle;
}
