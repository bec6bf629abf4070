// Orrin's host record with the logo the about page shows.
#pragma once

#include "ornHost.h"

class ornHostWX : public ornHost {
public:
    ornHostWX(ZT_PLUGIN plugin, DRV_HOST host, bool flag);
};
