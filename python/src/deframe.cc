#include "deframe.h"

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include "columns.h"
#include "frame.h"
#include <kavro_schema/transport/columns.h>
#include <kavro_schema/transport/framing.h>

namespace kavro_schema::binding {
namespace {

using wire::Message;

// The input is decoded in slices of this size, and each slice's messages
// become Frames before the next slice is decoded, so the batch of messages
// stays small and warm in cache however large the capture is; what grows with
// the capture is only one reference per frame (and the copy of a bytearray).
constexpr std::size_t kDeframeSlice = 256 * 1024;

}  // namespace

FrameRefs::~FrameRefs() {
  for (PyObject* frame : refs_) Py_DECREF(frame);
}

py::list FrameRefs::ToList() {
  py::list list(refs_.size());
  for (std::size_t i = 0; i < refs_.size(); ++i) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), refs_[i]);
  }
  refs_.clear();
  return list;
}

std::size_t DecodeToFrames(const uint8_t* in, std::size_t size, FrameRefs* frames,
                           transport::DecodeTally* tally, transport::StreamTally* streams,
                           int64_t rx_ns, transport::ClockEstimator* clock) {
  std::vector<Message> messages;
  std::size_t consumed = 0;  // up to and including the last zero byte so far
  for (std::size_t scanned = 0; scanned < size;) {
    const std::size_t n = std::min(kDeframeSlice, size - scanned);
    {
      py::gil_scoped_release release;
      // A slice without a delimiter finishes nothing: it only extends the
      // unfinished record, which is not looked at again until one arrives.
      if (std::memchr(in + scanned, 0, n) != nullptr) {
        consumed += transport::DecodeRecords(in + consumed, scanned + n - consumed, &messages,
                                             tally);
        if (streams != nullptr) streams->Add(messages);
        if (rx_ns != 0) {
          for (Message& message : messages) message.rx_ns = rx_ns;
          if (clock != nullptr) clock->Add(messages.data(), messages.size());
        }
      }
    }
    scanned += n;
    std::vector<PyObject*>& refs = frames->refs();
    if (refs.size() + messages.size() > refs.capacity()) {
      refs.reserve(std::max(refs.size() + messages.size(), 2 * refs.capacity()));
    }
    for (Message& message : messages) {
      PyObject* frame = NewFrame(std::move(message));
      if (frame == nullptr) throw py::error_already_set();
      refs.push_back(frame);
    }
    messages.clear();
  }
  return consumed;
}

py::tuple Deframe(ByteInput data) {
  // Records are decoded where they lie. Bytes and str are immutable, so they
  // are read in place with the lock released; a bytearray may change
  // meanwhile, so it is copied once first.
  std::vector<uint8_t> owned;
  const auto* in = reinterpret_cast<const uint8_t*>(data.data);
  if (!data.immutable) {
    owned.assign(in, in + data.size);
    in = owned.data();
  }
  const std::size_t size = data.size;

  FrameRefs frames;
  const std::size_t consumed = DecodeToFrames(in, size, &frames, nullptr, nullptr);
  return py::make_tuple(frames.ToList(), consumed);
}

py::tuple DeframeColumns(ByteInput data) {
  // As in Deframe: bytes and str are read in place, a bytearray is copied
  // once. No Python object is made per message, so the whole input is
  // decoded in one stretch without the lock.
  std::vector<uint8_t> owned;
  const auto* in = reinterpret_cast<const uint8_t*>(data.data);
  if (!data.immutable) {
    owned.assign(in, in + data.size);
    in = owned.data();
  }
  transport::Columns columns;
  std::size_t consumed = 0;
  {
    py::gil_scoped_release release;
    consumed = transport::DecodeRecordsToColumns(in, data.size, &columns);
    columns.Trim();
  }
  return py::make_tuple(NewColumns(std::move(columns)), consumed);
}

}  // namespace kavro_schema::binding
