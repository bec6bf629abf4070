/*
 * Points the host record's logo at the PNG bytes linked into the program.
 */
#include "ornHostWX.h"

extern "C" {
extern const unsigned char orrin_logo_png[];
extern const unsigned long orrin_logo_png_size;
}

ornHostWX::ornHostWX(ZT_PLUGIN plugin, DRV_HOST host, bool flag) : ornHost(plugin, host, flag) {
    m_logoData = orrin_logo_png;
    m_logoSize = orrin_logo_png_size;
}
