#include "repository/blob_client.h"
#include "repository/url.h"

#include <gtest/gtest.h>

struct encode_case {
    std::string text;
    bool keep_slash;
    std::string encoded;
};

TEST(PercentEncode, EncodesEveryByteButUnreserved)
{
    const encode_case cases[] = {
        {"cvn-sdk_24.1.0~x", true, "cvn-sdk_24.1.0~x"},
        {"dir/sub/file.zip", true, "dir/sub/file.zip"},
        {"/", false, "%2F"},
        {"a b", true, "a%20b"},
        {"100%", true, "100%25"},
        {"#?&=+", true, "%23%3F%26%3D%2B"},
        {"\xC3\xA9", true, "%C3%A9"},
        {"\x01\x7F\xFF", true, "%01%7F%FF"},
        {"2!1!16!bWFya2Vy+/=", false, "2%211%2116%21bWFya2Vy%2B%2F%3D"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percent_encode(c.text, c.keep_slash), c.encoded) << c.text;
}

TEST(SasCredential, DropsOneLeadingQuestionMarkOnly)
{
    const std::string url = "https://a.blob.core.windows.net/c/b";
    EXPECT_EQ(shared_access_signature_credential("?sv=1&sig=x").sign_url(url),
              shared_access_signature_credential("sv=1&sig=x").sign_url(url));
    EXPECT_EQ(shared_access_signature_credential("sv=1&sig=x").sign_url(url), url + "?sv=1&sig=x");
    EXPECT_EQ(shared_access_signature_credential("??sv=1").sign_url(url), url + "??sv=1");
}

TEST(SasCredential, JoinsAnExistingQueryWithAmpersand)
{
    EXPECT_EQ(shared_access_signature_credential("sv=1").sign_url("http://h/c?comp=list"), "http://h/c?comp=list&sv=1");
}

TEST(StorageAccount, DefaultsToThePublicEndpoint)
{
    auto credential = std::make_shared<shared_access_signature_credential>("sv=1");
    EXPECT_EQ(storage_account("corvane", credential, true, "").endpoint(), "https://corvane.blob.core.windows.net");
    EXPECT_EQ(storage_account("corvane", credential, true, "http://127.0.0.1:1/x").endpoint(), "http://127.0.0.1:1/x");
}

TEST(StrictPercentDecode, UndoesTheEncodingAndRefusesBrokenEscapes)
{
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"cvn%20sdk/1.0%2Bx%25.zip", "cvn sdk/1.0+x%.zip"},
        {"%22%c3%a9%22", "\"\xC3\xA9\""},
        {"", ""},
        {"100%", std::nullopt},
        {"%4", std::nullopt},
        {"%zz", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strict_percent_decode(c.first), c.second) << c.first;
    const std::string every_byte = [] {
        std::string text;
        for (int c = 0; c < 256; ++c)
            text += static_cast<char>(c);
        return text;
    }();
    EXPECT_EQ(strict_percent_decode(percent_encode(every_byte, true)), every_byte);
}
