// FakeDnspod: a small model of the DNSPod API on top of FakeServer, for the
// update cycle, the whole-program tests and the soak. It holds zones of
// records, answers Record.List, Record.Ddns, Record.Modify and Record.Create
// from them as DNSPod does (numbers where DNSPod sends numbers; a field
// Record.Modify or Record.Create is not sent takes its default: the TTL
// kFakeDefaultTtl, the status enabled; Record.Ddns leaves the status alone;
// Record.Create gives the record a fresh id), and can be told to fail a
// zone's list, fail a record's update or creation, or delay every reply.
// A request whose login token is not one the fake accepts is refused as
// DNSPod refuses a failed login: code "-1".
//
// Thread safety: every method may be called while requests are served.
#ifndef ZARIX_TESTS_FAKE_DNSPOD_H_
#define ZARIX_TESTS_FAKE_DNSPOD_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_server.h"

namespace zarix::test {

// Decodes an application/x-www-form-urlencoded body into name -> value (the
// last value of a repeated name wins).
std::map<std::string, std::string> DecodeForm(const std::string& body);

// One DNS record as the fakes list it. Line ids name the lines of
// kFakeLines; `enabled` is "1" or "0" (disabled), as DNSPod lists it.
struct FakeRecord {
  std::string id, name, type, value, line = "默认", ttl = "600", line_id = "0",
                                     enabled = "1";
};

// How the fake serves one request: it waits `apply_after_ms`, then carries
// the request out (unless `apply` is false: an update that is lost), then
// holds the reply another `reply_after_ms`. Lets a test make a server that
// applies requests late, or answers after the client has given up.
struct FakeTiming {
  int apply_after_ms = 0;
  bool apply = true;
  int reply_after_ms = 0;
};

// Picks the timing of a request from its path ("/Record.List", ...) and its
// decoded form.
using FakeTimingPlan = std::function<FakeTiming(
    const std::string& path, const std::map<std::string, std::string>& form)>;

// The lines the fake knows, as DNSPod names them: line id and line name.
inline const std::map<std::string, std::string> kFakeLines = {
    {"0", "默认"}, {"10=0", "电信"}, {"10=1", "联通"}, {"7=0", "境外"}};

// The TTL a record gets when Record.Modify or Record.Create is sent none.
inline constexpr char kFakeDefaultTtl[] = "600";

// A successful Record.List reply for zone `domain` listing `records`, shaped
// the way DNSPod writes it: every record member a string but "weight"
// (null), "status" following "enabled", and a "domain" object whose id and
// ttl are numbers.
std::string RecordListBody(const std::string& domain,
                           const std::vector<FakeRecord>& records);

class FakeDnspod {
 public:
  using Record = FakeRecord;

  // `token` is the login token the fake accepts ("ID,token").
  explicit FakeDnspod(std::string token, FakeServerOptions options = {});

  // Accepts `token` too, as another account's token for the same zones.
  void AddToken(const std::string& token);

  void AddRecord(const std::string& domain, Record record);
  // The value of the first record named `name` of `type`, or "".
  std::string Value(const std::string& domain, const std::string& name,
                    const std::string& type = "A") const;
  // The records of zone `domain` as they are now.
  std::vector<Record> Records(const std::string& domain) const;
  // A copy of the first record named `name` of `type`; an empty record when
  // there is none.
  Record Find(const std::string& domain, const std::string& name,
              const std::string& type) const;

  // Changes a record's value behind the client's back (a late update, a
  // person's edit).
  void SetValue(const std::string& domain, const std::string& name,
                const std::string& type, const std::string& value);

  void FailList(const std::string& domain, bool fail);
  // While `fail` is set, updates and creations of the records named `name`
  // are refused with code 8 and `message`.
  void FailDdns(const std::string& name, bool fail,
                const std::string& message = "Record id invalid");
  void SetDelayMs(int ms);
  // Serves every request with the timing `plan` gives it; an empty plan
  // serves at once.
  void SetTimingPlan(FakeTimingPlan plan);
  // The most update requests (Record.Ddns, Record.Modify) for one record id
  // that were being served at the same time.
  int MostConcurrentUpdates() const;
  // While set, every request is answered by `handler` instead of the model
  // (a fault: a stall, an HTML page, a redirect...). An empty handler ends it.
  void SetOverride(Handler handler);

  int ListCount() const;
  int DdnsCount() const;
  int ModifyCount() const;
  // Record.Create requests with an accepted token, whatever their outcome.
  int CreateCount() const;
  FakeServer& server() { return *server_; }

 private:
  FakeReply handle(const RecordedRequest& request);
  // Carries out Record.Create with `form`; returns the reply's body. Needs
  // mu_.
  std::string create(const std::map<std::string, std::string>& form);

  mutable std::mutex mu_;
  std::set<std::string> tokens_;
  std::map<std::string, std::vector<Record>> zones_;
  std::map<std::string, bool> fail_list_;
  std::map<std::string, bool> fail_ddns_;
  std::map<std::string, std::string> fail_ddns_message_;
  int delay_ms_ = 0;
  Handler override_;
  FakeTimingPlan plan_;
  std::map<std::string, int> updates_running_;
  int most_concurrent_updates_ = 0;
  int list_count_ = 0;
  int ddns_count_ = 0;
  int modify_count_ = 0;
  int create_count_ = 0;
  std::unique_ptr<FakeServer> server_;
};

}  // namespace zarix::test

#endif  // ZARIX_TESTS_FAKE_DNSPOD_H_
