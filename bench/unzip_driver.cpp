// Extracts one archive with velkin's extractor, for timing against unzip;
// with --install, unpacks and places it flat as velkin does in ~/corvane,
// for timing against unzip -n -j.
#include "unpack/product.h"
#include "workflow/installation.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>

int main(int argc, char* argv[])
{
    const bool install = argc == 4 && std::strcmp(argv[1], "--install") == 0;
    if (argc != 3 && !install) {
        std::fprintf(stderr, "usage: %s [--install] ARCHIVE DESTINATION\n", argv[0]);
        return 2;
    }
    try {
        if (install) {
            std::filesystem::create_directories(argv[3]);
            install_archive(argv[2], argv[3], {}, [](const std::string& line) { std::cerr << line << "\n"; });
        } else {
            const auto files = product_unzip(argv[1], argv[2]);
            std::printf("%zu files\n", files.size());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
