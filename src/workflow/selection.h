#pragma once

#include "catalog/package_naming.h"
#include "repository/listing.h"
#include "repository/session.h"
#include "workflow/console.h"

#include <string>
#include <vector>

// Every package for the target over all stems, oldest first, with what the
// listing told of its blob.
std::vector<listed_package_t> gather_packages(repository_session& session, std::string ostype, std::string arch);

// Every package for the target over all stems, oldest first.
std::vector<package_entry_t> get_available_products(repository_session& session, std::string ostype,
                                                    std::string arch);

// The names of the newest packages, newest first: one per product type at
// most, fewer when the list is shorter. `packages` is sorted oldest first.
std::vector<std::string> newest_picks(const std::vector<package_entry_t>& packages);

// Lists the packages for the target and retrieves the one the user picks
// by number, or with `latest` the newest ones without asking.
void install_product(repository_session& session, std::string ostype, std::string arch, bool latest,
                     const workflow_console& console);
