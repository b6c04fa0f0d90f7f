// The general way of DecodeRecordsToColumns, exposed so that tests can check
// it against the way this processor takes (the small-record path where it
// can run), which DecodeRecordsToColumns picks at run time.
#ifndef KAVRO_SCHEMA_TRANSPORT_COLUMNS_IMPL_H_
#define KAVRO_SCHEMA_TRANSPORT_COLUMNS_IMPL_H_

#include <cstddef>
#include <cstdint>

#include <kavro_schema/transport/columns.h>

namespace kavro_schema::transport::columns_impl {

// DecodeRecordsToColumns with every record through the general decoder.
std::size_t DecodeGeneral(const uint8_t* data, std::size_t size, Columns* out, int64_t rx_ns = 0,
                          DecodeTally* tally = nullptr);

}  // namespace kavro_schema::transport::columns_impl

#endif  // KAVRO_SCHEMA_TRANSPORT_COLUMNS_IMPL_H_
