#pragma once

#include <string>

// The maker's products that the package repository carries. Every walk over
// all types goes in value order, PRODUCT_SDK first.
enum product_type_t : int {
    PRODUCT_SDK = 0,
    PRODUCT_GPU_BASE = 1,
    PRODUCT_GPU_VEX = 2,
    PRODUCT_GPU_KARST = 3,
};

constexpr int product_type_count = 4;

// The product's fixed name ("CVN-SDK", ...). Throws std::runtime_error
// "Invalid product type" for any value outside the enumeration.
std::string product_type_name(product_type_t type);
