/*
 * Gathers the state of the updater, the notifier and the configuration into one StatusFacts and
 * answers HTTP requests from it. Serve chooses by path and method: the status pages are each made
 * from a fresh Facts(), while /cycle only passes on a request for a cycle, at a limited rate.
 * StartStatusServer makes Serve the server's handler, so it runs on the server's thread. AskHealth
 * is the client's side: it asks a running server for /healthz and turns the answer into one line
 * and a 0 or 1.
 */
#include "status_source.h"

#include <utility>

#include "build_info.h"
#include "secrets.h"
#include "status/render.h"

namespace zarix {

namespace {

// An interface name is only prefixed, eth0 becoming iface:eth0; a URL goes through ShownUrl and is
// not put out as configured.
std::string sourceText(const AddressSource& source) {
  return source.kind == AddressSource::Kind::kInterface
             ? "iface:" + source.target
             : ShownUrl(source.target);
}

ServerReply text(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body), ""};
}

}  // namespace

// `notifier` and `next_cycle_at` may be null; otherwise what they point to must outlive this
// object. An empty `request_cycle` turns /cycle off. A cycle_requested_at_ of 0 means that no
// cycle was asked for yet.
StatusSource::StatusSource(const Config& config, const Updater& updater,
                           const Notifier* notifier,
                           const std::atomic<std::int64_t>* next_cycle_at,
                           std::function<void()> request_cycle)
    : config_(config),
      updater_(updater),
      notifier_(notifier),
      next_cycle_at_(next_cycle_at),
      request_cycle_(std::move(request_cycle)),
      cycle_requested_at_(0),
      secrets_(SecretsOf(config)),
      started_at_(WallSecondsNow()) {}

// FillFacts has to come first: the later steps go over the entries it made. They match by index,
// account a with AllAccounts()[a] and record i with DomainList[i], so both sides must keep the
// same order.
StatusFacts StatusSource::Facts() const {
  StatusFacts facts;
  facts.version = ZARIX_VERSION;
  facts.now = WallSecondsNow();
  facts.started_at = started_at_;
  facts.next_cycle_at = next_cycle_at_ != nullptr ? next_cycle_at_->load() : 0;
  updater_.FillFacts(&facts);
  if (notifier_ != nullptr) notifier_->FillFacts(&facts);
  const std::vector<AccountConfig> accounts = config_.AllAccounts();
  for (std::size_t a = 0; a < facts.accounts.size() && a < accounts.size();
       ++a) {
    facts.accounts[a].name = accounts[a].Name;
    // [common] without a credential (every record names an account) has
    // no API.
    if (!accounts[a].HasCredential()) continue;
    facts.accounts[a].api = accounts[a].ApiName();
    facts.accounts[a].api_id = accounts[a].UsesApi3() ? "api3" : "token";
  }
  // The API of [common], or of the first account when [common] has none.
  const AccountConfig* shown_api = &accounts[0];
  // The first entry is used without a test, so AllAccounts() must return at least one, with
  // [common] in front.
  if (!shown_api->HasCredential() && accounts.size() > 1) {
    shown_api = &accounts[1];
  }
  facts.api = shown_api->ApiName();
  facts.api_id = shown_api->UsesApi3() ? "api3" : "token";
  // Each list's sources as a person may see them, from a record using it.
  for (std::size_t i = 0; i < facts.records.size(); ++i) {
    SourceListFacts& list = facts.source_lists[facts.records[i].source_list];
    list.needed = true;
    // Records may share a list; the first one has filled it already, and going on would add its
    // sources twice.
    if (!list.sources.empty()) continue;
    for (const AddressSource& source :
         config_.SourcesFor(config_.DomainList[i])) {
      list.sources.push_back(sourceText(source));
    }
  }
  // The reasons are the texts of errors, which may quote a configured
  // secret: they are shown as notices tell them.
  for (RecordFacts& r : facts.records)
    r.reason = ToldReason(secrets_, r.reason);
  // Must run before the families are copied below, or the copies would keep the raw reasons.
  for (SourceListFacts& list : facts.source_lists) {
    list.lost_reason = ToldReason(secrets_, list.lost_reason);
  }
  // Per family, [common]'s list when a record uses it, else its first.
  for (IpFamily f : kIpFamilies) {
    const SourceListFacts* chosen = nullptr;
    for (std::size_t i = 0; i < facts.records.size(); ++i) {
      const DomainConfig& d = config_.DomainList[i];
      if (FamilyOf(d.Type) != f) continue;
      const SourceListFacts& list =
          facts.source_lists[facts.records[i].source_list];
      // A record without From uses [common]'s list. If the first IPv4 record has a From and the
      // second has none, the first's list is taken, then replaced by the second's, and the search
      // ends.
      if (chosen == nullptr || !d.From) chosen = &list;
      if (!d.From) break;
    }
    if (chosen != nullptr) facts.families[f] = *chosen;
  }
  return facts;
}

ServerReply StatusSource::Serve(const ServerRequest& request) const {
  const bool get = request.method == "GET" || request.method == "HEAD";
  const std::string& path = request.path;
  // Without a callback the path falls through to the 404 below, as if it did not exist.
  if (path == "/cycle" && request_cycle_) {
    if (request.method != "POST") {
      ServerReply reply = text(405, "method not allowed\n");
      reply.allow = "POST";
      return reply;
    }
    if (!request.local) return text(403, "only from this machine\n");
    // The steady clock keeps a change of the wall clock from blocking requests or letting them
    // through early.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::int64_t last = cycle_requested_at_.load();
    const std::int64_t gap =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kCycleRequestGap)
            .count();
    // The test for 0 lets the first request pass even when the clock's own count is still below
    // the gap, as it can be soon after boot. If two requests read the same `last`, the exchange
    // succeeds for one and the other gets the 429.
    if ((last != 0 && now - last < gap) ||
        !cycle_requested_at_.compare_exchange_strong(last, now)) {
      return text(429, "a cycle was asked for less than " +
                           std::to_string(kCycleRequestGap.count()) +
                           " s ago\n");
    }
    // Nothing here tells how the cycle ends, so the reply is 202, accepted, and not 200.
    request_cycle_();
    return text(202, "cycle requested\n");
  }
  if (path != "/" && path != "/status.json" && path != "/metrics" &&
      path != "/healthz") {
    return text(404, "not found\n");
  }
  if (!get) {
    ServerReply reply = text(405, "method not allowed\n");
    reply.allow = "GET, HEAD";
    return reply;
  }
  const StatusFacts facts = Facts();
  if (path == "/") {
    return {200, "text/html; charset=utf-8", StatusPage(facts), ""};
  }
  if (path == "/status.json") {
    return {200, "application/json", StatusJson(facts), ""};
  }
  if (path == "/metrics") {
    return {200, "text/plain; version=0.0.4; charset=utf-8",
            StatusMetrics(facts), ""};
  }
  // Only /healthz gets this far.
  const std::int64_t grace =
      config_.StatusServer ? config_.StatusServer->grace : 0;
  const Health health = HealthOf(facts, grace);
  return health.ok ? text(200, "ok\n") : text(503, health.reason + "\n");
}

// config.StatusServer must be set, as it is read without a test. The handler refers to `source`,
// which must outlive the returned server.
Result<std::unique_ptr<StatusServer>> StartStatusServer(
    const Config& config, const StatusSource& source) {
  return StatusServer::Start(config.StatusServer->listen,
                             [&source](const ServerRequest& request) {
                               return source.Serve(request);
                             });
}

// Fills `line` on every return; 0 means healthy, and 1 covers unhealthy, no answer and no [status]
// section alike.
int AskHealth(const Config& config, std::string* line, HttpOptions http) {
  if (!config.StatusServer) {
    *line = "no [status] section: the status server is off";
    return 1;
  }
  const ListenAddress& where = config.StatusServer->listen;
  HttpRequest request;
  request.redirects = Redirects::kSameHostHttps;
  request.direct = true;
  request.max_body = 4096;
  if (where.unix_socket) {
    request.unix_socket = where.path;
    request.url = "http://localhost/healthz";
  } else {
    // A server on every address of a family answers on its loopback one.
    std::string host = where.host;
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    request.url =
        "http://" +
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
        std::to_string(where.port) + "/healthz";
  }
  HttpClient client(std::move(http));
  Result<HttpReply> reply = client.Perform(request);
  if (!reply.ok()) {
    *line = "the status server at " + where.Text() +
            " did not answer: " + reply.status.message();
    return 1;
  }
  std::string body = reply->body;
  const std::size_t end = body.find_first_of("\r\n");
  if (end != std::string::npos) body.resize(end);
  // Whatever listens there, its words reach a terminal without a control
  // character.
  for (char& c : body) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would compare
    // below 0x20 and each byte of a UTF-8 letter would become a question mark.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (reply->status == 200) {
    *line = "healthy: " + body;
    return 0;
  }
  *line = "unhealthy (HTTP " + std::to_string(reply->status) + "): " + body;
  return 1;
}

}  // namespace zarix
