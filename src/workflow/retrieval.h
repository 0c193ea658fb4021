#pragma once

#include "repository/listing_page.h"
#include "repository/session.h"
#include "workflow/console.h"
#include "workflow/overwrite.h"

#include <filesystem>
#include <string>

// The value of HOME; throws std::runtime_error when it is not set.
std::filesystem::path linux_home_path();

// Where packages and their files land: HOME/corvane.
std::filesystem::path linux_install_path();

// Downloads the package `package_name` into the installation directory,
// unpacks it in a staging folder there and places every unpacked file
// directly in the installation directory (see install_archive); a file
// already there is kept, or with `run.overwrite` replaced. What arrived of
// a download that did not finish is kept for the next run. `position` (such
// as "[2/4]") goes before the name on the progress meter. Throws
// std::runtime_error with one line of text.
// `listed` is what the listing told of the package's blob. `run` holds what
// the run's earlier packages placed, which this one leaves as it is.
void get_product(repository_session& session, std::string package_name, std::string position,
                 const workflow_console& console, const listed_blob_t& listed, run_placement& run);
// The same as a run of its own that keeps what stands there.
void get_product(repository_session& session, std::string package_name, std::string position = "",
                 const workflow_console& console = {}, const listed_blob_t& listed = {});
