#include "repository/session.h"

#include "diagnosis/failure_reason.h"
#include "repository/retry_policy.h"

#include <curl/curl.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace {

int on_progress(void* session, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // Non-zero aborts the transfer.
    return static_cast<const repository_session*>(session)->stop_requested() ? 1 : 0;
}

void check_transport(CURLcode code)
{
    if (code != CURLE_OK)
        throw std::runtime_error(std::string("Unable to set up the HTTP transport: ") + curl_easy_strerror(code));
}

}  // namespace

void curl_easy_deleter::operator()(void* handle) const
{
    curl_easy_cleanup(handle);
}

void repository_session::share_deleter::operator()(void* share) const
{
    curl_share_cleanup(share);
}

repository_session::repository_session(settings_source source, stop_check_fn stop, warn_fn warn)
    : m_source(std::move(source)), m_stop(std::move(stop)), m_warn(std::move(warn))
{
    // Every transfer of a run goes on the calling thread, so the share needs
    // no locks. libcurl counts its global set-ups.
    m_global_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!m_global_ready)
        throw std::runtime_error("Unable to start the HTTP transport");
    CURLSH* share = curl_share_init();
    if (share) {
        m_share.reset(share);
        for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
            if (curl_share_setopt(share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
                m_share.reset();  // each transfer then keeps its own connections
                break;
            }
    }
}

repository_session::repository_session(repository_settings settings, stop_check_fn stop)
    : repository_session(settings_source([settings] { return settings; }), std::move(stop))
{
}

repository_session::~repository_session()
{
    m_share.reset();
    if (m_global_ready)
        curl_global_cleanup();
}

const repository_settings& repository_session::settings()
{
    if (!m_settings)
        m_settings = std::make_unique<repository_settings>(m_source());
    return *m_settings;
}

bool repository_session::wait(std::chrono::milliseconds how_long) const
{
    const auto until = std::chrono::steady_clock::now() + how_long;
    for (;;) {
        if (stop_requested())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return true;
        // A stop request is seen within a twentieth of a second.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
}

std::chrono::milliseconds repository_session::retry_wait(int attempts_made, const std::string& retry_after)
{
    // Spread apart, so that many clients throttled at once do not come back at once.
    const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(m_random);
    return ::retry_wait(attempts_made, retry_after, static_cast<long long>(std::time(nullptr)), jitter,
                        settings().first_retry_wait);
}

std::string repository_session::new_request_id() const
{
    const uint64_t high = m_random();
    const uint64_t low = m_random();
    // Version 4, variant 1: the random UUID of RFC 4122.
    char text[40];
    (void)std::snprintf(text, sizeof text, "%08llx-%04llx-4%03llx-%04llx-%012llx",
                        static_cast<unsigned long long>(high >> 32), static_cast<unsigned long long>((high >> 16) & 0xffff),
                        static_cast<unsigned long long>(high & 0xfff),
                        static_cast<unsigned long long>(0x8000 | ((low >> 48) & 0x3fff)),
                        static_cast<unsigned long long>(low & 0xffffffffffffULL));
    return text;
}

address_book::entries repository_session::look_up_names(const std::string& url,
                                                         const std::optional<proxy_t>& proxy) const
{
    if (names_libcurl_resolves(url, proxy).empty())
        return {};
    if (!m_addresses)
        m_addresses = std::make_unique<address_book>(resolver_for_libcurl());
    return m_addresses->look_up(url, proxy, [this] { return stop_requested(); });
}

void repository_session::use_resolver(std::unique_ptr<name_resolver> resolver)
{
    m_addresses = std::make_unique<address_book>(std::move(resolver));
}

void repository_session::start_operation(operation_t operation)
{
    m_failure = failure_facts{};
    m_failure.operation = operation;
}

void repository_session::operation_succeeded()
{
    start_operation(m_failure.operation);
}

std::vector<std::string> repository_session::explain_failure()
{
    if (!m_settings)
        return {};  // nothing was asked of the service
    m_failure.endpoint = blob_endpoint(*m_settings);
    m_failure.endpoint_set = !m_settings->custom_endpoint.empty();
    if (const auto& proxy = m_settings->proxy) {
        m_failure.proxy = proxy->shown;
        m_failure.proxy_variable = proxy->variable;
        m_failure.proxy_has_user = proxy->has_user;
    }
    m_failure.ca_bundle = m_settings->ca_bundle.file;
    m_failure.ca_bundle_variable = m_settings->ca_bundle.variable;
    m_failure.ca_bundles_looked_in = m_settings->ca_bundle.looked_in;
    if (m_failure.transport == transport_failure_t::ca_bundle_unreadable && m_settings->ca_bundle.is_file &&
        !m_failure.ca_bundle.empty()) {
        const auto text = read_ca_bundle(m_failure.ca_bundle);
        m_failure.ca_bundle_holds_none = text && holds_no_pem_certificate(*text);
    }
    m_failure.container = package_container;
    m_failure.token = read_sas_fields(m_settings->sas_token);
    m_failure.stall_seconds = m_settings->stall_timeout_seconds;
    m_failure.now = static_cast<int64_t>(std::time(nullptr));
    return ::explain_failure(m_failure);
}

transfer_options repository_session::transfer()
{
    transfer_options options;
    options.stall_timeout_seconds = settings().stall_timeout_seconds;
    options.proxy = settings().proxy;
    options.ca_bundle = settings().ca_bundle;
    return options;
}

curl_easy_ptr repository_session::open_handle(const transfer_options& options) const
{
    curl_easy_ptr handle(curl_easy_init());
    if (!handle)
        throw std::runtime_error("Unable to start the HTTP transport");
    CURL* h = handle.get();
    if (m_share)
        check_transport(curl_easy_setopt(h, CURLOPT_SHARE, m_share.get()));
    check_transport(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    check_transport(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    check_transport(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    check_transport(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    check_transport(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.stall_timeout_seconds));
    // A stop while libcurl still resolves a name (it never should: names
    // are looked up before) must not wait for its resolver.
    check_transport(curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L));
    // Slower than this for the stall time is a stall: a trickle never ends otherwise.
    check_transport(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L));
    check_transport(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds));
    check_transport(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, options.buffer_size));
    check_transport(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    check_transport(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress));
    check_transport(curl_easy_setopt(h, CURLOPT_XFERINFODATA, this));
    check_transport(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    check_transport(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    // The settings chose the proxy by libcurl's rules; it must not choose again.
    check_transport(curl_easy_setopt(h, CURLOPT_PROXY, libcurl_proxy(options.proxy).c_str()));
    check_transport(curl_easy_setopt(h, CURLOPT_NOPROXY, ""));
    const ca_bundle_t& bundle = options.ca_bundle;
    if (!bundle.file.empty()) {
        // Opening a FIFO or a device would wait for ever: libcurl is given a
        // name it fails to open at once instead, and says it cannot be read.
        const std::string file = bundle.is_file ? bundle.file : bundle.file + "/";
        check_transport(curl_easy_setopt(h, CURLOPT_CAINFO, file.c_str()));
        // An organisation's proxy is signed by the CA its users trust: the
        // same store checks the proxy's certificate.
        check_transport(curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file.c_str()));
    }
    return handle;
}
