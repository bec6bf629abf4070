// The host record with Orrin's own values.
#pragma once

#include "Adobe/ztHost.h"

class ornHost : public zhkHost {
public:
    ornHost(ZT_PLUGIN plugin, DRV_HOST host, bool flag);
    void UpdateHostInfo() override;
};
