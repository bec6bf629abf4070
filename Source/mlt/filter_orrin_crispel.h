// The filter's constructor, as the module's factory registers it.
#pragma once

#include <framework/mlt.h>

mlt_filter crispel_filter_init(mlt_profile profile, mlt_service_type type, const char* id, char* arg);
