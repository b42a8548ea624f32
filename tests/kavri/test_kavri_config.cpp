// The configuration and calibration calls against the fake runtime.
#include "kavri_fixture.h"

namespace kavri_core_test {
namespace {

using config = device_test;

// Zeroing the union first leaves the bytes after the text at zero, and snprintf cuts text longer
// than the field while still ending it with a zero byte. The "%s" keeps a percent sign in the text
// from being read as a format.
prp_property_union_t device_name(const std::string& text) {
    prp_property_union_t v;
    std::memset(&v, 0, sizeof v);
    std::snprintf(v.device_name.name, sizeof v.device_name.name, "%s", text.c_str());
    return v;
}

TEST_F(config, device_name_never_writes_past_64_bytes) {
    create_on();
    runtime->set_property(PRP_PROPERTY_ENUM_DEVICE_NAME, device_name(std::string(255, 'n')));
    char name[80];
    // The buffer is larger than the call may fill, so the 0x7f bytes from index 64 on act as a
    // guard. The 255 letters must come back as 63 plus the terminator.
    std::memset(name, 0x7f, sizeof name);
    ASSERT_EQ(kavri_get_device_name(device, name), KAVRI_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(name), std::string(63, 'n'));
    for (size_t i = KAVRI_DEVICE_NAME_SIZE; i < sizeof name; ++i) EXPECT_EQ(name[i], 0x7f) << i;

    // The buffer is not cleared in between, so the exact match also shows that the shorter name is
    // terminated over the old letters.
    runtime->set_property(PRP_PROPERTY_ENUM_DEVICE_NAME, device_name("Lab tracker"));
    ASSERT_EQ(kavri_get_device_name(device, name), KAVRI_ERROR_NO_ERROR);
    EXPECT_STREQ(name, "Lab tracker");
    EXPECT_EQ(logs.error_lines(), 0u);
}

TEST_F(config, device_name_failures_leave_the_buffer) {
    capabilities caps = capabilities::everything();
    // Without this entry the runtime does not offer the name for reading, and the single call logs
    // its error under two names.
    std::erase(caps.readable, uint32_t(PRP_PROPERTY_ENUM_DEVICE_NAME));
    create_on(caps);
    char name[KAVRI_DEVICE_NAME_SIZE];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(kavri_get_device_name(device, name), KAVRI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(logs.errors("internal", "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
    EXPECT_EQ(logs.errors("kavri_config", "KAVRI_ERROR_NOT_SUPPORTED"), 1u);
    EXPECT_EQ(kavri_get_device_name(device, nullptr), KAVRI_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(logs.errors("kavri_config", "KAVRI_ERROR_INVALID_PARAMETER"), 1u);
    EXPECT_EQ(name[0], 'x');
    EXPECT_TRUE(commands_sent().empty());
}

TEST_F(config, device_name_the_runtime_cannot_give_is_an_operation_failure) {
    create_on();
    fake::rule_t unavailable;
    unavailable.operation = PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST;
    unavailable.error = PRP_ERROR_ENUM_NOT_AVAILABLE;
    // The rule makes property reads fail with "not available", which the caller sees as a failed
    // operation rather than an unsupported one.
    runtime->add_rule(unavailable);
    char name[KAVRI_DEVICE_NAME_SIZE];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(kavri_get_device_name(device, name), KAVRI_ERROR_OPERATION_FAILED);
    EXPECT_EQ(name[0], 'x');
    EXPECT_EQ(kavri_get_device_name(nullptr, name), KAVRI_ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kavri_core_test
