// Runs one repository operation of velkin's, for timing against other tools:
//   list OSTYPE ARCH         every package of every stem for the target
//   download BLOB FILE       one blob into a file
//   resume BLOB DIR          one blob into DIR/BLOB through the partial
//                            folder DIR/.velkin-partial, as velkin does it:
//                            carried on from an earlier run that was
//                            interrupted (SIGINT ends it with status 130)
#include "cli/interruption.h"
#include "repository/connection.h"
#include "repository/download.h"
#include "workflow/partial.h"
#include "workflow/selection.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

int main(int argc, char* argv[])
{
    interruption_scope interruptible;
    try {
        if (argc == 4 && std::strcmp(argv[1], "list") == 0) {
            std::printf("%zu packages\n", get_available_products(argv[2], argv[3]).size());
            return 0;
        }
        if (argc == 4 && std::strcmp(argv[1], "download") == 0) {
            Azure_blob_download(package_container, argv[2], argv[3]);
            return 0;
        }
        if (argc == 4 && std::strcmp(argv[1], "resume") == 0) {
            const std::filesystem::path dir = argv[3];
            partial_download partial(dir / partial_folder_name, argv[2]);
            download_hooks hooks;
            hooks.checkpoint = [&](const download_state&) { partial.save(); };
            Azure_blob_download_resumable(package_container, argv[2], partial.part_path(), partial.state(), hooks);
            partial.commit_to(dir / argv[2]);
            return 0;
        }
    } catch (const std::exception& error) {
        if (const int signal = interrupting_signal())
            return 128 + signal;
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: %s list OSTYPE ARCH | download BLOB FILE | resume BLOB DIR\n", argv[0]);
    return 2;
}
