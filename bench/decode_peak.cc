// The peak memory of decoding the worst Record.List replies that fit under
// the API reply limit (kMaxApiReplyBytes, 16 MiB). Each case runs in a fresh
// process of its own, so that one case's high-water mark does not hide the
// next one's: the program runs itself once per case and prints one line per
// case.
//
// Cases:
//   objects    {"records":[{},{},...]}: the shortest element that makes a
//              record, as many as fit (the decode fails at kMaxRecords)
//   nulls      the same with null elements
//   records    kMaxRecords records whose 14 string members fill the body
//   string     one status message as long as the body allows
//   keys       one ignored object whose member names fill the body
//   nesting    an ignored member nested as deep as the body allows
//   lists      "records" repeated, each kMaxRecords elements long
//
// Usage: zarix_decode_peak            runs every case, one process each
//        zarix_decode_peak CASE       runs one case in this process
// Each line: case, body size, outcome, and the peak resident memory (ru_maxrss)
// once the body is built, and once it has been decoded. The body is built
// into a buffer of exactly its size, so the first figure is the body and the
// program; the growth from the first to the second is what decoding took.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dnspod_json.h"

namespace {

constexpr std::size_t kBodyLimit = 16u << 20;  // kMaxApiReplyBytes

const char* const kCases[] = {"objects", "nulls",   "records", "string",
                              "keys",    "nesting", "lists"};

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

// kMaxRecords records, each with its 14 members, whose values share out
// what is left of the body.
std::string FullRecords() {
  static const char* const kNames[] = {
      "id",      "ttl",  "value",   "enabled", "status",         "updated_on",
      "name",    "line", "line_id", "type",    "monitor_status", "remark",
      "use_aqb", "mx"};
  const std::string head = R"({"status":{"code":"1"},"records":[)";
  const std::string tail = "]}";
  std::size_t skeleton = 2;                                           // {}
  for (const char* name : kNames) skeleton += std::strlen(name) + 6;  // "n":"",
  skeleton -= 1;
  const std::size_t per_record =
      (kBodyLimit - head.size() - tail.size()) / zarix::kMaxRecords - 1;
  const std::size_t value_bytes = (per_record - skeleton) / 14;
  std::string record = "{";
  for (const char* name : kNames) {
    if (record.size() > 1) record += ',';
    record += std::string("\"") + name + "\":\"" +
              std::string(value_bytes, 'v') + "\"";
  }
  record += "}";
  return Repeat(head, record, tail, zarix::kMaxRecords);
}

std::string Body(const std::string& name) {
  if (name == "objects") return Repeat(R"({"records":[)", "{}", "]}");
  if (name == "nulls") return Repeat(R"({"records":[)", "null", "]}");
  if (name == "records") return FullRecords();
  if (name == "string") {
    const std::string head = R"({"status":{"message":")";
    const std::string tail = "\"}}";
    std::string body;
    body.reserve(kBodyLimit);
    body += head;
    body.append(kBodyLimit - head.size() - tail.size(), 'm');
    body += tail;
    return body;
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
    return Repeat("{", "\"records\":" + list, "}");
  }
  return "";
}

int RunCase(const std::string& name) {
  std::string body = Body(name);
  if (body.empty()) {
    std::fprintf(stderr, "unknown case %s\n", name.c_str());
    return 2;
  }
  const long before = PeakKib();
  zarix::RecordList list;
  const zarix::Status s = zarix::DecodeRecordList(body, &list);
  const long after = PeakKib();
  std::printf(
      "%-8s body %8zu bytes  %-40s peak %7ld KiB -> %7ld KiB (+%ld KiB)\n",
      name.c_str(), body.size(),
      s.ok()
          ? ("ok, " + std::to_string(list.Records.size()) + " records").c_str()
          : s.message().c_str(),
      before, after, after - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return RunCase(argv[1]);
  int status = 0;
  for (const char* name : kCases) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      execl(argv[0], argv[0], name, static_cast<char*>(nullptr));
      _exit(127);
    }
    int child = 0;
    if (pid < 0 || waitpid(pid, &child, 0) != pid || !WIFEXITED(child) ||
        WEXITSTATUS(child) != 0) {
      std::printf("%-8s failed (status %d)\n", name, child);
      status = 1;
    }
  }
  return status;
}
