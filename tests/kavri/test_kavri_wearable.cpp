// The head-mounted-device calls against the fake runtime.
#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

using wearable = device_test;

TEST_F(wearable, lens_writability_follows_the_writable_list) {
    capabilities caps = capabilities::everything();
    std::erase(caps.writable, uint32_t(PRP_PROPERTY_ENUM_LENS_CONFIGURATION));
    create_on(caps);
    kavri_supported_t writable = KAVRI_SUPPORTED;
    ASSERT_EQ(kavri_lens_configuration_writable(device, &writable), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(writable, KAVRI_NOT_SUPPORTED);  // readable only
    EXPECT_EQ(kavri_lens_configuration_writable(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.errors("kavri_wearable", "KAVRI_ERROR_INVALID_PARAMETER"), 1u);
    EXPECT_EQ(kavri_lens_configuration_writable(nullptr, &writable), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.error_lines(), 1u);
    EXPECT_TRUE(commands_sent().empty());
}

TEST_F(wearable, lens_writable_where_listed) {
    create_on();
    kavri_supported_t writable = KAVRI_NOT_SUPPORTED;
    ASSERT_EQ(kavri_lens_configuration_writable(device, &writable), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(writable, KAVRI_SUPPORTED);
}

}  // namespace
}  // namespace kavri_core_test
