/* What the user-space header says, as compiled by a C and by a C++ compiler. */
#ifndef SENSOREVENT_TEST_HEADER_VALUES_H
#define SENSOREVENT_TEST_HEADER_VALUES_H

#ifdef __cplusplus
extern "C" {
#endif

struct uapi_values {
	unsigned long report_event;
	unsigned long info_event;
	unsigned long buffer_size;
	const char *device_path;
	const char *devpath;
};

extern const struct uapi_values uapi_values_c;
extern const struct uapi_values uapi_values_cxx;

#ifdef __cplusplus
}
#endif

#endif
