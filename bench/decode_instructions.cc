// The decoder's work per message counted in instructions, where a clock is no
// fair measure (under an emulator, or on a machine shared with others):
//
//   decode_instructions fast|general|none COUNT
//
// encodes COUNT framed messages of 16-byte payloads and decodes them of 16-byte payloads (stream 3, ascending
// sequence numbers, one device time, as the codec bench's 16-byte stream)
// into a batch of columns once, by the short-record path where the processor
// has it (`fast`: what DecodeRecordsToColumns does) or by the general decoder
// (`general`), and checks that every one of them came out. Run it for two
// counts under an instruction counter and divide the difference by the
// difference of the counts: what the program does besides decoding cancels
// out (bench/aarch64_instructions does this under qemu).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include <kavro_schema/transport/columns.h>
#include <kavro_schema/transport/framing.h>

#include "codec/small_record.h"
#include "transport/columns_impl.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "fast") != 0 && std::strcmp(argv[1], "general") != 0 &&
                    std::strcmp(argv[1], "none") != 0)) {
    std::fprintf(stderr, "usage: %s fast|general|none COUNT\n", argv[0]);
    return 2;
  }
  const bool fast = std::strcmp(argv[1], "fast") == 0;
  const auto count = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  std::vector<uint8_t> stream;
  const std::string payload(16, 'p');
  for (uint32_t seq = 0; seq < count; ++seq) {
    kavro_schema::wire::Message m;
    m.stream_id = 3;
    m.seq = seq;
    m.ts_seconds = 1700000000;
    m.ts_nanos = 123456789;
    m.payload = kavro_schema::wire::Payload::Copy(payload);
    const auto framed = kavro_schema::transport::EncodeFramed(m);
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  if (std::strcmp(argv[1], "none") == 0) return stream.empty() && count != 0 ? 1 : 0;
  kavro_schema::transport::Columns columns;
  const std::size_t consumed =
      fast ? kavro_schema::transport::DecodeRecordsToColumns(stream.data(), stream.size(), &columns)
           : kavro_schema::transport::columns_impl::DecodeGeneral(stream.data(), stream.size(),
                                                                  &columns, 0, nullptr);
  if (consumed != stream.size() || columns.size() != count) {
    std::fprintf(stderr, "decoded %zu of %u messages\n", columns.size(), count);
    return 1;
  }
  if (fast && !kavro_schema::wire::SmallRecordPathAvailable()) {
    std::fprintf(stderr, "this processor has no short-record path: `fast` measured the general one\n");
  }
  return 0;
}
