#include "catalog/product_type.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(ProductType, NamesEveryTypeInUpperCase)
{
    EXPECT_EQ(product_type_name(PRODUCT_SDK), "CVN-SDK");
    EXPECT_EQ(product_type_name(PRODUCT_GPU_BASE), "CVN-GPU-BASE");
    EXPECT_EQ(product_type_name(PRODUCT_GPU_VEX), "CVN-GPU-VEX");
    EXPECT_EQ(product_type_name(PRODUCT_GPU_KARST), "CVN-GPU-KARST");
}

TEST(ProductType, RejectsValuesOutsideTheCatalogue)
{
    for (int value : {-1, 4, 1000}) {
        try {
            product_type_name(static_cast<product_type_t>(value));
            ADD_FAILURE() << "value " << value << " was named";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid product type");
        }
    }
}
