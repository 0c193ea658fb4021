// Runs one repository operation of velkin's, for timing against curl:
//   list OSTYPE ARCH         every package of every stem for the target
//   download BLOB FILE       one blob into a file
#include "repository/download.h"
#include "workflow/selection.h"

#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char* argv[])
{
    try {
        if (argc == 4 && std::strcmp(argv[1], "list") == 0) {
            std::printf("%zu packages\n", get_available_products(argv[2], argv[3]).size());
            return 0;
        }
        if (argc == 4 && std::strcmp(argv[1], "download") == 0) {
            Azure_blob_download("licensed-no-encrypt", argv[2], argv[3]);
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: %s list OSTYPE ARCH | download BLOB FILE\n", argv[0]);
    return 2;
}
