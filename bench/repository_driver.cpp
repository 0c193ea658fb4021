// Runs one repository operation of velkin's, for timing against other tools:
//   list OSTYPE ARCH         every package of every stem for the target
//   download BLOB FILE [SIZE ETAG [MD5]]
//                            one blob into a file
//   resume BLOB DIR          one blob into DIR/BLOB through the partial
//                            folder DIR/.velkin-partial, as velkin does it:
//                            carried on from an earlier run that was
//                            interrupted (SIGINT ends it with status 130)
// A run knows what the listing told of a package before its download: the
// downloads first list the blob (one request), or take its size, ETag and
// MD5 from the command line as a listing gave them (to time the download
// alone).
#include "cli/interruption.h"
#include "repository/download/download.h"
#include "repository/download/partial_download.h"
#include "repository/settings.h"
#include "workflow/selection.h"

#include "repository/blob_client.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

namespace {

// What the listing tells of `blob`; nothing when it is not listed.
listed_blob_t listed_facts(repository_session& session, const std::string& blob)
{
    blob_client client(session);
    const auto page = client.list_blobs_segmented(package_container, "", "", blob, 1);
    if (page.success())
        for (const auto& item : page.response().blobs)
            if (item.name == blob)
                return item.facts;
    return {};
}

}  // namespace

int main(int argc, char* argv[])
{
    interruption_scope interruptible;
    repository_session session(read_repository_settings, [] { return interrupting_signal() != 0; });
    try {
        if (argc == 4 && std::strcmp(argv[1], "list") == 0) {
            std::printf("%zu packages\n", get_available_products(session, argv[2], argv[3]).size());
            return 0;
        }
        if ((argc == 4 || argc == 6 || argc == 7) && std::strcmp(argv[1], "download") == 0) {
            const listed_blob_t listed =
                argc == 4 ? listed_facts(session, argv[2])
                          : listed_blob_t{std::stoull(argv[4]), argv[5], argc == 7 ? argv[6] : ""};
            partial_download file{std::filesystem::path(argv[3])};
            Azure_blob_download(session, package_container, argv[2], file, {}, listed);
            file.finish_writing();
            return 0;
        }
        if (argc == 4 && std::strcmp(argv[1], "resume") == 0) {
            const std::filesystem::path dir = argv[3];
            const listed_blob_t listed = listed_facts(session, argv[2]);
            partial_download partial(dir / partial_folder_name, argv[2]);
            Azure_blob_download(session, package_container, argv[2], partial, {}, listed);
            partial.commit_to(dir / argv[2]);
            return 0;
        }
    } catch (const std::exception& error) {
        if (const int signal = interrupting_signal())
            return 128 + signal;
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: %s list OSTYPE ARCH | download BLOB FILE [SIZE ETAG [MD5]] | resume BLOB DIR\n", argv[0]);
    return 2;
}
