/* The user-space header, included by a C compiler. */
#include "uapi/sensorevent.h"

#include "header_values.h"

const struct uapi_values uapi_values_c = {
	SENSOREVENT_REPORT_EVENT, SENSOREVENT_INFO_EVENT, SENSOREVENT_BUFFER_SIZE,
	SENSOREVENT_DEVICE_PATH,  SENSOREVENT_DEVPATH,
};
