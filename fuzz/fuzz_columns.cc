// The decoder's two ways of delivering its output, checked against each
// other over arbitrary bytes: Messages and columns must hold the same
// frames, use the same bytes and log the same damaged records; and columns
// fed in fuzzer-chosen slices, with the unused tail carried over as a
// stream decoder does, must equal columns decoded from the whole input, as
// must columns decoded into a payload block that an earlier batch left full
// of other bytes. The slices also go, one block each as the endpoint's column
// path makes them, through a column inbox, and their Messages through a
// message inbox with the same depth bound, with takes and give-backs at
// fuzzer-chosen points: every take and every drop count must be the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include "transport/column_inbox.h"
#include <kavro_schema/transport/columns.h>
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/message_inbox.h>

using kavro_schema::transport::Columns;
using kavro_schema::wire::Message;

namespace {

// Runs `decode` with std::cerr captured; returns what it wrote.
template <typename F>
std::string Logged(F decode) {
  std::ostringstream log;
  std::streambuf* old = std::cerr.rdbuf(log.rdbuf());
  decode();
  std::cerr.rdbuf(old);
  return log.str();
}

bool SameRow(const Columns& a, std::size_t i, const Columns& b, std::size_t j) {
  return a.stream_id()[i] == b.stream_id()[j] && a.seq()[i] == b.seq()[j] &&
         a.ts_ns()[i] == b.ts_ns()[j] && a.rx_ns()[i] == b.rx_ns()[j] &&
         a.payload(i) == b.payload(j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<size_t> cuts;
  // After each slice: take none (0), up to n - 1 messages (n - 1 == 0: all),
  // and with the top bit give the batch back.
  std::vector<uint8_t> takes;
  const int n_cuts = provider.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < n_cuts; ++i) {
    cuts.push_back(provider.ConsumeIntegral<uint16_t>());
    takes.push_back(provider.ConsumeIntegral<uint8_t>());
  }
  const uint64_t depth = provider.ConsumeIntegralInRange<uint64_t>(0, 40);
  const std::vector<uint8_t> stream = provider.ConsumeRemainingBytes<uint8_t>();

  std::vector<Message> messages;
  size_t message_used = 0;
  const std::string message_log = Logged([&] {
    message_used = kavro_schema::transport::DecodeRecords(stream.data(), stream.size(), &messages);
  });
  Columns whole;
  size_t column_used = 0;
  const std::string column_log = Logged([&] {
    column_used =
        kavro_schema::transport::DecodeRecordsToColumns(stream.data(), stream.size(), &whole);
  });
  if (column_used != message_used || column_log != message_log) std::abort();
  if (whole.size() != messages.size()) std::abort();
  const uint64_t* offsets = whole.payload_offsets();
  if (offsets[0] != 0 || offsets[whole.size()] != whole.payload_bytes()) std::abort();
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (whole.stream_id()[i] != m.stream_id || whole.seq()[i] != m.seq ||
        whole.ts_ns()[i] != kavro_schema::wire::TimestampNs(m.ts_seconds, m.ts_nanos) ||
        whole.rx_ns()[i] != 0 || whole.payload(i) != m.payload.str() ||
        offsets[i] > offsets[i + 1]) {
      std::abort();
    }
  }

  // Decoding into a payload block that held an earlier batch: a block left
  // full of other bytes by a batch that is gone, taken up by the next batch,
  // shows only the new batch's payloads.
  {
    constexpr size_t kBlock = size_t{1} << 20;
    {
      Columns earlier;
      std::memset(earlier.PayloadRoom(kBlock), 0xA5, kBlock);
    }
    Columns reused;
    reused.Reserve(0, kBlock);
    std::ostringstream ignored;
    std::streambuf* saved = std::cerr.rdbuf(ignored.rdbuf());
    const size_t used =
        kavro_schema::transport::DecodeRecordsToColumns(stream.data(), stream.size(), &reused);
    std::cerr.rdbuf(saved);
    if (used != column_used || reused.size() != whole.size()) std::abort();
    for (size_t i = 0; i < whole.size(); ++i) {
      if (!SameRow(reused, i, whole, i)) std::abort();
    }
  }

  // Sliced feeding; the logs are not compared here (they are the same lines
  // in the same order, which the whole-input check above already covers).
  std::ostringstream quiet;
  std::streambuf* old = std::cerr.rdbuf(quiet.rdbuf());
  Columns sliced;
  std::vector<uint8_t> buf;
  size_t pos = 0;
  cuts.push_back(stream.size());
  takes.push_back(1);  // at the end, everything
  kavro_schema::transport::WritePolicy policy;
  policy.max_depth = depth;
  kavro_schema::transport::MessageInbox message_inbox(policy);
  kavro_schema::transport::ColumnInbox column_inbox(depth);
  Columns spare;  // what the inbox gives back, decoded into as a Reader's I/O thread does
  for (size_t c = 0; c < cuts.size(); ++c) {
    const size_t end = std::min(stream.size(), pos + cuts[c]);
    buf.insert(buf.end(), stream.begin() + static_cast<long>(pos),
               stream.begin() + static_cast<long>(end));
    pos = end;
    Columns block = std::move(spare);
    block.Clear();
    std::vector<Message> block_messages;
    (void)kavro_schema::transport::DecodeRecords(buf.data(), buf.size(), &block_messages);
    const size_t used =
        kavro_schema::transport::DecodeRecordsToColumns(buf.data(), buf.size(), &block);
    buf.erase(buf.begin(), buf.begin() + static_cast<long>(used));
    if (block.size() != block_messages.size()) std::abort();
    sliced.AppendFrom(block, 0, block.size());
    for (Message& m : block_messages) message_inbox.Push(std::move(m));
    if (block.size() == 0) {
      spare = std::move(block);
    } else {
      column_inbox.Push(std::move(block), 0, &spare);
    }
    column_inbox.HandOver();
    if (takes[c] == 0) continue;
    const unsigned long max_frames = (takes[c] & 0x7F) == 0 ? 0 : (takes[c] & 0x7F) - 1u;
    std::vector<Message> want = message_inbox.PopBatch(0, max_frames);
    Columns got = column_inbox.PopColumns(0, max_frames);
    if (got.size() != want.size()) std::abort();
    for (size_t i = 0; i < want.size(); ++i) {
      if (got.seq()[i] != want[i].seq || got.stream_id()[i] != want[i].stream_id ||
          got.payload(i) != want[i].payload.str()) {
        std::abort();
      }
    }
    if ((takes[c] & 0x80) != 0 && c + 1 != cuts.size()) {
      message_inbox.PutBack(std::move(want));
      column_inbox.PutBack(std::move(got));
    }
    if (column_inbox.dropped() != message_inbox.dropped()) std::abort();
  }
  std::cerr.rdbuf(old);
  if (column_inbox.depth() != 0 || !message_inbox.PopBatch(0, 0).empty()) std::abort();
  if (sliced.size() != whole.size() || buf.size() != stream.size() - column_used) std::abort();
  for (size_t i = 0; i < whole.size(); ++i) {
    if (!SameRow(sliced, i, whole, i)) std::abort();
  }
  // Trimming gives back spare room and keeps every row; one stream's rows
  // are exactly the matching rows, in order.
  const Columns one = whole.Where(whole.size() != 0 ? whole.stream_id()[0] : 0);
  whole.Trim();
  size_t k = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    if (!SameRow(whole, i, sliced, i)) std::abort();
    if (whole.stream_id()[i] == whole.stream_id()[0]) {
      if (k >= one.size() || !SameRow(whole, i, one, k)) std::abort();
      ++k;
    }
  }
  if (k != one.size()) std::abort();
  return 0;
}
