// The stream cutter over arbitrary bytes, checked against itself: the same
// input fed whole and cut at fuzzer-chosen points must give the same messages
// and leave the same unfinished tail.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <vector>

#include <kavro_schema/transport/framing.h>

using kavro_schema::wire::Message;

namespace {

bool Same(const Message& a, const Message& b) {
  return a.stream_id == b.stream_id && a.seq == b.seq && a.ts_seconds == b.ts_seconds &&
         a.ts_nanos == b.ts_nanos && a.payload.str() == b.payload.str();
}

}  // namespace

namespace {

// Discards everything written to it.
class NullBuf : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Damaged records are reported on std::cerr, millions of times over a run:
  // drop the lines instead of printing or keeping them.
  static NullBuf sink;
  std::cerr.rdbuf(&sink);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<size_t> cuts;
  const int n_cuts = provider.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < n_cuts; ++i) cuts.push_back(provider.ConsumeIntegral<uint16_t>());
  const std::vector<uint8_t> stream = provider.ConsumeRemainingBytes<uint8_t>();

  std::vector<uint8_t> whole = stream;
  const std::vector<Message> expected = kavro_schema::transport::ExtractFrames(whole);

  std::vector<uint8_t> buf;
  std::vector<Message> got;
  size_t pos = 0;
  for (size_t cut : cuts) {
    const size_t end = std::min(stream.size(), pos + cut);
    buf.insert(buf.end(), stream.begin() + static_cast<long>(pos),
               stream.begin() + static_cast<long>(end));
    pos = end;
    kavro_schema::transport::ExtractFramesInto(buf, &got);
  }
  buf.insert(buf.end(), stream.begin() + static_cast<long>(pos), stream.end());
  kavro_schema::transport::ExtractFramesInto(buf, &got);

  if (got.size() != expected.size() || buf != whole) std::abort();
  for (size_t i = 0; i < got.size(); ++i) {
    if (!Same(got[i], expected[i])) std::abort();
  }
  // The tail left over is exactly what follows the last zero byte.
  size_t last_zero = stream.size();
  for (size_t i = stream.size(); i-- > 0;) {
    if (stream[i] == 0) {
      last_zero = i;
      break;
    }
  }
  const size_t tail = last_zero == stream.size() ? stream.size() : stream.size() - last_zero - 1;
  if (whole.size() != tail) std::abort();
  return 0;
}
