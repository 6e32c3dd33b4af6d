/*
 * Streams a file through zlib in pieces of 256 KiB, so memory use does not grow with the file. A
 * piece is deflated until zlib has no more output to give, and the output goes to a new file that
 * takes its final name by publish(), once the gzip trailer is in it. An error on the way returns
 * before that call.
 */
#include "tracefile/compress.h"

#include <zlib.h>

#include <memory>
#include <vector>

#include "platform/folder.h"

namespace wlctrace::tracefile {

namespace {

// A deflate stream whose end is always given back to zlib.
class Deflater {
 public:
  Deflater() {
    // 15 + 16: a window of 32 KiB and a gzip header and trailer; level 6, as gzip's default.
    ok_ = deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

std::optional<Error> gzipFile(const std::string& plain, const std::string& gz) {
  auto in = ReadingFile::open(plain);
  if (!in.ok()) return in.error();
  auto out = NewFile::create(gz + ".part");
  if (!out.ok()) return out.error();
  Deflater deflater;
  if (!deflater.ok()) return Error{"write " + gz + ".part: zlib could not start"};
  z_stream& z = deflater.stream();
  constexpr size_t kChunk = 256 * 1024;
  std::vector<char> input(kChunk);
  std::vector<unsigned char> output(kChunk);
  for (bool end = false; !end;) {
    auto n = in.value()->read(input.data(), input.size());
    if (!n.ok()) return n.error();
    // A read of 0 bytes is the end: this last pass has no input and lets Z_FINISH write the
    // trailer, so an empty file becomes a valid gzip too.
    end = n.value() == 0;
    z.next_in = reinterpret_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(n.value());
    do {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      const int rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR is no failure here: it comes when the call before filled the buffer exactly
      // and nothing was pending.
      if (rc == Z_STREAM_ERROR) return Error{"write " + gz + ".part: zlib failed"};
      const size_t made = output.size() - z.avail_out;
      const std::string_view bytes(reinterpret_cast<const char*>(output.data()), made);
      if (auto failure = out.value()->write(bytes)) return failure;
    } while (z.avail_out == 0);
  }
  return out.value()->publish(gz);
}

}  // namespace wlctrace::tracefile
