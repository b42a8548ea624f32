// The internal calls against the fake runtime.
#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

using internal = device_test;

TEST_F(internal, internal_stream_support_on_a_runtime) {
    capabilities caps = capabilities::everything();
    std::erase(caps.streams, uint32_t(PRP_STREAM_ENUM_DEVICE_LOG));
    create_on(caps);
    // Eye and clean-IR images are the legacy module's, 12 names nothing, the
    // device log is unlisted here.
    const std::map<int32_t, kavri_supported_t> expected = {
        {0, KAVRI_NOT_SUPPORTED}, {1, KAVRI_NOT_SUPPORTED}, {2, KAVRI_SUPPORTED},      {3, KAVRI_SUPPORTED},
        {4, KAVRI_SUPPORTED},     {5, KAVRI_SUPPORTED},     {6, KAVRI_SUPPORTED},      {7, KAVRI_SUPPORTED},
        {8, KAVRI_SUPPORTED},     {9, KAVRI_SUPPORTED},     {10, KAVRI_SUPPORTED},     {11, KAVRI_SUPPORTED},
        {12, KAVRI_NOT_SUPPORTED}, {13, KAVRI_SUPPORTED},   {14, KAVRI_SUPPORTED},     {15, KAVRI_NOT_SUPPORTED},
        {16, KAVRI_SUPPORTED},    {17, KAVRI_NOT_SUPPORTED}, {1000, KAVRI_NOT_SUPPORTED},
    };
    for (const auto& [stream, answer] : expected) {
        kavri_supported_t supported = kavri_supported_t(7);
        ASSERT_EQ(kavri_internal_stream_supported(device, kavri_internal_stream_t(stream), &supported),
                  KAVRI_ERROR_NO_ERROR);
        EXPECT_EQ(supported, answer) << stream;
    }
    EXPECT_EQ(logs.error_lines(), 0u);

    kavri_supported_t supported = kavri_supported_t(7);
    EXPECT_EQ(kavri_internal_stream_supported(device, kavri_internal_stream_t(-1), &supported),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kavri_internal_stream_supported(device, KAVRI_INTERNAL_STREAM_CUSTOM, nullptr),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.errors("kavri_internal", "KAVRI_ERROR_INVALID_PARAMETER"), 2u);
    EXPECT_EQ(supported, kavri_supported_t(7));
    EXPECT_EQ(kavri_internal_stream_supported(nullptr, KAVRI_INTERNAL_STREAM_CUSTOM, &supported),
              KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.error_lines(), 2u);
    EXPECT_TRUE(commands_sent().empty());
}

}  // namespace
}  // namespace kavri_core_test
