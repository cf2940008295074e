// The user-space header, included by a C++ compiler; no driver header here:
// its names are the same.
#include "uapi/sensorevent.h"

#include "header_values.h"

extern "C" const uapi_values uapi_values_cxx = {
	SENSOREVENT_REPORT_EVENT, SENSOREVENT_INFO_EVENT, SENSOREVENT_BUFFER_SIZE,
	SENSOREVENT_DEVICE_PATH,  SENSOREVENT_DEVPATH,
};
