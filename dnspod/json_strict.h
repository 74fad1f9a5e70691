// What the strict SAX decoders of DNSPod replies share: dnspod_json.cc
// (the token API) and dnspod3_json.cc (API 3.0) each fill their own reply
// types from nlohmann's SAX events, with their own rules for member names;
// the parts that do not depend on the reply live here:
//   - StrictSaxHandler, a base for a SAX handler: it keeps the decode's
//     error text, the stack of containers being decoded and the depth inside
//     a value that no field names (skipped without being stored), and
//     answers the events every decoder treats alike (the ends of containers,
//     binary values, the library's parse errors);
//   - LibraryMessage, the library's error text cleaned so that it never
//     quotes the body and fits one log line;
//   - CheckSyntax, which reads a body against JSON's grammar before the
//     library does, and fails on what the library would reject and on what
//     it would let through: a leading byte order mark, a NUL byte;
//   - StrictDecode, which checks a body, then runs a handler over it.
//
// Memory: on a body it rejects, the library builds its error text from
// everything read since the last string or number began, copied several
// times over, each control character spelled out in eight bytes: a 16 MiB
// run of line feeds before a stray byte took 40 times the body. So the
// library only ever reads bodies that CheckSyntax accepted, and no decode
// fails inside it but by the handler's choice. CheckSyntax holds one bit
// for each open container; the library holds its current token twice (as
// read and decoded, each grown by doubling), so one decode takes at most
// five times the body, besides the reply's own records.
//
// Internal to the two decoders. Pure functions; a handler belongs to one
// decode and is not shared between threads.
#ifndef ZARIX_JSON_STRICT_H_
#define ZARIX_JSON_STRICT_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace zarix {

// The longest library message the decoders hand on, before "json: " and a
// trailing "..." where it was cut. The library's texts can quote a token of
// any length from the body.
inline constexpr std::size_t kMaxJsonMessageBytes = 160;

// Returns `what`, an nlohmann exception's text, as "json: " and the text
// without its exception tag and without the token the library was reading,
// which may be any stretch of the body; at most kMaxJsonMessageBytes of it.
std::string LibraryMessage(std::string_view what);

// Base of a decoder's SAX handler. `Frame` is the decoder's enum of the
// containers it decodes into. The derived handler supplies the events that
// start values (null, boolean, the numbers, string, start_object,
// start_array, key); this class supplies end_object, end_array, binary and
// parse_error, the error text, and the bookkeeping of ignored values.
template <typename Frame>
class StrictSaxHandler {
 public:
  // Why the decode stopped; set whenever an event returned false.
  const std::string& error() const { return error_; }

  // Never produced from JSON text.
  bool binary(nlohmann::json::binary_t& /*value*/) {
    error_ = "json: unexpected binary value";
    return false;
  }

  // Reached only if the library rejects a body that CheckSyntax accepted.
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) {
    error_ = LibraryMessage(e.what());
    return false;
  }

  bool end_object() { return EndContainer(); }
  bool end_array() { return EndContainer(); }

 protected:
  // Whether the value that starts now is skipped: true inside a skipped
  // value, and for a value that no field names (`ignored`).
  bool Skips(bool ignored) const { return skip_depth_ > 0 || ignored; }

  // At the start of an object or array: when Skips(ignored), enters it as
  // one more level of a skipped value and returns true; otherwise returns
  // false and the derived handler decodes it.
  bool SkipContainer(bool ignored) {
    if (!Skips(ignored)) return false;
    ++skip_depth_;
    return true;
  }

  // Sets the error "json: cannot decode KIND into TARGET" and returns false,
  // so that an event can return it.
  bool CannotDecode(const char* kind, const std::string& target) {
    error_ = std::string("json: cannot decode ") + kind + " into " + target;
    return false;
  }

  // The containers the derived handler entered, innermost last; it pushes
  // one when it starts decoding an object or array, and this class pops it
  // at the end.
  std::vector<Frame> frames_;
  std::string error_;

 private:
  bool EndContainer() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  // Depth inside a value that no field names; 0 when not in one.
  std::size_t skip_depth_ = 0;
};

// Returns OK when `body` is one JSON value with nothing but white space
// around it, as nlohmann's strict parser reads it: no comments, strings of
// well-formed UTF-8 without raw control characters, numbers that stay
// finite as doubles. Fails also on a leading UTF-8 byte order mark, which
// the library would skip although it is not white space, and on a NUL byte
// anywhere, which the library takes for the end of the input. The failure
// reads "json: WHAT at line L, column C" and quotes no part of the body.
// Allocates one bit for each level of nesting, nothing else.
Status CheckSyntax(std::string_view body);

// Turns the result of parsing a checked body into a Status: `parsed` is what
// sax_parse returned and `error` the handler's text.
Status StrictParseResult(bool parsed, const std::string& error);

// Parses `body`, which must be one JSON value with nothing but white space
// around it, feeding its events to `*handler` (a StrictSaxHandler). Returns
// OK when the whole body was read and no event failed; otherwise
// CheckSyntax's error or the handler's. None of them quotes the body.
template <typename Handler>
Status StrictDecode(std::string_view body, Handler* handler) {
  if (Status s = CheckSyntax(body); !s.ok()) return s;
  const bool parsed = nlohmann::json::sax_parse(
      body.begin(), body.end(), handler, nlohmann::json::input_format_t::json,
      /*strict=*/true, /*ignore_comments=*/false);
  return StrictParseResult(parsed, handler->error());
}

}  // namespace zarix

#endif  // ZARIX_JSON_STRICT_H_
