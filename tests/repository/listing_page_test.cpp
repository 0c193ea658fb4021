#include "repository/listing_page.h"

#include <gtest/gtest.h>

TEST(ParseListBlobsPage, ReadsBlobsThenPrefixesAndTheMarker)
{
    const std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<EnumerationResults ServiceEndpoint="http://127.0.0.1:10000/acct" ContainerName="licensed-no-encrypt">
  <MaxResults>5000</MaxResults><Delimiter>/</Delimiter>
  <Blobs>
    <BlobPrefix><Name>cvn-sdk-deb-amd64/</Name></BlobPrefix>
    <Blob><Name>a &amp; b</Name><Properties><Last-Modified>Tue, 15 Dec 2026 13:30:56 GMT</Last-Modified>
      <Etag>0x8DD1E2F3A4B5C6D</Etag><Content-Length>4430684</Content-Length>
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
    EXPECT_EQ(page->blobs[0].facts.size, 4430684u);
    EXPECT_EQ(page->blobs[0].facts.etag, "\"0x8DD1E2F3A4B5C6D\"");
    EXPECT_EQ(page->blobs[0].facts.content_md5, "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(page->blobs[1].name, "caf\xC3\xA9.zip");
    EXPECT_FALSE(page->blobs[1].last_modified);
    // Nothing told, nothing assumed.
    EXPECT_FALSE(page->blobs[1].facts.size);
    EXPECT_EQ(page->blobs[1].facts.etag, "");
    EXPECT_EQ(page->blobs[1].facts.content_md5, "");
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
