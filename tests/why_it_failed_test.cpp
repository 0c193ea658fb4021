// Why a run failed, end to end with the velkin program against Azurite: a
// token refused for one reason at a time, told after the designed message
// from the token's own fields and the service's answer, never the token.
#include "support/azurite.h"
#include "support/checks.h"
#include "support/process.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

TEST(WhyItFailedEndToEnd, EachRefusedTokenIsToldApart)
{
    azurite_instance& service = azurite_instance::shared();
    const std::string account = service.fresh_account();
    scoped_temp_dir files;
    write_zip(files.path() / "p.zip", {{"tool", "tool"}});
    service.seed({account, {{"cvn-sdk-deb-amd64.zip", (files.path() / "p.zip").string(), ""}}});

    write_file(files.path() / "tokens.json",
               "{\"account\":\"" + account + "\",\"container\":\"licensed-no-encrypt\",\"tokens\":{"
               "\"good\":{},\"expired\":{\"start_s\":-7200,\"expiry_s\":-3600},"
               "\"early\":{\"start_s\":3600,\"expiry_s\":7200},\"read_only\":{\"permissions\":\"r\"},"
               "\"list_only\":{\"permissions\":\"l\"},\"https_only\":{\"protocol\":\"https\"}}}");
    const process_result made =
        run_process({"node", source_dir() + "/azurite/sas.js", (files.path() / "tokens.json").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string bad_signature = json_string_named(made.out, "good");
    const size_t sig = bad_signature.find("sig=");
    ASSERT_NE(sig, std::string::npos);
    bad_signature[sig + 4] = bad_signature[sig + 4] == 'A' ? 'B' : 'A';

    const std::string listing = "\nFail to download product: Failed to access to repository\n";
    const std::string download = "\nFail to download product: Failed to download blob.\n";
    const std::string token = "The SAS token in VELKIN_SAS_TOKEN";
    struct token_case {
        const char* what;
        std::string token;
        std::string designed;
        std::string why;  // how the next line starts
        std::string answer;
    };
    const token_case cases[] = {
        {"expired", json_string_named(made.out, "expired"), listing, token + " expired at ", "[403 AuthorizationFailure"},
        {"not valid yet", json_string_named(made.out, "early"), listing, token + " is not valid before ",
         "[403 AuthorizationFailure"},
        {"a wrong signature", bad_signature, listing, "The signature of the SAS token in VELKIN_SAS_TOKEN does not match",
         "[403 AuthorizationFailure"},
        {"no list permission", json_string_named(made.out, "read_only"), listing,
         token + " does not grant list permission (it grants sp=r)", "[403 AuthorizationPermissionMismatch"},
        {"no read permission", json_string_named(made.out, "list_only"), download,
         token + " does not grant read permission (it grants sp=l)", "[403 AuthorizationPermissionMismatch"},
        {"https only over http", json_string_named(made.out, "https_only"), listing,
         token + " allows https only (spr=https), but the blob endpoint is http.", "[403 AuthorizationProtocolMismatch"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.token.empty()) << c.what << ": " << made.out;
        scoped_temp_dir home;
        process_options options;
        options.env = {{"HOME", home.path().string()},
                       {"VELKIN_BLOB_ENDPOINT", service.endpoint(account)},
                       {"VELKIN_STORAGE_ACCOUNT", std::nullopt},
                       {"VELKIN_SAS_TOKEN", c.token}};
        options.timeout_seconds = 120;
        const process_result result = run_process(
            {velkin_binary(), "download-product", "--ostype=debian", "--arch=x64", "--latest"}, options);
        EXPECT_EQ(result.status, 1) << c.what;
        ASSERT_EQ(result.err.compare(0, c.designed.size(), c.designed), 0) << c.what << ": " << result.err;
        const std::string why = result.err.substr(c.designed.size());
        EXPECT_EQ(why.compare(0, c.why.size(), c.why), 0) << c.what << ": " << why;
        EXPECT_NE(why.find(c.answer + ", request ID "), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(std::count(why.begin(), why.end(), '\n'), 1) << c.what << ": " << why;
        const std::string signature = c.token.substr(c.token.find("sig=") + 4);
        EXPECT_EQ((result.out + result.err).find(signature.substr(0, 20)), std::string::npos) << c.what;
    }
}
