// The "tun" channel's byte stream from a node: FrameReader and ReadFrame must agree frame by
// frame on any input, however the stream cuts it (the first byte picks the cut size).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tun/frame.hpp"

using namespace vover;

namespace {

class BytesStream : public tun::Stream {
 public:
  BytesStream(const uint8_t* p, size_t n, size_t chunk) : p_(p), n_(n), chunk_(chunk) {}
  base::Result<size_t> Read(const base::Context&, void* buf, size_t len) override {
    size_t k = std::min({len, n_ - off_, chunk_});
    std::memcpy(buf, p_ + off_, k);
    off_ += k;
    return k;
  }
  base::Error Write(const base::Context&, const void*, size_t) override { return {}; }

 private:
  const uint8_t* p_;
  size_t n_, off_ = 0, chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
  data++;
  size--;
  BytesStream a(data, size, chunk), b(data, size, SIZE_MAX);
  tun::FrameReader fr(a);
  std::vector<uint8_t> buf(tun::kMaxPacketSize);
  base::Context ctx;
  for (;;) {
    auto x = fr.Read(ctx);
    auto y = tun::ReadFrame(ctx, b, buf.data(), buf.size());
    if (x.Ok() != y.Ok()) abort();
    if (!x) {
      if (x.Err().Message() != y.Err().Message()) abort();
      return 0;
    }
    if (x->size() != y->size() || (x->size() && std::memcmp(x->data(), y->data(), x->size())))
      abort();
  }
}
