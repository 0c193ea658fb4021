#include "catalog/package_naming.h"

#include "support/checks.h"

#include <gtest/gtest.h>

#include <ostream>

struct token_case {
    const char* os;
    const char* arch;
    const char* os_token;
    const char* arch_token;
};

TEST(TargetTokens, TranslatesEveryTargetInAnyCase)
{
    const token_case cases[] = {
        {"windows", "x64", "windows", "x86_64"}, {"windows", "arm64", "windows", "arm64"},
        {"debian", "x64", "deb", "amd64"},       {"debian", "arm64", "deb", "arm64"},
        {"redhat", "x64", "rpm", "x86_64"},      {"redhat", "arm64", "rpm", "aarch64"},
        {"Debian", "X64", "deb", "amd64"},       {"REDHAT", "ARM64", "rpm", "aarch64"},
    };
    for (const auto& c : cases) {
        const auto tokens = target_tokens(c.os, c.arch);
        EXPECT_EQ(tokens.os, c.os_token) << c.os << "/" << c.arch;
        EXPECT_EQ(tokens.arch, c.arch_token) << c.os << "/" << c.arch;
    }
}

TEST(TargetTokens, ChecksTheOsTypeFirst)
{
    const std::pair<const char*, const char*> bad_os[] = {{"ubuntu", "x64"}, {"ubuntu", "x86"}, {"", ""}, {"debian ", "x64"}};
    for (const auto& target : bad_os)
        EXPECT_EQ(failure_of([&] { target_tokens(target.first, target.second); }), "Invalid OS") << target.first;
    const std::pair<const char*, const char*> bad_arch[] = {{"redhat", "x86"}, {"windows", ""}, {"debian", "amd64"}};
    for (const auto& target : bad_arch)
        EXPECT_EQ(failure_of([&] { target_tokens(target.first, target.second); }), "Invalid architecture")
            << target.second;
}

struct filter_case {
    const char* name;
    const char* stem;
    const char* os;
    const char* arch;
    bool listed;
};

std::ostream& operator<<(std::ostream& out, const filter_case& c)
{
    return out << c.name << " for " << c.stem << " " << c.os << "/" << c.arch;
}

class IsListedPackage : public testing::TestWithParam<filter_case> {};

TEST_P(IsListedPackage, FollowsTheNamingConvention)
{
    const auto& c = GetParam();
    EXPECT_EQ(is_listed_package(c.name, c.stem, target_tokens(c.os, c.arch)), c.listed) << c;
}

INSTANTIATE_TEST_SUITE_P(
    Names, IsListedPackage,
    testing::Values(
        filter_case{"cvn-gpu-base-deb-amd64", "cvn-gpu-base", "debian", "x64", true},
        filter_case{"cvn-gpu-base-deb-amd64", "cvn-gpu-base", "debian", "arm64", false},
        filter_case{"cvn-gpu-base-deb-amd64", "cvn-gpu-base", "redhat", "x64", false},
        filter_case{"cvn-gpu-plvex-rpm-aarch64", "cvn-gpu-plvex", "redhat", "arm64", true},
        filter_case{"cvn-gpu-plvex-rpm-aarch64", "cvn-gpu-vex", "redhat", "arm64", false},
        filter_case{"cvn-gpu-plvex-rpm-aarch64", "cvn-gpu-plvex", "redhat", "x64", false},
        filter_case{"cvn-sdk-23.3.0-rpm", "cvn-sdk", "redhat", "x64", true},
        filter_case{"cvn-sdk-23.3.0-rpm", "cvn-sdk", "redhat", "arm64", true},
        filter_case{"cvn-sdk-23.3.0-deb", "cvn-sdk", "debian", "arm64", true},
        filter_case{"cvn-sdk-24.2.0-windows", "cvn-sdk", "windows", "x64", true},
        filter_case{"cvn-sdk-24.2.0-windows", "cvn-sdk", "windows", "arm64", true},
        filter_case{"cvn-sdk-24.1.0-windows", "cvn-sdk", "windows", "arm64", true},
        filter_case{"cvn-sdk-24.2.0-deb", "cvn-sdk", "debian", "x64", false},
        filter_case{"cvn-sdk-24.1.0-rpm", "cvn-sdk", "redhat", "x64", false},
        filter_case{"cvn-sdk-24.1.0-windows-x86_64.html", "cvn-sdk", "windows", "x64", false},
        filter_case{"cvn-gpu-vex-windows-arm64", "cvn-gpu-vex", "windows", "arm64", true},
        filter_case{"cvn-gpu-vex-windows-arm64", "cvn-gpu-vex", "windows", "x64", false},
        // The waiver belongs to cvn-sdk alone.
        filter_case{"cvn-gpu-base-23.3.0-deb", "cvn-gpu-base", "debian", "x64", false},
        // Only containment counts, in any order, inside longer words too.
        filter_case{"amd64_debian_cvn-gpu-karst.zip", "cvn-gpu-karst", "debian", "x64", true},
        filter_case{"html-cvn-sdk-deb-amd64.zip", "cvn-sdk", "debian", "x64", true},
        filter_case{"cvn-sdk-deb-amd64.HTML", "cvn-sdk", "debian", "x64", true},
        // Tokens are case-sensitive.
        filter_case{"cvn-sdk-DEB-amd64", "cvn-sdk", "debian", "x64", false},
        filter_case{"cvn-sdk-windows-X86_64", "cvn-sdk", "windows", "x64", false},
        filter_case{"CVN-SDK-deb-amd64", "cvn-sdk", "debian", "x64", false},
        // Short names go past the suffix test; later tests reject them.
        filter_case{"deb", "cvn-sdk", "debian", "x64", false},
        filter_case{".html", "cvn-sdk", "debian", "x64", false},
        // A virtual directory is judged by its name like a blob.
        filter_case{"cvn-gpu-base-deb-amd64/", "cvn-gpu-base", "debian", "x64", true}));

TEST(PackageStems, FollowTheCatalogueWithPlvexAfterVex)
{
    EXPECT_EQ(package_stems(),
              (std::vector<std::string>{"cvn-sdk", "cvn-gpu-base", "cvn-gpu-vex", "cvn-gpu-plvex", "cvn-gpu-karst"}));
}

