#include "platform/system_info.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cctype>

namespace platform {

std::string TelephoneCountryCode() {
  // A locale object of its own, so the process's global locale stays as it is and
  // other threads are not disturbed; "" takes the user's choice from the
  // environment.
  locale_t locale = newlocale(LC_TELEPHONE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return {};
  const char* prefix = nl_langinfo_l(_NL_TELEPHONE_INT_PREFIX, locale);
  std::string code = prefix != nullptr ? prefix : "";
  freelocale(locale);
  const bool digits =
      std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  return digits ? code : std::string();
}

}  // namespace platform
