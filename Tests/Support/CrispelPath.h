// The crispel command the tests run: the one built with them.
#pragma once
#include <string>

namespace zttest {

inline const std::string kCrispel = ZT_CRISPEL;

}  // namespace zttest
