#pragma once

#include "catalog/package_naming.h"
#include "repository/listing_page.h"
#include "repository/session.h"

#include <string>
#include <vector>

// A package as the listing found it: its entry, and what the listing told
// of its blob (nothing for a virtual directory).
struct listed_package_t {
    package_entry_t entry;
    listed_blob_t facts;
};

// The packages of each stem for the target, from one pass over every page of
// the package container: one list per stem, each in listing order. A blob's
// time is its Last-Modified as listed; only an item listed without one (a
// virtual directory) costs a properties request. Throws std::runtime_error
// "Failed to access to repository" when a page cannot be had, or when a
// page hands back a marker already asked with (the listing would never end).
std::vector<std::vector<listed_package_t>> list_packages(repository_session& session, const target_tokens_t& tokens,
                                                        const std::vector<std::string>& stems);

// The packages of one product stem for one target, in listing order, with
// their modification times, over a session of its own.
std::vector<package_entry_t> Azure_product_list(std::string ostype, std::string arch, std::string stem);
