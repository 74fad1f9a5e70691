/*
 * Renders one StatusFacts copy as an HTML page, a JSON document, Prometheus metrics text or a
 * health verdict. The functions at the end are the entry points, and the helpers before them read
 * the facts as const and keep nothing between calls. Page sections append to one output string in
 * reading order, JSON parts are built as values and dumped once, and metric samples pass through
 * an Exposition that collects the text. shownLists picks the address source lists for the page,
 * the JSON and the metrics alike, so the three agree. Facts hold raw text, so escaping or repair
 * happens here, in the way each format needs.
 */
#include "status/render.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "status/html.h"

namespace zarix {

// These words serve machines as well as people: they become JSON values, data-outcome attributes
// and CSS class names (kStyle matches .outcome.failed and .outcome.changed). Renaming one means
// changing the style rules with it.
const char* RecordOutcomeName(RecordOutcome outcome) {
  switch (outcome) {
    case RecordOutcome::kUnchanged:
      return "unchanged";
    case RecordOutcome::kChanged:
      return "changed";
    case RecordOutcome::kFailed:
      return "failed";
    case RecordOutcome::kNone:
      break;
  }
  // Reached by kNone and by a value outside the enumerators, so the result is never null. With no
  // default case in the switch, a compiler can warn when an enumerator is added but not handled.
  return "none";
}

// Used for last_outcome in the JSON and, in the targets table, for data-outcome and the second CSS
// class of the outcome text.
const char* DeliveryOutcomeName(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::kDelivered:
      return "delivered";
    case DeliveryOutcome::kFailed:
      return "failed";
    case DeliveryOutcome::kDropped:
      return "dropped";
    case DeliveryOutcome::kNone:
      break;
  }
  return "none";
}

namespace {

// Placed in the page as HTML without escaping, which works because the dash is no markup character
// and the page declares UTF-8.
constexpr char kDash[] = "—";

// The most of a record's reason the health answer carries, in bytes.
constexpr std::size_t kHealthReasonMax = 200;

// The record's full name as the log writes it: "www.example.com", and
// "@.example.com" for the zone itself.
std::string recordName(const RecordFacts& r) {
  // The dot is added whatever the prefix is, so prefix "@" and domain "example.com" give
  // "@.example.com".
  return r.prefix + "." + r.domain;
}

// The machine key of a family: it names the members of the JSON "families" object, the "family"
// field of a source list, the metrics label and the page's data-family. Page readers see
// FamilyName in the cell instead.
const char* familyKey(IpFamily family) {
  return family == IpFamily::kIpv4 ? "ipv4" : "ipv6";
}

// The wording for people. RecordOutcomeName gives the stable word that stands beside it on the
// page, so this text can change without touching styles or JSON.
const char* recordOutcomeLabel(RecordOutcome outcome) {
  switch (outcome) {
    case RecordOutcome::kUnchanged:
      return "没有变化";
    case RecordOutcome::kChanged:
      return "已更新";
    case RecordOutcome::kFailed:
      return "失败";
    case RecordOutcome::kNone:
      break;
  }
  return "尚无";
}

// Shown together with DeliveryOutcomeName's word, as the record labels are with theirs.
const char* deliveryOutcomeLabel(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::kDelivered:
      return "已送达";
    case DeliveryOutcome::kFailed:
      return "失败";
    case DeliveryOutcome::kDropped:
      return "已放弃";
    case DeliveryOutcome::kNone:
      break;
  }
  return "尚无";
}

// ---- The page ----

// Everything the page looks like. No web font and nothing fetched: the page
// is read on networks without internet access. Below 48em the tables stack,
// one block per row, each cell under its column's name (data-label).
constexpr char kStyle[] = R"(
body{font-family:system-ui,-apple-system,"Segoe UI","PingFang SC","Microsoft YaHei","Noto Sans CJK SC",sans-serif;margin:1em;color:#1f1f1f;background:#fff;line-height:1.45}
h1{font-size:1.4em;margin:0 0 .5em}
h2{font-size:1.15em;margin:1.5em 0 .5em}
.en{color:#6b6b6b;font-weight:normal}
.summary{padding:.5em .75em;border-radius:4px;font-weight:bold}
.summary.ok{background:#e6f4ea;color:#1e6b34}
.summary.bad{background:#fdecea;color:#a52019}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:.2em 1em;margin:.75em 0}
dl.facts dt{color:#555}
dl.facts dd{margin:0;overflow-wrap:anywhere}
.warn{color:#a52019;font-weight:bold}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;vertical-align:top;padding:.35em .5em;border-bottom:1px solid #ddd;overflow-wrap:break-word}
th{background:#f3f3f3;font-weight:600}
tr.record[data-holds="no"] td{background:#fff5f4}
.outcome.failed,.mark.no{color:#a52019}
.outcome.changed,.mark.yes{color:#1e6b34}
.reason{font-size:.9em;color:#a52019;white-space:pre-wrap}
.muted{color:#6b6b6b;font-size:.9em}
ol.sources{margin:0;padding-left:1.4em}
li.answered{font-weight:bold}
@media (max-width:48em){
table,thead,tbody,tr,th,td{display:block}
thead{position:absolute;left:-9999px}
tr{border:1px solid #ddd;border-radius:4px;margin:0 0 .75em;padding:.25em 0}
td{border:none;padding:.15em .6em}
td::before{content:attr(data-label);display:block;font-size:.8em;color:#6b6b6b}
}
)";

// Appends one cell whose content `html` is already HTML; `label` is one of
// our column names, repeated in the cell for the stacked layout.
void cell(std::string* out, const char* label, const std::string& html) {
  *out += "<td data-label=\"";
  *out += label;
  *out += "\">";
  *out += html;
  *out += "</td>";
}

// Writes the labels without escaping, so they must be plain text or our own HTML. Their order and
// wording must follow the cell calls of the same table, because the narrow layout hides this row
// and shows each cell's own label.
void headRow(std::string* out, std::initializer_list<const char*> labels) {
  *out += "<thead><tr>";
  for (const char* label : labels) {
    *out += "<th>";
    *out += label;
    *out += "</th>";
  }
  *out += "</tr></thead>\n";
}

// `text` escaped, or `absent` (our own HTML) when it is empty.
std::string textOr(const std::string& text, const char* absent) {
  // The explicit std::string gives both branches one type. `absent` is not escaped, so it must
  // never come from the facts.
  return text.empty() ? std::string(absent) : HtmlEscape(text);
}

// Returns finished HTML: callers join it to other markup and must not escape it again. A time of 0
// gives the bare dash without the span.
std::string timeHtml(std::int64_t when) {
  if (when == 0) return kDash;
  return "<span class=\"time\">" + HtmlEscape(LocalTimeText(when)) + "</span>";
}

// Writes the coloured banner and the list of general facts under it. The banner counts a record as
// soon as it does not hold its address, with no grace period, so the page can show a problem that
// HealthOf still excuses.
void summary(std::string* out, const StatusFacts& facts) {
  std::size_t not_holding = 0;
  for (const RecordFacts& r : facts.records) {
    if (!r.holds) ++not_holding;
  }
  const std::string total = std::to_string(facts.records.size());
  // Tested before the count: with no records not_holding is 0 too, and the next branch would claim
  // that all 0 records hold their address.
  if (facts.records.empty()) {
    *out +=
        "<p class=\"summary ok\">没有配置记录 "
        "<span class=\"en\">No records configured</span></p>\n";
  } else if (not_holding == 0) {
    *out += "<p class=\"summary ok\">全部 " + total +
            " 条记录都指向本机地址 <span class=\"en\">All " + total +
            " records hold their address</span></p>\n";
  } else {
    // With 5 records of which 2 do not hold, the English part reads "2 of 5 records do not hold
    // their address".
    const std::string bad = std::to_string(not_holding);
    *out += "<p class=\"summary bad\">" + bad + " 条记录（共 " + total +
            " 条）没有指向本机地址 <span class=\"en\">" + bad + " of " + total +
            " records do not hold their address</span></p>\n";
  }

  // Appends one name and value pair to the list. Both go in as HTML, so text from the facts must
  // be escaped before it is passed.
  const auto fact = [out](const char* name, const std::string& html) {
    *out += "<dt>";
    *out += name;
    *out += "</dt><dd>";
    *out += html;
    *out += "</dd>\n";
  };
  *out += "<dl class=\"facts\">\n";
  // Several accounts: each one's API and back-off; one: as before.
  const bool named =
      std::any_of(facts.accounts.begin(), facts.accounts.end(),
                  [](const AccountFacts& a) { return !a.name.empty(); });
  // One named account is enough to switch to the list, which then shows the unnamed [common] entry
  // as well.
  if (named) {
    std::string apis = "<ul class=\"accounts\">";
    for (const AccountFacts& a : facts.accounts) {
      // The unnamed entry without an API id has no API to show here. The JSON still lists it, with
      // a null api.
      if (a.name.empty() && a.api_id.empty()) continue;
      // The angle brackets around the name are written as character references, so an account
      // called home reads "account<home>: API 3.0" instead of opening a tag.
      apis += "<li data-account=\"" + HtmlEscape(a.name) + "\">" +
              (a.name.empty() ? std::string("common")
                              : "account&lt;" + HtmlEscape(a.name) + "&gt;") +
              ": " + HtmlEscape(a.api);
      // Nonzero means a back-off is recorded for this credential; 0 is the field's value for none.
      if (a.backoff_until != 0) {
        apis += " <span class=\"warn\">退避中，直到 " +
                timeHtml(a.backoff_until) +
                "</span> <span class=\"en\">back-off</span>";
      }
      apis += "</li>";
    }
    apis += "</ul>";
    fact("账号 <span class=\"en\">Accounts</span>", apis);
  } else {
    fact("接口 <span class=\"en\">API</span>", textOr(facts.api, kDash));
  }
  // Left out in the list form, where every account shown already carries its own back-off;
  // otherwise the same wait would appear twice.
  if (!named && facts.backoff_until != 0) {
    fact("退避 <span class=\"en\">Back-off</span>",
         "<span class=\"warn\">退避中，直到 " + timeHtml(facts.backoff_until) +
             " 不再发出请求</span> <span class=\"en\">no request until "
             "then</span>");
  }
  fact("下次刷新 <span class=\"en\">Next cycle</span>",
       timeHtml(facts.next_cycle_at));
  // Before the first cycle has ended this is just the dash. The verdict is added only with an end
  // time, because last_ok starts as false and would otherwise read as a failure.
  std::string last = timeHtml(facts.cycles.last_end_at);
  if (facts.cycles.last_end_at != 0) {
    last += facts.cycles.last_ok ? " 成功 <span class=\"en\">ok</span>"
                                 : " <span class=\"warn\">失败</span> "
                                   "<span class=\"en\">failed</span>";
  }
  // The count is written even when it is 0, so the line always has a number.
  last += " <span class=\"muted\">共 " + std::to_string(facts.cycles.count) +
          " 次 <span class=\"en\">cycles</span></span>";
  fact("上次刷新 <span class=\"en\">Last cycle</span>", last);
  fact("版本 <span class=\"en\">Version</span>", textOr(facts.version, kDash));
  // Without the test for 0, an unknown start would show an uptime of decades since 1970. A run of
  // 93784 seconds reads as 1 天 2 小时: one day, two hours, the rest dropped.
  fact("已运行 <span class=\"en\">Uptime</span>",
       facts.started_at == 0
           ? std::string(kDash)
           : HtmlEscape(DurationText(facts.now - facts.started_at)) +
                 " <span class=\"muted\">自 " + timeHtml(facts.started_at) +
                 "</span>");
  // The moment the facts were taken, not the moment of rendering. The uptime above is measured
  // against the same clock reading.
  fact("页面时间 <span class=\"en\">Shown at</span>", timeHtml(facts.now));
  *out += "</dl>\n";
}

// Builds one table row. The data attributes give the record's state in a form that styles and
// scripts can select: kStyle tints rows with data-holds="no". The cells must stay in the order of
// recordTable's head row.
void recordRow(std::string* out, const RecordFacts& r) {
  const std::string name = recordName(r);
  const char* type = RecordTypeName(r.type);
  *out += "<tr class=\"record\" data-record=\"" +
          HtmlEscape(name + " " + type) + "\" data-outcome=\"" +
          RecordOutcomeName(r.outcome) + "\" data-holds=\"" +
          (r.holds ? "yes" : "no") + "\">";
  cell(out, "域 Zone", HtmlEscape(r.domain));
  cell(out, "名称 Name", HtmlEscape(name));
  cell(out, "类型 Type", type);
  cell(out, "线路 Line", textOr(r.line, kDash));
  cell(out, "账号 Account", textOr(r.account, kDash));
  // The mark follows r.holds and does not compare the two addresses again, so the page, the JSON
  // and the metrics cannot disagree about a record.
  cell(out, "DNSPod 上的地址 Held",
       textOr(r.confirmed, "未知") +
           (r.holds ? " <span class=\"mark yes\">✓</span>"
                    : " <span class=\"mark no\">✗</span>"));
  cell(out, "本机地址 Wanted", textOr(r.wanted, "未知"));

  const char* outcome = RecordOutcomeName(r.outcome);
  // The outcome word is also the second CSS class: "outcome failed" is coloured by the
  // .outcome.failed rule, while words without a rule keep the normal colour.
  std::string last = "<span class=\"outcome " + std::string(outcome) + "\">" +
                     recordOutcomeLabel(r.outcome) + " <span class=\"en\">" +
                     outcome + "</span></span>";
  if (r.outcome_at != 0) last += " " + timeHtml(r.outcome_at);
  // The reason belongs to a failure alone, so one left in the facts beside another outcome is not
  // shown. recordJson keeps the same rule.
  if (r.outcome == RecordOutcome::kFailed && !r.reason.empty()) {
    last += "<div class=\"reason\">" + HtmlEscape(r.reason) + "</div>";
  }
  // Does not depend on the outcome: a record that no cycle has published yet can already have a
  // time since when it has not held its address.
  if (!r.holds && r.failing_since != 0) {
    last += "<div class=\"muted\">自 " + timeHtml(r.failing_since) +
            " 起未指向本机地址</div>";
  }
  cell(out, "上次结果 Last outcome", last);

  // The dash stays when no change was ever made. After a change, an empty old or new address is
  // written as unknown, so both sides of the arrow always have text.
  std::string change = kDash;
  if (r.changed_at != 0) {
    change = timeHtml(r.changed_at) + "<br>" + textOr(r.changed_from, "未知") +
             " → " + textOr(r.changed_to, "未知");
  }
  cell(out, "上次变更 Last change", change);
  *out += "</tr>\n";
}

void recordTable(std::string* out, const StatusFacts& facts) {
  *out += "<h2>记录 <span class=\"en\">Records</span></h2>\n";
  // The heading is already written at this point, so an empty table leaves a short note in its
  // section instead of a gap.
  if (facts.records.empty()) {
    *out += "<p class=\"muted\">没有配置记录 No records configured</p>\n";
    return;
  }
  *out += "<table class=\"records\">\n";
  // Nine columns, matching the nine cells recordRow writes. A column added here needs its cell
  // there, at the same place and with the same label.
  headRow(out, {"域 Zone", "名称 Name", "类型 Type", "线路 Line",
                "账号 Account", "DNSPod 上的地址 Held", "本机地址 Wanted",
                "上次结果 Last outcome", "上次变更 Last change"});
  *out += "<tbody>\n";
  for (const RecordFacts& r : facts.records) recordRow(out, r);
  *out += "</tbody></table>\n";
}

// The source lists the page shows: every distinct one when the facts
// hold them, else the one of each family.
std::vector<SourceListFacts> shownLists(const StatusFacts& facts) {
  // When source_lists is filled it is returned in its own order, which RecordFacts::source_list
  // relies on as an index.
  if (!facts.source_lists.empty()) return facts.source_lists;
  std::vector<SourceListFacts> lists;
  for (IpFamily f : kIpFamilies) {
    // A family that no record uses gets no list, so it appears neither in the table nor in the
    // metrics.
    if (!facts.families[f].needed) continue;
    SourceListFacts l;
    // Assigns the FamilyFacts base alone, since SourceListFacts has no assignment from its base.
    // The family is a member of the derived type and is set separately on the next line.
    static_cast<FamilyFacts&>(l) = facts.families[f];
    l.family = f;
    lists.push_back(std::move(l));
  }
  return lists;
}

void familyTable(std::string* out, const StatusFacts& facts) {
  const std::vector<SourceListFacts> lists = shownLists(facts);
  // Returns before the heading is written, so without lists the whole section is absent, unlike
  // the records and targets sections, which leave a note.
  if (lists.empty()) return;
  *out +=
      "<h2>本机地址 <span class=\"en\">Addresses</span></h2>\n"
      "<table class=\"families\">\n";
  headRow(out, {"协议 Family", "地址 Address", "获得于 Learned at",
                "来源 Sources", "上次失败 Last failure", "变化次数 Changes"});
  *out += "<tbody>\n";
  for (const SourceListFacts& fam : lists) {
    const IpFamily f = fam.family;
    *out += "<tr class=\"family\" data-family=\"";
    *out += familyKey(f);
    *out += "\">";
    cell(out, "协议 Family", FamilyName(f));
    cell(out, "地址 Address", textOr(fam.address, "未知"));
    cell(out, "获得于 Learned at", timeHtml(fam.learned_at));
    std::string sources = kDash;
    if (!fam.sources.empty()) {
      sources = "<ol class=\"sources\">";
      for (std::size_t i = 0; i < fam.sources.size(); ++i) {
        // The sign is tested before the cast, because -1 would turn into the largest size_t. With
        // -1, or an index past the end, no source is marked.
        const bool answered =
            fam.answered >= 0 && static_cast<std::size_t>(fam.answered) == i;
        sources += answered ? "<li class=\"answered\">✓ " : "<li>";
        sources += HtmlEscape(fam.sources[i]) + "</li>";
      }
      sources += "</ol>";
    }
    cell(out, "来源 Sources", sources);
    // Describes the last lookup, not the address: an address learned earlier can stand in the same
    // row as a failure reason.
    cell(out, "上次失败 Last failure",
         fam.lost_reason.empty() ? std::string(kDash)
                                 : "<span class=\"reason\">" +
                                       HtmlEscape(fam.lost_reason) + "</span>");
    cell(out, "变化次数 Changes", std::to_string(fam.changes));
    *out += "</tr>\n";
  }
  *out += "</tbody></table>\n";
}

// One row for each target as configured, even when two share a kind and a host. Only the metrics
// add such targets together.
void targetTable(std::string* out, const StatusFacts& facts) {
  *out += "<h2>通知 <span class=\"en\">Notification targets</span></h2>\n";
  if (facts.targets.empty()) {
    *out += "<p class=\"muted\">没有通知目标 No notification targets</p>\n";
    return;
  }
  *out += "<table class=\"targets\">\n";
  headRow(out,
          {"类型 Kind", "主机 Host", "上次投递 Last delivery", "等待 Waiting",
           "已送达 Delivered", "失败 Failed", "已放弃 Dropped"});
  *out += "<tbody>\n";
  for (const TargetFacts& t : facts.targets) {
    const char* outcome = DeliveryOutcomeName(t.last);
    *out += "<tr class=\"target\" data-outcome=\"";
    *out += outcome;
    *out += "\">";
    cell(out, "类型 Kind", HtmlEscape(t.kind));
    cell(out, "主机 Host", HtmlEscape(t.host));
    std::string last = "<span class=\"outcome " + std::string(outcome) + "\">" +
                       deliveryOutcomeLabel(t.last) + " <span class=\"en\">" +
                       outcome + "</span></span>";
    // The time is left out while nothing has been sent, so the cell then holds just the outcome.
    if (t.last_at != 0) last += " " + timeHtml(t.last_at);
    cell(out, "上次投递 Last delivery", last);
    cell(out, "等待 Waiting", std::to_string(t.waiting));
    cell(out, "已送达 Delivered", std::to_string(t.delivered));
    cell(out, "失败 Failed", std::to_string(t.failed));
    cell(out, "已放弃 Dropped", std::to_string(t.dropped));
    *out += "</tr>\n";
  }
  *out += "</tbody></table>\n";
}

// ---- JSON ----

using Json = nlohmann::ordered_json;

// A time as JSON: Unix seconds, null for 0 (never, unknown).
Json timeJson(std::int64_t when) {
  // Both branches are spelled as Json because nullptr and an integer have no common type for the
  // conditional.
  return when == 0 ? Json(nullptr) : Json(when);
}

// A text that may be absent: null when empty.
Json textJson(const std::string& text) {
  return text.empty() ? Json(nullptr) : Json(text);
}

// Every key is always present, with null for what is unknown, so a reader need not test for
// missing members. ordered_json keeps insertion order, which makes the order of these assignments
// the order of the output.
Json recordJson(const RecordFacts& r) {
  Json j;
  j["domain"] = r.domain;
  j["prefix"] = r.prefix;
  j["name"] = recordName(r);
  j["type"] = RecordTypeName(r.type);
  j["line"] = textJson(r.line);
  j["account"] = textJson(r.account);
  // Indexes the "source_lists" array of the same document. When the facts hold lists, shownLists
  // passes them on unfiltered and unsorted, which keeps this number right.
  j["source_list"] = static_cast<std::uint64_t>(r.source_list);
  j["confirmed"] = textJson(r.confirmed);
  j["wanted"] = textJson(r.wanted);
  j["holds"] = r.holds;
  j["failing_since"] = timeJson(r.failing_since);
  j["outcome"] = RecordOutcomeName(r.outcome);
  // Null for any outcome but a failure, even if the facts still hold a reason.
  j["reason"] =
      r.outcome == RecordOutcome::kFailed ? textJson(r.reason) : Json(nullptr);
  j["outcome_at"] = timeJson(r.outcome_at);
  if (r.changed_at == 0) {
    j["last_change"] = nullptr;
  } else {
    // A braced list whose items are all pairs starting with a string becomes a JSON object, here
    // with the members at, from and to.
    j["last_change"] = {{"at", r.changed_at},
                        {"from", textJson(r.changed_from)},
                        {"to", textJson(r.changed_to)}};
  }
  return j;
}

// Takes the base type, so it serves both the "families" entries and the source lists; json() adds
// the "family" key to the latter.
Json familyJson(const FamilyFacts& f) {
  Json j;
  j["address"] = textJson(f.address);
  j["learned_at"] = timeJson(f.learned_at);
  j["sources"] = f.sources;
  // Published only as a valid index into the "sources" array beside it. With two sources, 1 is
  // written as 1, while -1 and 2 both become null.
  const bool answered = f.answered >= 0 &&
                        static_cast<std::size_t>(f.answered) < f.sources.size();
  j["answered"] = answered ? Json(f.answered) : Json(nullptr);
  j["lost_reason"] = textJson(f.lost_reason);
  j["changes"] = f.changes;
  return j;
}

// Like the page, this keeps targets apart that the metrics merge, so equal kind and host pairs can
// appear more than once in the array.
Json targetJson(const TargetFacts& t) {
  Json j;
  j["kind"] = t.kind;
  j["host"] = t.host;
  j["last_outcome"] = DeliveryOutcomeName(t.last);
  j["last_at"] = timeJson(t.last_at);
  j["waiting"] = static_cast<std::uint64_t>(t.waiting);
  j["delivered"] = t.delivered;
  j["failed"] = t.failed;
  j["dropped"] = t.dropped;
  return j;
}

std::string json(const StatusFacts& facts) {
  Json j;
  j["version"] = facts.version;
  j["now"] = timeJson(facts.now);
  j["started_at"] = timeJson(facts.started_at);
  // Needs both times. With one of them unknown the difference would be a huge or a negative
  // number, so null is written instead.
  j["uptime_seconds"] = facts.started_at == 0 || facts.now == 0
                            ? Json(nullptr)
                            : Json(facts.now - facts.started_at);
  j["api"] = {{"name", facts.api}, {"id", facts.api_id}};
  j["backoff_until"] = timeJson(facts.backoff_until);
  j["next_cycle_at"] = timeJson(facts.next_cycle_at);
  // Created as an array from the start: a default Json is null, and a program without records
  // would then give null instead of [].
  Json records = Json::array();
  for (const RecordFacts& r : facts.records) records.push_back(recordJson(r));
  j["records"] = std::move(records);
  // An object for the same reason: {} when no family is needed.
  Json families = Json::object();
  for (IpFamily f : kIpFamilies) {
    if (facts.families[f].needed) {
      families[familyKey(f)] = familyJson(facts.families[f]);
    }
  }
  j["families"] = std::move(families);
  Json lists = Json::array();
  for (const SourceListFacts& l : shownLists(facts)) {
    // Passing l as its FamilyFacts base leaves out the family, so it is added here, after the
    // shared members.
    Json list = familyJson(l);
    list["family"] = familyKey(l.family);
    lists.push_back(std::move(list));
  }
  j["source_lists"] = std::move(lists);
  Json accounts = Json::array();
  for (const AccountFacts& a : facts.accounts) {
    // The outer braces form one object per account. An account with an empty api_id gets a null
    // api instead of an object of empty strings.
    accounts.push_back(
        {{"name", textJson(a.name)},
         {"api", a.api_id.empty() ? Json(nullptr)
                                  : Json{{"name", a.api}, {"id", a.api_id}}},
         {"backoff_until", timeJson(a.backoff_until)}});
  }
  j["accounts"] = std::move(accounts);
  Json targets = Json::array();
  for (const TargetFacts& t : facts.targets) targets.push_back(targetJson(t));
  j["targets"] = std::move(targets);
  // last_ok is null until a cycle has ended, because its initial false would look like a failed
  // cycle.
  j["cycles"] = {
      {"count", facts.cycles.count},
      {"seconds_sum", facts.cycles.seconds_sum},
      {"last_ok_at", timeJson(facts.cycles.last_ok_at)},
      {"last_end_at", timeJson(facts.cycles.last_end_at)},
      {"last_ok", facts.cycles.last_end_at == 0 ? Json(nullptr)
                                                : Json(facts.cycles.last_ok)}};
  j["updates"] = {{"changed", facts.updates.changed},
                  {"unchanged", facts.updates.unchanged},
                  {"failed", facts.updates.failed}};
  j["api_requests"] = {{"ok", facts.api_requests.ok},
                       {"failed", facts.api_requests.failed},
                       {"refused", facts.api_requests.refused},
                       {"uncertain", facts.api_requests.uncertain}};
  // A reason or a name may hold bytes that are not UTF-8: they become
  // U+FFFD rather than an exception.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- Metrics ----

// The shortest "%g" form that reads back as the same double (Prometheus
// parses values with Go's ParseFloat; "%.17g" always round-trips but shows
// 0.1 as 0.10000000000000001).
std::string doubleText(double v) {
  // Prometheus expects these spellings; printf would write "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The longest "%.17g" result takes 24 characters (sign, 17 digits, point and an exponent such as
  // e-308), so the text always fits with its NUL.
  char text[40];
  // Stops at the first precision that reads back equal. 0.1 passes at 15 digits as "0.1", while
  // the sum 0.1 + 0.2 needs 17 and becomes 0.30000000000000004. At 17 digits every finite double
  // round-trips, so the last pass needs no fallback.
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, v);
    if (std::strtod(text, nullptr) == v) break;
  }
  return text;
}

// Borrows its value, which must outlive the Sample call. A temporary string made inside the call's
// braces does, since it lives until the end of that full expression.
struct Label {
  const char* name;
  std::string_view value;
};

// Builds the exposition: each family's HELP and TYPE lines before its
// samples.
class Exposition {
 public:
  // Starts the family `name` (as its TYPE line names it).
  void Family(const char* name, const char* type, const char* help) {
    // The help text goes in unescaped, so it must hold no line break or backslash: a line break
    // would end the comment line early.
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // Writes one line such as name{a="x",b="y"} 3, without braces when there are no labels. The name
  // may differ from the family's, as a histogram's _bucket, _sum and _count samples do. The value
  // is written as given, so it must already be a valid number.
  void Sample(std::string_view name, std::initializer_list<Label> labels,
              const std::string& value) {
    out_ += name;
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const Label& label : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += label.name;
        out_ += "=\"";
        appendLabelValue(label.value);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }

  // Moves the text out, so this must be the last call on the object.
  std::string Take() { return std::move(out_); }

 private:
  // A label value is UTF-8 with \\, \" and \n escaped.
  void appendLabelValue(std::string_view value) {
    // Working byte by byte is correct after the repair: the three escaped characters are ASCII,
    // and in valid UTF-8 an ASCII byte never occurs inside a longer character.
    for (char c : ValidUtf8(value)) {
      switch (c) {
        case '\\':
          out_ += "\\\\";
          break;
        case '"':
          out_ += "\\\"";
          break;
        case '\n':
          out_ += "\\n";
          break;
        default:
          out_ += c;
      }
    }
  }

  std::string out_;
};

// The targets' counts summed by kind and host, the labels their series
// carry: two targets of one kind on one host (two webhooks, different
// paths) would otherwise give two series with the same labels.
std::vector<TargetFacts> targetsByHost(const std::vector<TargetFacts>& all) {
  std::vector<TargetFacts> merged;
  for (const TargetFacts& t : all) {
    // Searched again for every target, because push_back may move the elements and leave an older
    // pointer dangling.
    TargetFacts* same = nullptr;
    for (TargetFacts& m : merged) {
      if (m.kind == t.kind && m.host == t.host) same = &m;
    }
    if (same == nullptr) {
      merged.push_back(t);
      continue;
    }
    // Only the counts are summed; last and last_at stay those of the first target, and metrics()
    // does not read them. Two webhooks on one host with 3 and 4 deliveries give one series with 7.
    same->waiting += t.waiting;
    same->delivered += t.delivered;
    same->failed += t.failed;
    same->dropped += t.dropped;
  }
  return merged;
}

// Writes the families one after another, each Family call before its samples. Families whose
// samples come from a list are skipped with their header when that list is empty.
std::string metrics(const StatusFacts& facts) {
  Exposition m;
  m.Family("zarix_build_info", "gauge",
           "The running version of zarix; the value is always 1.");
  // The version travels as a label because a sample's value can only be a number.
  m.Sample("zarix_build_info", {{"version", facts.version}}, "1");

  m.Family("zarix_start_time_seconds", "gauge",
           "When the process started, in Unix seconds.");
  m.Sample("zarix_start_time_seconds", {}, std::to_string(facts.started_at));

  if (!facts.records.empty()) {
    m.Family("zarix_record_holds_address", "gauge",
             "Whether the record holds this machine's address (1) or not (0).");
    for (const RecordFacts& r : facts.records) {
      m.Sample("zarix_record_holds_address",
               {{"domain", r.domain},
                {"prefix", r.prefix},
                {"type", RecordTypeName(r.type)},
                {"line", r.line},
                {"account", r.account}},
               r.holds ? "1" : "0");
    }
    m.Family("zarix_record_failing_since_timestamp_seconds", "gauge",
             "Since when the record has not held this machine's address, in "
             "Unix seconds; 0 while it holds it.");
    // A second pass over the records instead of two samples in the first: the exposition format
    // wants all samples of one family together, below their header.
    for (const RecordFacts& r : facts.records) {
      m.Sample("zarix_record_failing_since_timestamp_seconds",
               {{"domain", r.domain},
                {"prefix", r.prefix},
                {"type", RecordTypeName(r.type)},
                {"line", r.line},
                {"account", r.account}},
               std::to_string(r.holds ? 0 : r.failing_since));
    }
  }

  // All three outcomes are written even at 0, so each series exists before its first event and a
  // later increase can be seen.
  m.Family("zarix_updates_total", "counter",
           "Outcomes of records' cycles: changed, unchanged or failed.");
  m.Sample("zarix_updates_total", {{"outcome", "changed"}},
           std::to_string(facts.updates.changed));
  m.Sample("zarix_updates_total", {{"outcome", "unchanged"}},
           std::to_string(facts.updates.unchanged));
  m.Sample("zarix_updates_total", {{"outcome", "failed"}},
           std::to_string(facts.updates.failed));

  m.Family("zarix_api_requests_total", "counter",
           "Record updates that reached the DNSPod API, by outcome.");
  const std::pair<const char*, std::uint64_t> requests[] = {
      {"ok", facts.api_requests.ok},
      {"failed", facts.api_requests.failed},
      {"refused", facts.api_requests.refused},
      {"uncertain", facts.api_requests.uncertain}};
  for (const auto& [outcome, n] : requests) {
    m.Sample("zarix_api_requests_total",
             {{"api", facts.api_id}, {"outcome", outcome}}, std::to_string(n));
  }

  m.Family("zarix_cycle_duration_seconds", "histogram",
           "How long update cycles took, in seconds.");
  // Cumulative and never above the count, even from counts copied while a
  // cycle ended: a decreasing bucket would break every quantile.
  const CycleFacts& c = facts.cycles;
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < kCycleSecondsBuckets.size(); ++i) {
    // With at_most 2, 1, 5 and a count of 4, the buckets come out as 2, 2, 4: the max stops the
    // drop to 1, and the min holds 5 down to the count.
    below = std::min(std::max(below, c.at_most[i]), c.count);
    m.Sample("zarix_cycle_duration_seconds_bucket",
             {{"le", doubleText(kCycleSecondsBuckets[i])}},
             std::to_string(below));
  }
  // The format requires this bucket to equal the _count sample, so both are written from c.count.
  m.Sample("zarix_cycle_duration_seconds_bucket", {{"le", "+Inf"}},
           std::to_string(c.count));
  m.Sample("zarix_cycle_duration_seconds_sum", {}, doubleText(c.seconds_sum));
  m.Sample("zarix_cycle_duration_seconds_count", {}, std::to_string(c.count));

  m.Family("zarix_last_success_timestamp_seconds", "gauge",
           "When the last successful cycle ended, in Unix seconds; 0 if none "
           "has.");
  m.Sample("zarix_last_success_timestamp_seconds", {},
           std::to_string(c.last_ok_at));

  // Per family, the changes of all its source lists.
  ByFamily<bool> needed;
  ByFamily<std::uint64_t> changes;
  // Two IPv4 lists with 2 and 3 changes give a single ipv4 sample of 5. A family counts as needed
  // once one list of it is seen.
  for (const SourceListFacts& l : shownLists(facts)) {
    needed[l.family] = true;
    changes[l.family] += l.changes;
  }
  // Keeps the header from being written without samples when there are no lists.
  if (needed[IpFamily::kIpv4] || needed[IpFamily::kIpv6]) {
    m.Family("zarix_address_changes_total", "counter",
             "Times this machine's public address of the family changed "
             "(summed over its source lists).");
    for (IpFamily f : kIpFamilies) {
      if (!needed[f]) continue;
      m.Sample("zarix_address_changes_total", {{"family", familyKey(f)}},
               std::to_string(changes[f]));
    }
  }

  const std::vector<TargetFacts> targets = targetsByHost(facts.targets);
  if (!targets.empty()) {
    m.Family("zarix_notifications_total", "counter",
             "Notification deliveries by target and outcome: delivered and "
             "failed count tries, dropped counts notices given up.");
    for (const TargetFacts& t : targets) {
      const std::pair<const char*, std::uint64_t> counts[] = {
          {"delivered", t.delivered},
          {"failed", t.failed},
          {"dropped", t.dropped}};
      for (const auto& [outcome, n] : counts) {
        m.Sample("zarix_notifications_total",
                 {{"kind", t.kind}, {"host", t.host}, {"outcome", outcome}},
                 std::to_string(n));
      }
    }
    m.Family("zarix_notifications_waiting", "gauge",
             "Notices queued for the target.");
    // A separate loop, so that the waiting gauge's samples follow their own header and do not mix
    // with the delivery counters.
    for (const TargetFacts& t : targets) {
      m.Sample("zarix_notifications_waiting",
               {{"kind", t.kind}, {"host", t.host}},
               std::to_string(static_cast<std::uint64_t>(t.waiting)));
    }
  }

  m.Family("zarix_backoff_active", "gauge",
           "Whether requests with a credential (any account's) wait for a "
           "back-off (1) or not (0).");
  // Compared with the time of the facts, so a back-off that has already ended reads 0, as does the
  // value 0 for none.
  m.Sample("zarix_backoff_active", {},
           facts.backoff_until > facts.now ? "1" : "0");
  return m.Take();
}

// ---- Health ----

// `text` on one line: valid UTF-8, every control character and line
// separator (C0, DEL, C1, U+2028, U+2029) a space.
std::string oneLine(std::string_view text) {
  // The repair comes first: the branches below recognise whole sequences by their leading byte,
  // which is reliable only in valid UTF-8.
  std::string s = ValidUtf8(text);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for below
    // 0x20, turning every non-ASCII character into spaces.
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) {
      s[i] = ' ';
    } else if (b == 0xC2 && i + 1 < s.size() &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // U+0080 to U+009F are the bytes C2 80 to C2 9F, so U+0085 becomes one space while U+00A0
      // (C2 A0) stays. The string shrinks by a byte, and the loop goes on with the byte after the
      // new space.
      s.replace(i, 2, " ");
    } else if (b == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; three bytes become one space.
      s.replace(i, 3, " ");
    }
  }
  return s;
}

}  // namespace

// Returns a complete document that needs no other request. The browser reloads it every 30 seconds
// through the refresh tag, so an open page keeps following the program.
std::string StatusPage(const StatusFacts& facts) {
  std::string out =
      "<!DOCTYPE html>\n"
      "<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\">\n"
      "<meta http-equiv=\"refresh\" content=\"30\">\n"
      "<title>zarix 状态</title>\n<style>";
  // Copied raw into the style element, so kStyle must never contain a closing style tag.
  out += kStyle;
  out +=
      "</style>\n</head>\n<body>\n<h1>zarix 状态 "
      "<span class=\"en\">Status</span></h1>\n";
  summary(&out, facts);
  recordTable(&out, facts);
  familyTable(&out, facts);
  targetTable(&out, facts);
  out += "</body>\n</html>\n";
  return out;
}

// Gives a caller valid JSON even on failure: an empty object takes the place of the document, and
// no exception leaves this function.
std::string StatusJson(const StatusFacts& facts) {
  try {
    return json(facts);
  } catch (...) {
    // Only a failed allocation gets here; short enough to need none.
    return "{}";
  }
}

std::string StatusMetrics(const StatusFacts& facts) { return metrics(facts); }

// Reports the first record, in the facts' order, that has been without its address for longer than
// the grace period, and counts the rest. With a grace of 60, a record failing for 60 seconds is
// still excused and one failing for 61 counts. A record that does not hold but has no
// failing_since gets no grace, as its age is unknown.
Health HealthOf(const StatusFacts& facts, std::int64_t grace_seconds) {
  // Points into facts.records, which does not change during the call.
  const RecordFacts* first = nullptr;
  std::size_t others = 0;
  for (const RecordFacts& r : facts.records) {
    if (r.holds) continue;
    // Grace 0 leaves nothing to wait for: a record failing in this very
    // second already counts.
    if (grace_seconds > 0 && r.failing_since > 0 &&
        facts.now - r.failing_since <= grace_seconds) {
      continue;
    }
    if (first == nullptr) {
      first = &r;
    } else {
      ++others;
    }
  }
  // Nothing counts against the program, which includes having no records at all, so the default
  // Health is returned.
  if (first == nullptr) return {};

  std::string line =
      recordName(*first) + " " + RecordTypeName(first->type) + " 未保持地址";
  if (first->failing_since > 0) {
    line += " " + std::to_string(facts.now - first->failing_since) + " 秒";
  }
  std::string reason;
  if (first->outcome == RecordOutcome::kFailed && !first->reason.empty()) {
    // Cleaned before the cut below, so the length limit applies to the text as it will be shown.
    reason = oneLine(first->reason);
  } else if (first->wanted.empty()) {
    reason = "本机地址未知";
  }
  // The ellipsis is added after the cut, so the reason can run three bytes past kHealthReasonMax.
  // The limit covers the reason alone, not the whole line.
  if (CutText(&reason, kHealthReasonMax)) reason += "…";
  if (!reason.empty()) line += "：" + reason;
  if (others > 0) line += "（另有 " + std::to_string(others) + " 条）";
  // The whole line is cleaned once more because the record's name went in raw. The reason passes
  // through a second time without harm, as its control characters are already spaces.
  return {false, oneLine(line)};
}

}  // namespace zarix
