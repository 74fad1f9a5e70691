// The peak memory of decoding the worst replies that fit under the API reply
// limit (kMaxApiReplyBytes in api_limits.h, 16 MiB), with the token API's
// decoder (DecodeRecordList) and API 3.0's (DecodeDescribeRecordList). Each
// case runs in a fresh process of its own, so that one case's high-water mark
// does not hide the next one's: the program runs itself once per case and
// decoder and prints one line for each.
//
// Cases, each a body of 16 MiB:
//   objects     the record list of {} elements: the shortest element that
//               makes a record, as many as fit (the decode fails at
//               kMaxRecords)
//   nulls       the same with null elements
//   records     kMaxRecords records whose string members fill the body
//   string      one string field as long as the body allows
//   keys        one ignored object whose member names fill the body
//   nesting     an ignored member nested as deep as the body allows
//   lists       the record list repeated, each kMaxRecords elements long
//   spaces      nothing but line feeds
//   spaces-x    line feeds, then a byte that starts no value
//   spaces-null line feeds, then null
//   digits      an ignored member whose integer fills the body (it overflows
//               a double)
//   exponent    an ignored member 1e999...9 (overflows)
//   fraction    an ignored member 0.111...1 (decodes)
//   open-string a string field that the body ends inside
//   nesting-x   an ignored member of '[' up to the end, then a byte that
//               starts no value
//
// Usage: zarix_decode_peak                 runs every case with both
//                                          decoders, one process each
//        zarix_decode_peak DECODER CASE    runs one case in this process;
//                                          DECODER is "token" or "api3"
// Each line: decoder, case, body size, outcome; the most bytes the decode
// held at once through operator new (counted by tests/allocation_peak.cc's
// operator new, so the same on every run); and the peak resident memory
// (ru_maxrss) once the body is built, and once it has been decoded. The body
// is built into a buffer of exactly its size, so the first resident figure
// is the body and the program; the growth from the first to the second is
// what decoding took.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "allocation_peak.h"
#include "dnspod/dnspod3_json.h"
#include "dnspod/dnspod_json.h"

namespace {

constexpr std::size_t kBodyLimit = 16u << 20;  // kMaxApiReplyBytes

const char* const kDecoders[] = {"token", "api3"};

const char* const kCases[] = {"objects",  "nulls",       "records",  "string",
                              "keys",     "nesting",     "lists",    "spaces",
                              "spaces-x", "spaces-null", "digits",   "exponent",
                              "fraction", "open-string", "nesting-x"};

// Where a decoder's reply keeps what the cases fill.
struct Api {
  const char* open;          // the reply up to its members
  const char* close;         // the end of the reply
  const char* list;          // the record list's member name, with its colon
  const char* string_open;   // a string field up to its text
  const char* string_close;  // what follows the text
  std::vector<const char*> record_strings;  // string members of a record
};

const Api kToken = {
    "{",
    "}",
    R"("records":)",
    R"("status":{"message":")",
    R"("})",
    {"id", "ttl", "value", "enabled", "status", "updated_on", "name", "line",
     "line_id", "type", "monitor_status", "remark", "use_aqb", "mx"}};

const Api kApi3 = {R"({"Response":{)",
                   "}}",
                   R"("RecordList":)",
                   R"("RequestId":")",
                   R"(")",
                   {"Name", "Type", "Value", "Line", "LineId", "Status"}};

// The peak resident memory of this process so far, in KiB (ru_maxrss is in
// KiB on Linux and OpenBSD).
long PeakKib() {
  rusage usage;
  std::memset(&usage, 0, sizeof usage);
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// `head` + as many `element`s (comma-separated) as fit + `tail`, at most
// kBodyLimit bytes, built into a buffer of exactly its final size.
std::string Repeat(const std::string& head, const std::string& element,
                   const std::string& tail,
                   std::size_t most = ~std::size_t{0}) {
  const std::size_t room = kBodyLimit - head.size() - tail.size();
  std::size_t count = (room + 1) / (element.size() + 1);
  if (count > most) count = most;
  std::string body;
  body.reserve(head.size() + count * (element.size() + 1) + tail.size());
  body += head;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += element;
  }
  body += tail;
  return body;
}

// `head`, then `fill` up to kBodyLimit bytes less `tail`, then `tail`.
std::string Fill(const std::string& head, char fill, const std::string& tail) {
  std::string body;
  body.reserve(kBodyLimit);
  body += head;
  body.append(kBodyLimit - head.size() - tail.size(), fill);
  body += tail;
  return body;
}

// kMaxRecords records, each with every string member of `api`, whose values
// share out what is left of the body.
std::string FullRecords(const Api& api) {
  const std::string head = std::string(api.open) + api.list + "[";
  const std::string tail = std::string("]") + api.close;
  std::size_t skeleton = 2;  // {}
  for (const char* name : api.record_strings) {
    skeleton += std::strlen(name) + 6;  // "n":"",
  }
  skeleton -= 1;
  const std::size_t per_record =
      (kBodyLimit - head.size() - tail.size()) / zarix::kMaxRecords - 1;
  const std::size_t value_bytes =
      (per_record - skeleton) / api.record_strings.size();
  std::string record = "{";
  for (const char* name : api.record_strings) {
    if (record.size() > 1) record += ',';
    record += std::string("\"") + name + "\":\"" +
              std::string(value_bytes, 'v') + "\"";
  }
  record += "}";
  return Repeat(head, record, tail, zarix::kMaxRecords);
}

std::string Body(const Api& api, const std::string& name) {
  const std::string list_head = std::string(api.open) + api.list + "[";
  const std::string list_tail = std::string("]") + api.close;
  if (name == "objects") return Repeat(list_head, "{}", list_tail);
  if (name == "nulls") return Repeat(list_head, "null", list_tail);
  if (name == "records") return FullRecords(api);
  if (name == "string") {
    return Fill(std::string(api.open) + api.string_open, 'm',
                std::string(api.string_close) + api.close);
  }
  if (name == "keys") return Repeat(R"({"x":{)", R"("k":1)", "}}");
  if (name == "nesting") {
    const std::size_t depth = (kBodyLimit - 8) / 2;
    std::string body;
    body.reserve(kBodyLimit);
    body += R"({"x":)";
    body.append(depth, '[');
    body.append(depth, ']');
    body += "}";
    return body;
  }
  if (name == "lists") {
    std::string list = "[";
    for (std::size_t i = 0; i < zarix::kMaxRecords; ++i) {
      list += i > 0 ? ",{}" : "{}";
    }
    list += "]";
    return Repeat(api.open, api.list + list, api.close);
  }
  if (name == "spaces") return Fill("", '\n', "");
  if (name == "spaces-x") return Fill("", '\n', "x");
  if (name == "spaces-null") return Fill("", '\n', "null");
  if (name == "digits") return Fill(R"({"x":)", '1', "}");
  if (name == "exponent") return Fill(R"({"x":1e)", '9', "}");
  if (name == "fraction") return Fill(R"({"x":0.)", '1', "}");
  if (name == "open-string") {
    return Fill(std::string(api.open) + api.string_open, 'm', "");
  }
  if (name == "nesting-x") return Fill(R"({"x":)", '[', "x");
  return "";
}

int RunCase(const std::string& decoder, const std::string& name) {
  const bool token = decoder == "token";
  if (!token && decoder != "api3") {
    std::fprintf(stderr, "unknown decoder %s\n", decoder.c_str());
    return 2;
  }
  std::string body = Body(token ? kToken : kApi3, name);
  if (body.empty()) {
    std::fprintf(stderr, "unknown case %s\n", name.c_str());
    return 2;
  }
  const long before = PeakKib();
  zarix::Status s;
  std::size_t records = 0;
  std::size_t most = 0;
  {
    zarix::test::AllocationPeak peak;
    if (token) {
      zarix::RecordList list;
      s = zarix::DecodeRecordList(body, &list);
      records = list.Records.size();
    } else {
      zarix::DescribeRecordListReply reply;
      s = zarix::DecodeDescribeRecordList(body, &reply);
      records = reply.RecordList.size();
    }
    most = peak.bytes();
  }
  const long after = PeakKib();
  const std::string outcome =
      s.ok() ? "ok, " + std::to_string(records) + " records"
             : s.message().substr(0, 52);
  std::printf(
      "%-5s %-11s body %8zu  %-52s held %10zu (%5.2fx)  peak %6ld -> %6ld KiB "
      "(+%ld)\n",
      decoder.c_str(), name.c_str(), body.size(), outcome.c_str(), most,
      static_cast<double>(most) / static_cast<double>(body.size()), before,
      after, after - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return RunCase(argv[1], argv[2]);
  int status = 0;
  for (const char* name : kCases) {
    for (const char* decoder : kDecoders) {
      std::fflush(stdout);
      const pid_t pid = fork();
      if (pid == 0) {
        execl(argv[0], argv[0], decoder, name, static_cast<char*>(nullptr));
        _exit(127);
      }
      int child = 0;
      if (pid < 0 || waitpid(pid, &child, 0) != pid || !WIFEXITED(child) ||
          WEXITSTATUS(child) != 0) {
        std::printf("%-5s %-11s failed (status %d)\n", decoder, name, child);
        status = 1;
      }
    }
  }
  return status;
}
