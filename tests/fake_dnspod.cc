/*
 * Answers DNSPod's form-encoded record calls from zones kept in memory, so a client can be run
 * against known data. A request goes from the FakeServer callback to handle(), which tries the
 * override, asks the timing plan, checks token and format, and then picks the action by path to
 * read or change the zones. The serving side and the test's own calls share the zones, failure
 * switches and counters under one mutex. handle() releases that mutex around sleeps and foreign
 * callbacks, and holds it while a request is carried out. API refusals travel as JSON with a
 * status code inside; an unknown path gets a 404 page instead.
 */
#include "fake_dnspod.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

namespace zarix::test {

namespace {

// Returns -1 for a character that is no hex digit, so unescape() can test and convert with the
// same function: 'b' gives 11, 'g' gives -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes form encoding in one pass over the text. An escape that is cut short or has a bad digit
// is copied as it stands: "5%" and "%zz" come out unchanged.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      // "%3D" gives 3 * 16 + 13 = 61, which is '='. The decoded character goes straight to the
      // output and is not looked at again, so "%2B" yields a real plus and not a space.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

nlohmann::json status(const std::string& code, const std::string& message) {
  // nlohmann::json turns a braced list into an object when each element is a pair starting with a
  // string, as here. The fixed time keeps replies identical from run to run.
  return {{"code", code},
          {"message", message},
          {"created_at", "2026-12-15 10:00:00"}};
}

}  // namespace

std::map<std::string, std::string> DecodeForm(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    // Pairs are cut out before anything is decoded, so an escaped separator stays inside its
    // value: "a=1&b=x%26y" gives a = "1" and b = "x&y".
    std::string pair = body.substr(start, end - start);
    // Only the first '=' separates; later ones belong to the value, so "k=a=b" gives k = "a=b".
    std::size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      // A name without '=' is stored with an empty value, so count() still reports it as sent.
      out[unescape(pair)] = "";
    } else {
      out[unescape(pair.substr(0, eq))] = unescape(pair.substr(eq + 1));
    }
    // After the last pair, end equals the body's size, so start moves past it and the loop stops.
    start = end + 1;
  }
  return out;
}

std::string RecordListBody(const std::string& domain,
                           const std::vector<FakeRecord>& records) {
  // Made an array explicitly so that a zone without records is written as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const FakeRecord& r : records) {
    list.push_back({{"id", r.id},
                    {"ttl", r.ttl},
                    {"value", r.value},
                    {"enabled", r.enabled},
                    {"status", r.enabled == "0" ? "disable" : "enable"},
                    {"updated_on", "2026-12-15 10:00:00"},
                    {"name", r.name},
                    {"line", r.line},
                    {"line_id", r.line_id},
                    {"type", r.type},
                    {"weight", nullptr},
                    {"monitor_status", ""},
                    {"remark", ""},
                    {"use_aqb", "no"},
                    {"mx", "0"}});
  }
  const nlohmann::json reply = {
      {"status", status("1", "Action completed successful")},
      {"domain",
       {{"id", 2317346},
        {"name", domain},
        {"punycode", domain},
        {"grade", "DP_Free"},
        {"ttl", 600},
        {"dnspod_ns", {"f1g1ns1.dnspod.net", "f1g1ns2.dnspod.net"}},
        {"status", "enable"}}},
      {"info",
       {{"sub_domains", std::to_string(records.size())},
        {"record_total", std::to_string(records.size())}}},
      {"records", list}};
  return reply.dump();
}

FakeDnspod::FakeDnspod(std::string token, FakeServerOptions options) {
  // The token goes in without the lock because no request can arrive before the server exists. The
  // server is created last, as its callback uses this object's members.
  tokens_.insert(std::move(token));
  server_ = std::make_unique<FakeServer>(
      options, [this](const RecordedRequest& r) { return handle(r); });
}

void FakeDnspod::AddToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_.insert(token);
}

void FakeDnspod::AddRecord(const std::string& domain, Record record) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first record of a domain also creates its zone. Records keep the order they were added in,
  // which is the order they are listed and searched in.
  zones_[domain].push_back(std::move(record));
}

std::string FakeDnspod::Value(const std::string& domain,
                              const std::string& name,
                              const std::string& type) const {
  // Find() takes mu_ itself. Locking here as well would deadlock, since std::mutex is not
  // recursive.
  return Find(domain, name, type).value;
}

std::vector<FakeDnspod::Record> FakeDnspod::Records(
    const std::string& domain) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto zone = zones_.find(domain);
  return zone == zones_.end() ? std::vector<Record>{} : zone->second;
}

FakeDnspod::Record FakeDnspod::Find(const std::string& domain,
                                    const std::string& name,
                                    const std::string& type) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto zone = zones_.find(domain);
  if (zone == zones_.end()) return {};
  for (const Record& r : zone->second) {
    if (r.name == name && r.type == type) return r;
  }
  // The record returned for "not found" still carries FakeRecord's defaults, such as TTL "600" and
  // enabled "1"; tell it by its empty id or name.
  return {};
}

void FakeDnspod::SetValue(const std::string& domain, const std::string& name,
                          const std::string& type, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Record& r : zones_[domain]) {
    if (r.name == name && r.type == type) {
      r.value = value;
      return;
    }
  }
}

void FakeDnspod::SetTimingPlan(FakeTimingPlan plan) {
  std::lock_guard<std::mutex> lock(mu_);
  // Requests that have already copied the old plan finish with it; later ones use the new plan.
  plan_ = std::move(plan);
}

int FakeDnspod::MostConcurrentUpdates() const {
  std::lock_guard<std::mutex> lock(mu_);
  return most_concurrent_updates_;
}

void FakeDnspod::FailList(const std::string& domain, bool fail) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_list_[domain] = fail;
}

void FakeDnspod::FailDdns(const std::string& name, bool fail,
                          const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  // The switch is keyed by record name alone, so it covers that name in every zone and for every
  // type.
  fail_ddns_[name] = fail;
  fail_ddns_message_[name] = message;
}

void FakeDnspod::SetDelayMs(int ms) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ms_ = ms;
}

void FakeDnspod::SetOverride(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  override_ = std::move(handler);
}

int FakeDnspod::ListCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Counts requests that passed the login check, even if they were then refused. Requests answered
  // by the override or dropped by the timing plan are not included; the other counters work the
  // same way.
  return list_count_;
}

int FakeDnspod::DdnsCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ddns_count_;
}

int FakeDnspod::ModifyCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return modify_count_;
}

int FakeDnspod::CreateCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return create_count_;
}

// Collects the fields first, then runs one chain of checks in which the first failure decides the
// reply. A record is added only in the last branch, so a refused request leaves the zones' records
// as they were.
std::string FakeDnspod::create(const std::map<std::string, std::string>& form) {
  // A null pointer means the field was not sent, which differs from a field sent empty. The
  // pointers lead into form and are valid as long as it is.
  const auto field = [&form](const char* name) -> const std::string* {
    auto it = form.find(name);
    return it == form.end() ? nullptr : &it->second;
  };
  // The line: record_line_id wins over record_line; one of them is needed,
  // and it must be a line the fake knows.
  std::string line_id, line;
  if (const std::string* id = field("record_line_id")) {
    // An unknown id leaves line empty and does not fall back to record_line, so it ends in code 26
    // below. Id "10=0" gives the line "电信".
    auto known = kFakeLines.find(*id);
    if (known != kFakeLines.end()) {
      line_id = known->first;
      line = known->second;
    }
  } else if (const std::string* name = field("record_line")) {
    for (const auto& [id, known] : kFakeLines) {
      if (known == *name) {
        line_id = id;
        line = known;
      }
    }
  }
  const std::string* domain = field("domain");
  const std::string* type = field("record_type");
  const std::string* value = field("value");
  const std::string* sent_status = field("status");
  const std::string record_status =
      sent_status != nullptr ? *sent_status : "enable";
  // No sub_domain: the zone's apex.
  const std::string name =
      field("sub_domain") != nullptr ? *field("sub_domain") : "@";
  nlohmann::json body;
  // The failure switch is tested first, so a refusal ordered by a test wins over any mistake in
  // the request itself.
  if (fail_ddns_[name]) {
    body = {{"status", status("8", fail_ddns_message_[name])}};
  } else if (domain == nullptr || zones_.count(*domain) == 0) {
    body = {{"status", status("6", "Domain id invalid")}};
  } else if (type == nullptr || type->empty() || value == nullptr ||
             value->empty()) {
    body = {{"status", status("6", "Missing parameters")}};
  } else if (line.empty()) {
    body = {{"status", status("26", "Record line invalid")}};
  } else if (record_status != "enable" && record_status != "disable") {
    body = {{"status", status("6", "Invalid status")}};
  } else {
    // A fresh id: past every id of every zone.
    long long last = 0;
    // Ids are compared as numbers, since as text "9" would rank above "10". With ids "5" and "12"
    // anywhere in the fake, the new one is "13"; with no records it is "1".
    for (const auto& [zone, records] : zones_) {
      for (const Record& r : records) {
        last = std::max(last, std::strtoll(r.id.c_str(), nullptr, 10));
      }
    }
    Record made;
    made.id = std::to_string(last + 1);
    made.name = name;
    made.type = *type;
    made.value = *value;
    made.line = line;
    made.line_id = line_id;
    made.ttl = field("ttl") != nullptr ? *field("ttl") : kFakeDefaultTtl;
    made.enabled = record_status == "disable" ? "0" : "1";
    zones_[*domain].push_back(made);
    // As DNSPod answers: the new id a string, the name and the status.
    body = {
        {"status", status("1", "Action completed successful")},
        {"record",
         {{"id", made.id}, {"name", made.name}, {"status", record_status}}}};
  }
  return body.dump();
}

// Runs in stages: override, timing, the wait before applying, then the model itself. The lock is
// taken anew for each stage that needs shared state and never held across a sleep.
FakeReply FakeDnspod::handle(const RecordedRequest& request) {
  Handler fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The handler is copied under the lock and called without it, so it may stall or call this
    // object's methods without blocking other requests or itself.
    fault = override_;
  }
  if (fault) return fault(request);
  std::map<std::string, std::string> form = DecodeForm(request.body);
  FakeTimingPlan plan;
  {
    std::lock_guard<std::mutex> lock(mu_);
    plan = plan_;
  }
  // The plan also runs without the lock. It sees the request before the token is checked.
  const FakeTiming timing = plan ? plan(request.path, form) : FakeTiming{};
  const bool update =
      request.path == "/Record.Ddns" || request.path == "/Record.Modify";
  const std::string record_id = form["record_id"];
  if (update) {
    std::lock_guard<std::mutex> lock(mu_);
    // Counts per record id and keeps the highest figure reached. Two overlapping updates of id "7"
    // give 2, while overlapping updates of "7" and "8" give 1.
    most_concurrent_updates_ =
        std::max(most_concurrent_updates_, ++updates_running_[record_id]);
  }
  // The request counts as being served until its reply is due.
  struct Done {
    FakeDnspod* fake;
    bool update;
    std::string id;
    int after_ms;
    // Runs on every way out of handle(). The lock taken further down is declared after this object
    // and so is released before it; otherwise this sleep would block all requests and the lock
    // here would deadlock.
    ~Done() {
      if (!update) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
      std::lock_guard<std::mutex> lock(fake->mu_);
      --fake->updates_running_[id];
    }
  } done{this, update, record_id, timing.reply_after_ms};
  // Sleeps before taking the lock, so other requests can be applied first.
  std::this_thread::sleep_for(std::chrono::milliseconds(timing.apply_after_ms));
  if (!timing.apply) {
    // Lost on the way: the reply never comes in time.
    FakeReply lost;
    // Returns before the counters and zones are touched, so a lost request leaves no trace beyond
    // the count of running updates, which Done still maintains.
    lost.stall = true;
    return lost;
  }
  std::lock_guard<std::mutex> lock(mu_);
  FakeReply reply;
  // For updates Done already sleeps through reply_after_ms, so adding it here would wait twice.
  // With delay_ms_ 50 and reply_after_ms 200, a list reply gets 250, and an update sleeps 200 and
  // gets 50.
  reply.delay_ms = delay_ms_ + (update ? 0 : timing.reply_after_ms);
  nlohmann::json body;
  const std::string domain = form["domain"];
  if (tokens_.count(form["login_token"]) == 0 || form["format"] != "json") {
    body = {{"status", status("-1", "Login failed")}};
  } else if (request.path == "/Record.List") {
    ++list_count_;
    // A list made to fail looks the same to the client as a domain that does not exist.
    if (fail_list_[domain] || zones_.count(domain) == 0) {
      body = {{"status", status("6", "Domain id invalid")}};
    } else {
      reply.body = RecordListBody(domain, zones_[domain]);
      return reply;
    }
  } else if (request.path == "/Record.Ddns") {
    ++ddns_count_;
    Record* target = nullptr;
    for (Record& r : zones_[domain]) {
      if (r.id == form["record_id"]) target = &r;
    }
    if (fail_ddns_[form["sub_domain"]]) {
      body = {{"status", status("8", fail_ddns_message_[form["sub_domain"]])}};
    } else if (target == nullptr || target->name != form["sub_domain"] ||
               target->line != form["record_line"]) {
      body = {{"status", status("8", "Record id invalid")}};
    } else {
      // Only the value changes: name and line had to match the stored record, and type, TTL and
      // status are left alone.
      target->value = form["value"];
      body = {{"status", status("1", "Action completed successful")},
              // DNSPod sends this id as a number.
              {"record",
               {{"id", std::strtoll(target->id.c_str(), nullptr, 10)},
                {"name", target->name},
                {"value", target->value}}}};
    }
  } else if (request.path == "/Record.Modify") {
    ++modify_count_;
    Record* target = nullptr;
    for (Record& r : zones_[domain]) {
      if (r.id == form["record_id"]) target = &r;
    }
    // The line: record_line_id wins over record_line; one of them is needed.
    std::string line_id, line;
    // Tested with count() because form[...] would add the field and make it look sent. An unknown
    // line id or name leaves one of the two strings empty, which is refused below with code -15.
    if (form.count("record_line_id") != 0) {
      line_id = form["record_line_id"];
      auto known = kFakeLines.find(line_id);
      if (known != kFakeLines.end()) line = known->second;
    } else {
      line = form["record_line"];
      for (const auto& [id, name] : kFakeLines) {
        if (name == line) line_id = id;
      }
    }
    // A record sent no status is enabled, whatever it was.
    const std::string record_status =
        form.count("status") != 0 ? form["status"] : "enable";
    if (fail_ddns_[form["sub_domain"]]) {
      body = {{"status", status("8", fail_ddns_message_[form["sub_domain"]])}};
    } else if (target == nullptr || target->name != form["sub_domain"]) {
      body = {{"status", status("8", "Record id invalid")}};
    } else if (form["record_type"].empty() || line.empty() || line_id.empty() ||
               form["value"].empty()) {
      body = {{"status", status("-15", "Missing parameters")}};
    } else if (record_status != "enable" && record_status != "disable") {
      body = {{"status", status("6", "Invalid status")}};
    } else {
      // Writing starts only once every check has passed, so a refused request never leaves a
      // half-changed record. The name needs no write, as it had to match.
      target->type = form["record_type"];
      target->line = line;
      target->line_id = line_id;
      target->value = form["value"];
      target->ttl = form.count("ttl") != 0 ? form["ttl"] : kFakeDefaultTtl;
      target->enabled = record_status == "disable" ? "0" : "1";
      body = {{"status", status("1", "Action completed successful")},
              {"record",
               {{"id", std::strtoll(target->id.c_str(), nullptr, 10)},
                {"name", target->name},
                {"value", target->value},
                {"status", record_status}}}};
    }
  } else if (request.path == "/Record.Create") {
    ++create_count_;
    // create() relies on the lock held here and must not take it again.
    reply.body = create(form);
    return reply;
  } else {
    reply.status = 404;
    reply.content_type = "text/html";
    reply.body = "<html>not found</html>";
    return reply;
  }
  reply.body = body.dump();
  return reply;
}

}  // namespace zarix::test
