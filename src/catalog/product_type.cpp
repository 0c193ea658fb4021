#include "catalog/product_type.h"

#include <stdexcept>

std::string product_type_name(product_type_t type)
{
    switch (type) {
    case PRODUCT_SDK: return "CVN-SDK";
    case PRODUCT_GPU_BASE: return "CVN-GPU-BASE";
    case PRODUCT_GPU_VEX: return "CVN-GPU-VEX";
    case PRODUCT_GPU_KARST: return "CVN-GPU-KARST";
    }
    throw std::runtime_error("Invalid product type");
}
