#include "repository/session.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(RepositorySession, ReadsTheSettingsOnceAndOnlyWhenNeeded)
{
    int reads = 0;
    repository_session session([&] {
        ++reads;
        repository_settings settings;
        settings.stall_timeout_seconds = 7;
        return settings;
    });
    EXPECT_EQ(reads, 0);  // a command checks its own arguments first
    EXPECT_EQ(session.transfer().stall_timeout_seconds, 7);
    EXPECT_EQ(session.settings().stall_timeout_seconds, 7);
    EXPECT_EQ(reads, 1);

    repository_session broken([]() -> repository_settings { throw std::runtime_error("VELKIN_SAS_TOKEN is not set"); });
    EXPECT_THROW(broken.settings(), std::runtime_error);
}

TEST(RepositorySession, AsksItsStopCheck)
{
    bool stop = false;
    repository_session session(repository_settings{}, [&] { return stop; });
    EXPECT_FALSE(session.stop_requested());
    stop = true;
    EXPECT_TRUE(session.stop_requested());
    EXPECT_FALSE(repository_session(repository_settings{}).stop_requested());
    EXPECT_TRUE(session.open_handle(transfer_options{}) != nullptr);
}
