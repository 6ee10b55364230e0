#pragma once
// Facts about the computer and its user's configuration that diagnostics and the
// device region draw on.

#include <string>

namespace platform {

// The international telephone prefix of the user's configured locale (the one
// that LC_ALL, LC_TELEPHONE or LANG names), as decimal digits without "+", for
// example "44"; empty when the locale is unknown, not installed or gives none.
// May be called from any thread.
std::string TelephoneCountryCode();

}  // namespace platform
