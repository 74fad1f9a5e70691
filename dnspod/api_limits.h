// The limits both DNSPod APIs share, for their clients (dnspod.h, dnspod3.h)
// and their reply decoders (dnspod_json.h, dnspod3_json.h), which take them
// from here rather than from each other.
#ifndef ZARIX_API_LIMITS_H_
#define ZARIX_API_LIMITS_H_

#include <cstddef>

namespace zarix {

// API reply bodies past this size fail the exchange: a hostile or broken
// peer must not exhaust memory.
inline constexpr std::size_t kMaxApiReplyBytes = 16u << 20;

// The most records a decoded reply may hold. DNSPod lists at most 3000
// records a page; a longer list is a broken or hostile reply.
inline constexpr std::size_t kMaxRecords = 10000;

// The longest message of the API's own that an error carries; a reply's
// message may be any text, and an error goes on to notices and -check.
inline constexpr std::size_t kMaxApiMessageBytes = 256;

}  // namespace zarix

#endif  // ZARIX_API_LIMITS_H_
