/*
 * The text is strerror()'s with its first letter lowered; an empty text is left as it is.
 */
#include <cctype>
#include <cstring>

#include "platform/system_error.h"

namespace wlctrace {

std::string systemErrorText(unsigned long err) {
  std::string text = std::strerror(static_cast<int>(err));
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace wlctrace
