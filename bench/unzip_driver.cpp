// Extracts one archive with velkin's extractor, for timing against unzip.
#include "unpack/product.h"

#include <cstdio>
#include <exception>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE DESTINATION\n", argv[0]);
        return 2;
    }
    try {
        const auto files = product_unzip(argv[1], argv[2]);
        std::printf("%zu files\n", files.size());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
