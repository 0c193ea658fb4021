// Arbitrary bytes as a List Blobs page and as a Last-Modified header.
#include "repository/listing_page.h"
#include "text/dates.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto page = parse_list_blobs_page(text)) {
        for (const auto& item : page->blobs)
            if (item.is_directory && item.last_modified)
                std::abort();  // a prefix carries no date
    }
    if (auto seconds = parse_rfc1123(text)) {
        // Four-digit years only: the value stays within year 0 to 9999.
        if (*seconds < -62167219200LL || *seconds > 253402300800LL)
            std::abort();
        if (!parse_rfc1123(format_rfc1123(*seconds)))
            std::abort();
    }
    return 0;
}
