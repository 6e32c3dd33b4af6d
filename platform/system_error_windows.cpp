/*
 * The system allocates the message, which is copied and then freed with LocalFree; a code it has
 * no text for becomes its number, as in "error 12345".
 */
#include "platform/windows_api.h"

#include <cctype>

#include "platform/system_error.h"

namespace wlctrace {

std::string systemErrorText(unsigned long err) {
  char* buf = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<LPSTR>(&buf), 0, nullptr);
  std::string text = n > 0 ? std::string(buf, n) : "error " + std::to_string(err);
  LocalFree(buf);
  // System messages end in a period and a line break: "Access is denied.\r\n" loses three
  // characters here.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace wlctrace
