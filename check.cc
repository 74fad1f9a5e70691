/*
 * Tries out a configuration: asks its address sources, looks up its records and sends test
 * notifications, gathering everything in one text report. CheckConfig must run before CheckNotify,
 * because its result decides what health monitors are told. Inside it, the sources are asked
 * before any record is looked up, since each record is compared with the address learned for it.
 * Error messages are redacted before they enter a table, and the report is written once, at the
 * end.
 */
#include "check.h"

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "notifier.h"
#include "secrets.h"

namespace zarix {

namespace {

// `text` as it may be shown on a terminal: as it is, or quoted by QuoteText
// when that escapes anything in it.
std::string shown(const std::string& text) {
  const std::string quoted = QuoteText(text);
  // Quoting adds two characters, so a difference of exactly 2 means nothing was escaped: abc
  // becomes 5 characters with its quotes and is returned bare.
  return quoted.size() == text.size() + 2 ? text : quoted;
}

// The number of characters (UTF-8 sequences) of `text`, for alignment.
std::size_t width(const std::string& text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the top bits 10 and are not counted, so the six bytes of "默认"
  // count as 2.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Rows of cells, written with every column but the last padded to its
// widest cell and two spaces between columns.
class Table {
 public:
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

  // Measures in a first pass and writes in a second. Rows may differ in length, and a row's last
  // cell is not measured, so a long closing remark does not widen its column.
  void WriteTo(std::string* out) const {
    std::vector<std::size_t> widths;
    for (const auto& row : rows_) {
      for (std::size_t i = 0; i + 1 < row.size(); ++i) {
        if (widths.size() <= i) widths.resize(i + 1, 0);
        widths[i] = std::max(widths[i], width(row[i]));
      }
    }
    for (const auto& row : rows_) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        line += row[i];
        if (i + 1 < row.size()) {
          // The column is at least as wide as this cell, so the unsigned subtraction cannot wrap.
          // In a column of width 4, "ab" gets 4 - 2 + 2 = 4 spaces.
          line.append(widths[i] - width(row[i]) + 2, ' ');
        }
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      *out += line + "\n";
    }
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

// An echo URL is shown without its password and query values.
std::string sourceText(const AddressSource& source) {
  return source.kind == AddressSource::Kind::kInterface
             ? "iface:" + shown(source.target)
             : shown(ShownUrl(source.target));
}

}  // namespace

int CheckConfig(const Config& config, AddressDiscovery& discovery,
                const ApiAccess& api, std::string* out) {
  const SecretValues secrets = SecretsOf(config);
  bool ok = true;
  // Each distinct source list, IPv4's first, with the address it gave.
  struct Asked {
    IpFamily family;
    const std::vector<AddressSource>* sources;
    std::string address;
  };
  // Holds pointers to the lists, so these must stay in place until the record loop below has
  // compared against them.
  std::vector<Asked> asked;
  Table sources;
  for (IpFamily family : kIpFamilies) {
    for (const DomainConfig& d : config.DomainList) {
      if (FamilyOf(d.Type) != family) continue;
      const std::vector<AddressSource>& list = config.SourcesFor(d);
      if (std::any_of(asked.begin(), asked.end(), [&](const Asked& a) {
            // Lists are compared by content, so records with equal lists in one family share a
            // single round of questions.
            return a.family == family && *a.sources == list;
          })) {
        continue;
      }
      Asked a{family, &list, ""};
      // Goes on after the first answer so that the table shows how each source did; the address
      // kept is the first success in list order.
      for (const AddressSource& source : list) {
        Result<std::string> answer = discovery.AskSource(family, source);
        std::string outcome;
        if (answer.ok()) {
          outcome = *answer;
          if (a.address.empty()) a.address = *answer;
        } else {
          outcome = "failed: " + shown(secrets.Redact(answer.status.message()));
        }
        sources.Add(
            {"source", FamilyName(family), sourceText(source), outcome});
      }
      if (list.empty()) {
        sources.Add({"source", FamilyName(family), "(none)", "failed"});
      }
      // One failing source is tolerated; the check fails only when the whole list gave no address.
      if (a.address.empty()) ok = false;
      asked.push_back(std::move(a));
    }
  }
  sources.WriteTo(out);

  Table records;
  const std::vector<AccountConfig> accounts = config.AllAccounts();
  // Per account: the API refused its credential, so none of its records is
  // asked again (DNSPod locks an account after too many failed logins).
  std::vector<bool> refused(accounts.size(), false);
  for (const DomainConfig& d : config.DomainList) {
    const IpFamily family = FamilyOf(d.Type);
    const std::size_t account = config.AccountIndex(d);
    std::string through = accounts[account].ApiName();
    if (!d.Account.empty()) through += ", account " + shown(d.Account);
    std::vector<std::string> row = {"record", shown(d.Label()),
                                    RecordTypeName(d.Type), through};
    std::string learned;
    for (const Asked& a : asked) {
      if (a.family == family && *a.sources == config.SourcesFor(d)) {
        learned = a.address;
      }
    }
    const std::string address =
        learned.empty() ? "" : AddressFor(config, d, learned);
    if (address.empty()) {
      row.push_back(std::string("not looked up: no ") + FamilyName(family) +
                    " address");
      ok = false;
    } else if (!IsPublicAddress(*ParseIpAddress(address))) {
      row.push_back("not looked up: " + address + " is not public");
      ok = false;
    } else if (refused[account]) {
      row.push_back("not looked up: the API refused the credential");
      ok = false;
    } else {
      FailureDetail detail;
      Result<ListedRecord> found = api.find(d, &detail);
      if (!found.ok() && d.Create &&
          found.status.message() == "record not found") {
        // A missing record with Create set is a planned creation, so ok stays as it was. The case
        // hinges on the exact message "record not found"; any other wording lands in the failure
        // branch.
        row.push_back("missing -> " + address);
        row.push_back("line " + shown(d.Line.empty() ? "默认" : d.Line));
        row.push_back("TTL " + std::to_string(d.CreateTtl));
        row.push_back("would create (if DNSPod's list is complete)");
      } else if (!found.ok()) {
        row.push_back("failed: " +
                      shown(secrets.Redact(found.status.message())));
        // Cannot clear an earlier refusal, because a refused account does not get as far as this
        // lookup. Later records of the same account then skip it too.
        refused[account] = detail.credential_refused;
        ok = false;
      } else {
        const bool holds = found->value == address;
        row.push_back(holds ? shown(found->value)
                            : shown(found->value) + " -> " + address);
        row.push_back("line " + shown(found->line));
        row.push_back("TTL " + shown(found->ttl));
        row.push_back(holds ? "holds the address" : "would update");
        if (!found->enabled) row.back() += " (all of this name are disabled)";
        if (!found->other_lines.empty()) {
          row.back() += " (also on line";
          for (const std::string& line : found->other_lines) {
            row.back() += " " + shown(line);
          }
          row.back() += "; set line to choose)";
        }
      }
    }
    records.Add(std::move(row));
  }
  records.WriteTo(out);
  return ok ? 0 : 1;
}

void CheckNotify(const Config& config, HttpClient& http, bool check_ok,
                 std::string* out) {
  const SecretValues secrets = SecretsOf(config);
  Notice test;
  test.time = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // Every target at once, each on a thread of its own: stalled targets
  // cost one exchange's time limit together, not one each.
  std::vector<Status> sent(config.Notify.size());
  // May run on several threads at once. Each call writes only its own element of `sent`, whose
  // size is fixed beforehand, so those writes need no lock; `http` is shared by all calls. The
  // captured locals must outlive the threads, hence the joins below.
  auto send = [&](std::size_t i) {
    const NotifyTarget& target = config.Notify[i];
    sent[i] = IsHealthMonitor(target.kind)
                  ? SendPing(http, target, check_ok,
                             check_ok ? "OK" : "zarix -check 未通过")
                  : SendNotice(http, target, test);
  };
  std::vector<std::thread> threads;
  // Written by this thread alone: vector<bool> packs its bits, so writes from several threads
  // could collide.
  std::vector<bool> started(config.Notify.size(), false);
  for (std::size_t i = 0; i < config.Notify.size(); ++i) {
    try {
      threads.emplace_back(send, i);
      started[i] = true;
    } catch (const std::system_error&) {
      // No thread to be had: this one asks it itself, after the others.
    }
  }
  // Must finish before `sent` is read. The targets left without a thread follow, one after
  // another.
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < config.Notify.size(); ++i) {
    if (!started[i]) send(i);
  }

  Table targets;
  for (std::size_t i = 0; i < config.Notify.size(); ++i) {
    const NotifyTarget& target = config.Notify[i];
    std::string outcome = "test message sent";
    if (target.kind == NotifyKind::kCommand) outcome = "test run succeeded";
    if (IsHealthMonitor(target.kind)) {
      outcome = check_ok ? "success ping sent" : "failure ping sent";
    }
    if (!sent[i].ok()) {
      outcome = "failed: " + shown(secrets.Redact(sent[i].message()));
    }
    targets.Add({"notify", shown(target.Name()), outcome});
  }
  targets.WriteTo(out);
}

int RunCheck(const Config& config) {
  const HttpOptions options = HttpOptionsOf(config);
  AddressDiscovery discovery(EchoOptions{options});
  std::string report;
  const int status = CheckConfig(config, discovery, AccessFor(config), &report);
  HttpClient http(options);
  CheckNotify(config, http, status == 0, &report);
  (void)WriteAll(1, report);
  // Reflects the configuration check alone; a failed notification shows in the report but does not
  // change the status.
  return status;
}

}  // namespace zarix
