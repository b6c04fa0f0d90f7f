// The consumer test's program: what a user of the installed library does
// first. Encodes and decodes a frame, then two endpoints exchange messages
// over a local socket pair in both directions. Exits 0 and prints
// "consumer: ok" when every check holds; otherwise says which one failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include <kavro_schema/transport/drop_bound.h>
#include <kavro_schema/transport/framed_fd.h>
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/link.h>
#include <kavro_schema/transport/message_inbox.h>
#include <kavro_schema/version.h>

namespace ks = kavro_schema;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: FAILED: %s\n", what);
    std::exit(1);
  }
}

ks::wire::Message Make(uint32_t stream, uint32_t seq, const std::string& payload, uint8_t lane) {
  ks::wire::Message m;
  m.stream_id = stream;
  m.seq = seq;
  m.ts_seconds = 1700000000;
  m.ts_nanos = 123456789;
  m.lane = lane;
  m.payload = ks::wire::Payload::Copy(payload);
  return m;
}

}  // namespace

int main() {
  Check(std::strcmp(KAVRO_SCHEMA_VERSION_STRING, KAVRO_EXPECTED_VERSION) == 0,
        "version.h names the version the package was found at");

  // A frame on the stream and back, split across two reads.
  const ks::wire::Message sent = Make(7, 42, std::string("\x00\x01payload\x00", 10), 0);
  std::vector<uint8_t> stream = ks::transport::EncodeFramed(sent);
  Check(!stream.empty() && stream.back() == 0, "a framed message ends with its delimiter");
  std::vector<uint8_t> buf(stream.begin(), stream.begin() + 3);
  Check(ks::transport::ExtractFrames(buf).empty(), "no message before the delimiter");
  buf.insert(buf.end(), stream.begin() + 3, stream.end());
  std::vector<ks::wire::Message> got = ks::transport::ExtractFrames(buf);
  Check(got.size() == 1 && buf.empty(), "one message once the delimiter arrives");
  Check(got[0].stream_id == 7 && got[0].seq == 42 && got[0].ts_seconds == 1700000000 &&
            got[0].ts_nanos == 123456789 && got[0].payload.str() == sent.payload.str(),
        "the decoded message equals the sent one");

  // Two endpoints over a socket pair: a ping each way, on both lanes.
  const auto [a_fd, b_fd] = ks::transport::MakeFdPair();
  Check(a_fd >= 0 && b_fd >= 0, "a socket pair");
  const ks::transport::WritePolicy policy{ks::transport::DropMode::kDropOldest,
                                          ks::transport::BatchMode::kOneFrame, 64,
                                          ks::transport::kUnlimitedBytes, 0, 0};
  ks::transport::MessageInbox a_in(policy), b_in(policy);
  {
    ks::transport::FramedFdEndpoint a(a_fd, policy, 3000000000, 5000000000);
    ks::transport::FramedFdEndpoint b(b_fd, policy, 3000000000, 5000000000);
    a.Start([&a_in](ks::wire::Message m, ks::transport::Endpoint*) { a_in.Push(std::move(m)); }, nullptr);
    b.Start([&b_in](ks::wire::Message m, ks::transport::Endpoint*) { b_in.Push(std::move(m)); }, nullptr);
    for (uint32_t i = 0; i < 10; ++i) a.Send(Make(1, i, "to b " + std::to_string(i), i % 2));
    b.Send(Make(2, 99, "to a", 0));

    std::vector<ks::wire::Message> at_b;
    for (int waits = 0; at_b.size() < 10 && waits < 100; ++waits) {
      for (auto& m : b_in.PopBatch(100, 0)) at_b.push_back(std::move(m));
    }
    std::vector<ks::wire::Message> at_a;
    for (int waits = 0; at_a.empty() && waits < 100; ++waits) at_a = a_in.PopBatch(100, 0);
    a.Stop();
    b.Stop();

    Check(at_b.size() == 10, "b receives all ten messages");
    uint32_t control = 0, bulk = 0;
    for (const auto& m : at_b) {
      // Each lane keeps its order; the two lanes may interleave.
      const uint32_t expected = (m.seq % 2 == 0) ? 2 * control++ : 2 * bulk++ + 1;
      Check(m.seq == expected, "each lane delivers in order");
      Check(m.payload.str() == "to b " + std::to_string(m.seq), "payloads arrive intact");
    }
    Check(at_a.size() == 1 && at_a[0].stream_id == 2 && at_a[0].payload.str() == "to a",
          "a receives b's message");
    const ks::transport::LinkCounters c = a.Counters();
    Check(c.frames_written_control == 5 && c.frames_written_bulk == 5, "a's counters add up");
  }
  std::printf("consumer: ok (kavro_schema %s)\n", KAVRO_SCHEMA_VERSION_STRING);
  return 0;
}
