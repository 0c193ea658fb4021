#include "repository/download/blob_digest.h"

#include "support/checks.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

namespace {

// 5 MiB and 3 bytes of (i * 7) mod 251: longer than one read of the file.
std::string pattern()
{
    std::string data((size_t{5} << 20) + 3, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7) % 251);
    return data;
}

}  // namespace

TEST(BlobDigest, AFileGivesTheKnownXxh3)
{
    // The hex that `xxhsum -H2` prints for the same bytes.
    struct vector_case {
        const char* what;
        std::string data;
        const char* hex;
    };
    const vector_case cases[] = {
        {"empty", "", "99aa06d3014798d86001c324468d497f"},
        {"a word", "velkin", "24fe61de807165ea2da355e73d9507fc"},
        {"1000 zero bytes", std::string(1000, '\0'), "3fb94aea6d09b97224c1ea6074dd588c"},
        {"several reads long", pattern(), "aa3cdf5b09a3e595d188dea421b01031"},
    };
    scoped_temp_dir dir;
    for (const auto& c : cases) {
        write_file(dir.path() / "blob", c.data);
        EXPECT_EQ(file_xxh3_hex(dir.path() / "blob"), c.hex) << c.what;
        // Fed in pieces as a download brings them, the same.
        xxh3_digest digest;
        for (size_t at = 0; at < c.data.size(); at += 4099)
            digest.update(c.data.data() + at, std::min<size_t>(4099, c.data.size() - at));
        EXPECT_EQ(digest.hex(), c.hex) << c.what;
    }
}

TEST(BlobDigest, AMissingFileFails)
{
    scoped_temp_dir dir;
    EXPECT_EQ(failure_of([&] { file_xxh3_hex(dir.path() / "none"); }).rfind("Cannot open ", 0), 0u);
    EXPECT_EQ(failure_of([&] { file_xxh3_hex(dir.path()); }).rfind("Cannot read ", 0), 0u);
}
