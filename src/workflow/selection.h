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

// The positions (from 0) in `packages` of the packages `names` asks for, in
// the order asked: each name is an exact blob name, taken at its first place
// in the list (a name listed under two stems is one package), and picked
// again each time it is asked again. Throws std::runtime_error
// "No package named <name> for <ostype>/<arch>" for the first name the list
// does not hold.
std::vector<size_t> named_picks(const std::vector<package_entry_t>& packages, const std::vector<std::string>& names,
                                const std::string& ostype, const std::string& arch);

// Lists the packages for the target and retrieves the one the user picks
// by number, or with `latest` the newest ones without asking (newest
// first: see newest_picks). With `overwrite` their files replace what
// stands under their names (see run_placement); of the packages of one
// run, the first to place a name keeps it.
void install_product(repository_session& session, std::string ostype, std::string arch, bool latest,
                     const workflow_console& console, bool overwrite = false);

// Retrieves the packages of the target named in `names`, in that order,
// without asking. Every name is checked against the list before anything is
// downloaded, so an unknown one fails the command with nothing fetched, also
// when the list is empty. `overwrite` as for install_product.
void install_named_products(repository_session& session, std::string ostype, std::string arch,
                            const std::vector<std::string>& names, const workflow_console& console,
                            bool overwrite = false);
