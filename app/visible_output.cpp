#include "app/visible_output.h"

#include <string>

#include "base/visible.h"

namespace wlctrace {

int VisibleOutput::Buffer::overflow(int c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  const char ch = static_cast<char>(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize VisibleOutput::Buffer::xsputn(const char* s, std::streamsize n) {
  const std::string shown = visible(std::string_view(s, static_cast<size_t>(n)));
  const auto size = static_cast<std::streamsize>(shown.size());
  // The caller hears of its own bytes: all of them, or none when the stream behind failed.
  return inner_->sputn(shown.data(), size) == size ? n : 0;
}

VisibleOutput::VisibleOutput(std::ostream& out) : out_(out), buffer_(out.rdbuf()) {
  out_.rdbuf(&buffer_);
}

VisibleOutput::~VisibleOutput() { out_.rdbuf(buffer_.inner()); }

}  // namespace wlctrace
