// The user-space header against the driver's own values, as C and as C++.
#include "header_values.h"
#include "sensorevent/events.h"

#include <gtest/gtest.h>

namespace {

// Runs one set of checks over two tables of the user-space header's values, one filled by each
// compiler, so a value that differs in just one language fails under that language's name.
class UapiHeader : public testing::TestWithParam<const uapi_values *> {};

TEST_P(UapiHeader, SaysWhatTheDriverDoes)
{
	const uapi_values &v = *GetParam();
	EXPECT_EQ(v.report_event, SENSOREVENT_REPORT_EVENT);
	EXPECT_EQ(v.info_event, SENSOREVENT_INFO_EVENT);
	// The literals pin the numbers themselves, catching a change made to both headers alike.
	EXPECT_EQ(v.report_event, 0xC0084E01UL);
	EXPECT_EQ(v.info_event, 0xC0084E02UL);
	EXPECT_EQ(v.buffer_size, ENVP_LENTH);
	EXPECT_STREQ(v.device_path, "/dev/sensorevent");
	EXPECT_STREQ(v.devpath, "/devices/virtual/misc/sensorevent");
}

INSTANTIATE_TEST_SUITE_P(Languages, UapiHeader, testing::Values(&uapi_values_c, &uapi_values_cxx),
			 [](const testing::TestParamInfo<const uapi_values *> &info) {
				 return std::string(info.param == &uapi_values_c ? "c" : "cxx");
			 });

} // namespace
