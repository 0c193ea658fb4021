#include "repository/download/download.h"

#include "repository/download/chunk_plan.h"
#include "repository/blob_client.h"

#include <stdexcept>

namespace {

std::runtime_error download_failed(const repository_session& session)
{
    return std::runtime_error(session.stop_requested() ? "Interrupted" : "Failed to download blob.");
}

}  // namespace

void Azure_blob_download(std::string container, std::string blob_name, std::filesystem::path destination,
                         const download_progress_fn& progress)
{
    repository_session session;
    (void)session.settings();  // a broken setting is named before anything is opened
    partial_download file(std::move(destination));
    download_hooks hooks;
    hooks.progress = progress;
    Azure_blob_download(session, std::move(container), std::move(blob_name), file, hooks);
    file.finish_writing();
}

void Azure_blob_download(repository_session& session, std::string container, std::string blob_name,
                         partial_download& part, const download_hooks& hooks, const listed_blob_t& listed)
{
    const repository_settings& settings = session.settings();
    session.start_operation(operation_t::download);
    blob_client client(session);
    ranged_download_options options;
    options.streams = settings.download_streams;
    options.chunk_size = settings.chunk_size;
    options.whole = settings.download_streams == 1;
    options.max_rate = settings.max_rate;
    options.progress = hooks.progress;
    options.landed = hooks.landed;
    options.before_writing = hooks.before_writing;
    options.verified = hooks.verified;
    options.listed = listed;
    const auto start_afresh = [&] {
        part.start_afresh();
        if (hooks.discarded)
            hooks.discarded();
    };
    if (options.whole || !kept_download_fits(part.state(), listed))
        start_afresh();

    bool resumed = part.state().known;
    for (;;) {
        const ranged_result_t result =
            download_ranges(session, session.transfer(), client.signed_blob_url(container, blob_name), part, options);
        if (result == ranged_result_t::complete) {
            session.operation_succeeded();
            return;
        }
        const bool worthless = result == ranged_result_t::blob_changed || result == ranged_result_t::digest_mismatch;
        if (worthless || options.whole) {
            // What the file holds belongs to another blob, or to no blob at
            // all; one request for the whole blob keeps nothing either way.
            start_afresh();
            // Bytes that fail the MD5 may have been spoilt on disk, or in a
            // cache on the way: fetched once more, whole, each range asking
            // caches to fetch it again. A kept download of a blob changed
            // since is fetched afresh, unless the listing already told the
            // blob (it would only change again).
            const bool refetch = result == ranged_result_t::digest_mismatch && !options.refresh;
            if (refetch || (worthless && resumed && !listed_in_full(listed))) {
                options.refresh = options.refresh || refetch;
                resumed = false;
                session.start_operation(operation_t::download);
                continue;
            }
        }
        session.failure().blob_changed = result == ranged_result_t::blob_changed;
        if (result == ranged_result_t::digest_mismatch)
            session.failure().package = blob_name;
        throw download_failed(session);
    }
}
