#include "repository/listing_page.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

TEST(ParseListBlobsPage, ReadsBlobsThenPrefixesAndTheMarker)
{
    const std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<EnumerationResults ServiceEndpoint="http://127.0.0.1:10000/acct" ContainerName="licensed-no-encrypt">
  <MaxResults>5000</MaxResults><Delimiter>/</Delimiter>
  <Blobs>
    <BlobPrefix><Name>cvn-sdk-deb-amd64/</Name></BlobPrefix>
    <Blob><Name>a &amp; b</Name><Properties><Last-Modified>Tue, 15 Dec 2026 13:30:56 GMT</Last-Modified>
      <Content-MD5>1B2M2Y8AsgTpgAmY7PhCfg==</Content-MD5></Properties></Blob>
    <Blob><Name>caf&#233;.zip</Name><Properties><Last-Modified>garbage</Last-Modified></Properties></Blob>
    <BlobPrefix><Name>z/</Name></BlobPrefix>
  </Blobs>
  <NextMarker>2!92!MDAwMDE2IWZpbGVyLTAwNTAwMCEw+/=</NextMarker>
</EnumerationResults>)";
    auto page = parse_list_blobs_page(xml);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->blobs.size(), 4u);
    EXPECT_EQ(page->blobs[0].name, "a & b");
    EXPECT_EQ(page->blobs[0].last_modified, 1797341456);
    EXPECT_FALSE(page->blobs[0].is_directory);
    EXPECT_EQ(page->blobs[1].name, "caf\xC3\xA9.zip");
    EXPECT_FALSE(page->blobs[1].last_modified);
    EXPECT_EQ(page->blobs[2].name, "cvn-sdk-deb-amd64/");
    EXPECT_TRUE(page->blobs[2].is_directory);
    EXPECT_EQ(page->blobs[3].name, "z/");
    EXPECT_EQ(page->next_marker, "2!92!MDAwMDE2IWZpbGVyLTAwNTAwMCEw+/=");
}

TEST(ParseListBlobsPage, AcceptsAnEmptyLastPage)
{
    auto page = parse_list_blobs_page("<EnumerationResults><Blobs/><NextMarker/></EnumerationResults>");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->blobs.empty());
    EXPECT_EQ(page->next_marker, "");
}

TEST(ParseListBlobsPage, RejectsWhatIsNotAListingPage)
{
    const char* const pages[] = {
        "",
        "not xml at all",
        "<html><body>Service unavailable</body></html>",
        "<EnumerationResults><Blobs><Blob><Name>x</Name></Blob>",  // cut off
        "<EnumerationResults><NextMarker>m</NextMarker></EnumerationResults>",  // no Blobs
        "<EnumerationResults><Blobs><Blob><Properties/></Blob></Blobs></EnumerationResults>",  // nameless
        "<EnumerationResults><Blobs><BlobPrefix/></Blobs></EnumerationResults>",
        "<?xml version=\"1.0\"?><Error><Code>AuthorizationFailure</Code></Error>",
    };
    for (const char* xml : pages)
        EXPECT_FALSE(parse_list_blobs_page(xml)) << xml;
}

struct date_case {
    const char* text;
    std::optional<int64_t> seconds;
};

TEST(ParseRfc1123, ReadsUtcSecondsWhateverTheLocale)
{
    // The process's own time zone and locale must not matter.
    ::setenv("TZ", "Asia/Kolkata", 1);
    std::setlocale(LC_ALL, "");
    const date_case cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 15 Dec 2026 13:30:56 GMT", 1797341456},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Tue, 29 Feb 2028 12:00:00 GMT", 1835438400},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Thu, 01 Jan 1970 00:00:00 UTC", std::nullopt},
        {"Tue, 15 Dez 2026 13:30:56 GMT", std::nullopt},
        {"Tue, 29 Feb 2027 12:00:00 GMT", std::nullopt},
        {"Tue, 15 Dec 2026 24:00:00 GMT", std::nullopt},
        {"Tue, 15 Dec 2026 13:30:56 GMT ", std::nullopt},
        {"Tue 15 Dec 2026 13:30:56 GMT", std::nullopt},
        {"2026-12-15T13:30:56Z", std::nullopt},
        {"Tue, 1a Dec 2026 13:30:56 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_rfc1123(c.text), c.seconds) << c.text;
    ::unsetenv("TZ");
    std::setlocale(LC_ALL, "C");
}

TEST(FormatRfc1123, RoundTripsThroughTheParser)
{
    for (long long t : {0LL, 1797341456LL, 951782400LL, 4102444799LL}) {
        EXPECT_EQ(parse_rfc1123(format_rfc1123(t)), t) << format_rfc1123(t);
    }
    EXPECT_EQ(format_rfc1123(1797341456), "Tue, 15 Dec 2026 13:30:56 GMT");
}
