/*
 * Checks the text built from a StatusFacts by rendering it and reading the result back. Most tests
 * start from a fresh SampleFacts(), change a few fields, call StatusPage, StatusJson,
 * StatusMetrics or HealthOf, and compare with text written out by hand. The page and the metrics
 * go through small readers built on regular expressions and line splitting, while the JSON goes
 * through a real parser. The tables of hostile values and fields are const, so no test depends on
 * another or on their order. A change to the sample's numbers has to be carried into the expected
 * values of the tests that use it.
 */
#include "status/render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "status/html.h"

namespace zarix {
namespace {

using Json = nlohmann::json;

// U+FFFD, the replacement character, in UTF-8. It is a char array, so an expected value that
// starts with it must be wrapped in std::string before another literal can be added with +.
constexpr char kFffd[] = "\xEF\xBF\xBD";

// A running updater with one record of each kind of state, both families
// and two targets.
StatusFacts SampleFacts() {
  StatusFacts f;
  f.version = "1.4.2";
  f.now = 1700003600;
  // Three days and four hours before 1700000000, while now is one hour after it, so the uptime
  // comes to 3 days 5 hours, the text the page test looks for.
  f.started_at = 1700000000 - 3 * 86400 - 4 * 3600;
  f.api = "token API";
  f.api_id = "token";
  f.next_cycle_at = 1700003900;

  RecordFacts home;
  home.domain = "example.com";
  home.prefix = "home";
  home.type = RecordType::kA;
  home.line = "电信";
  home.account = "family";
  home.confirmed = "203.0.113.7";
  home.wanted = "203.0.113.7";
  // Set explicitly because the two records below leave it at its default and are expected to show
  // as not holding, which gives the page's "2 of 3" summary.
  home.holds = true;
  home.outcome = RecordOutcome::kChanged;
  home.outcome_at = 1700003000;
  home.changed_at = 1700003000;
  home.changed_from = "203.0.113.5";
  home.changed_to = "203.0.113.7";
  f.records.push_back(home);

  // The failing record. Its line, account and confirmed address stay empty to cover the
  // placeholders: a dash or the word for unknown on the page, null in the JSON, and an empty label
  // in the metrics.
  RecordFacts apex;
  apex.domain = "example.com";
  apex.prefix = "@";
  apex.type = RecordType::kAaaa;
  apex.wanted = "2001:db8::7";
  apex.failing_since = 1700003000;
  apex.outcome = RecordOutcome::kFailed;
  apex.reason = "记录不存在";
  apex.outcome_at = 1700003500;
  f.records.push_back(apex);

  // A record that has not been tried yet: no outcome and no outcome time, so it must show as
  // "none" with a null outcome_at although failing_since is already set.
  RecordFacts nas;
  nas.domain = "example.net";
  nas.prefix = "nas";
  nas.type = RecordType::kA;
  nas.wanted = "203.0.113.7";
  nas.failing_since = 1700000000;
  f.records.push_back(nas);

  f.families.ipv4.needed = true;
  f.families.ipv4.sources = {"https://echo-a.invalid/",
                             "https://echo-b.invalid/"};
  // A zero-based index into sources, so 1 means echo-b, the entry the page must tick. The IPv6
  // family below leaves it unset, which the JSON shows as null and not as source 0.
  f.families.ipv4.answered = 1;
  f.families.ipv4.address = "203.0.113.7";
  f.families.ipv4.learned_at = 1700003000;
  f.families.ipv4.changes = 2;
  f.families.ipv6.needed = true;
  f.families.ipv6.sources = {"interface eth0"};
  f.families.ipv6.lost_reason = "no global address";

  TargetFacts hook;
  hook.kind = "webhook";
  hook.host = "hooks.invalid";
  hook.last = DeliveryOutcome::kDelivered;
  hook.last_at = 1700003010;
  hook.delivered = 5;
  hook.failed = 1;
  f.targets.push_back(hook);
  // No delivery has ended for this target, so its last outcome must read "none" and its last time
  // null, while waiting and dropped still carry counts.
  TargetFacts bark;
  bark.kind = "bark";
  bark.host = "bark.invalid";
  bark.waiting = 2;
  bark.dropped = 3;
  f.targets.push_back(bark);

  f.cycles.count = 10;
  f.cycles.seconds_sum = 7.25;
  // Cumulative counts, one for each bound in kCycleSecondsBuckets: 1 cycle within the first bound,
  // 3 within the second, and so on. The last equals count, so no cycle ran longer than the largest
  // bound.
  f.cycles.at_most = {1, 3, 6, 8, 9, 9, 10, 10};
  f.cycles.last_ok_at = 1700003300;
  f.cycles.last_end_at = 1700003300;
  f.cycles.last_ok = true;
  // Positional: changed, unchanged, failed. In the next line the third and fourth numbers are the
  // refused and the uncertain requests. Reordering the members of either struct would silently
  // move these values.
  f.updates = {4, 20, 6};
  f.api_requests = {24, 3, 1, 2};
  return f;
}

// Whether `text` is valid UTF-8 (the repair leaves it unchanged).
bool IsUtf8(const std::string& text) { return ValidUtf8(text) == text; }

TEST(StatusHtmlTest, EscapeLeavesNoMarkupAndOnlyUtf8) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because one case holds a NUL byte: its five bytes are
    // a, NUL, b, ESC and DEL, and without the explicit length the text would end after the a.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "home.example.com", "home.example.com"},
      {"markup", "<script>alert(1)</script>",
       "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"quotes and ampersand", "\"'&", "&quot;&#39;&amp;"},
      {"already escaped stays visible", "&amp;", "&amp;amp;"},
      {"Chinese stays", "记录不存在", "记录不存在"},
      {"line feed and tab stay", "a\nb\tc", "a\nb\tc"},
      {"other controls", std::string("a\0b\x1b\x7f", 5),
       std::string("a") + kFffd + "b" + kFffd + kFffd},
      {"C1 control", "\xc2\x85", kFffd},
      {"invalid byte",
       "a\xff"
       "b",
       std::string("a") + kFffd + "b"},
      {"truncated sequence", "\xe4\xb8", std::string(kFffd) + kFffd},
      {"overlong slash", "\xc0\xaf", std::string(kFffd) + kFffd},
      {"encoded surrogate", "\xed\xa0\x80", std::string(kFffd) + kFffd + kFffd},
  };
  // Invalid input is replaced byte by byte, so a sequence cut after two bytes gives two
  // replacement characters and an encoded surrogate gives three. The C1 control is valid UTF-8,
  // one character in two bytes, and gives just one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HtmlEscape(c.in), c.want);
  }
}

TEST(StatusHtmlTest, ValidUtf8ReplacesOnlyInvalidBytes) {
  // Markup and the line feed pass through untouched: this function repairs the encoding alone, and
  // escaping is the work of HtmlEscape. IsUtf8 relies on valid text coming back unchanged.
  EXPECT_EQ(ValidUtf8("a\"<\n记"), "a\"<\n记");
  EXPECT_EQ(ValidUtf8("\xff记\xe4"), std::string(kFffd) + "记" + kFffd);
}

TEST(StatusHtmlTest, TimeAndDurationText) {
  // Zero stands for a time that is not known and shows as a dash, not as a date in 1970.
  EXPECT_EQ(LocalTimeText(0), "—");
  // The zone is the machine's: only the form is checked.
  const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  EXPECT_TRUE(std::regex_match(LocalTimeText(1700000000), form))
      << LocalTimeText(1700000000);
  // Neighbouring seconds must differ, which the form check alone would not notice if the seconds
  // were fixed or dropped.
  EXPECT_NE(LocalTimeText(1700000000), LocalTimeText(1700000001));

  // At most two units are shown and the rest is cut, not rounded: 86399 seconds is 23 h 59 min 59
  // s and shows as 23 hours 59 minutes. The last long case drops its 59 seconds because days are
  // paired with hours. A negative span shows as a dash.
  struct Case {
    std::int64_t seconds;
    const char* want;
  } cases[] = {
      {0, "0 秒"},
      {59, "59 秒"},
      {60, "1 分钟 0 秒"},
      {3599, "59 分钟 59 秒"},
      {3600, "1 小时 0 分钟"},
      {86399, "23 小时 59 分钟"},
      {3 * 86400 + 4 * 3600 + 59, "3 天 4 小时"},
      {-5, "—"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(DurationText(c.seconds), c.want);
  }
}

// The three data attributes of one record row, copied as they stand in the markup, so a value with
// special characters is still in its escaped form here.
struct PageRow {
  std::string record;
  std::string outcome;
  std::string holds;
};

std::vector<PageRow> RecordRows(const std::string& page) {
  // Kept in a named variable because the iterators below refer to it while they run. The pattern
  // fixes the order of the attributes, and [^"]* ends at the first raw quote, so a row with an
  // unescaped quote in a value would not match and would be missing from the result.
  const std::regex row(
      R"re(<tr class="record" data-record="([^"]*)" data-outcome="([^"]*)" data-holds="([^"]*)">)re");
  std::vector<PageRow> rows;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), row);
       it != std::sregex_iterator(); ++it) {
    rows.push_back({(*it)[1], (*it)[2], (*it)[3]});
  }
  return rows;
}

TEST(StatusPageTest, ShowsEveryRecordFamilyAndTarget) {
  // Kept beside the page so that the expected local times below can be made with LocalTimeText
  // from the same facts, whatever zone the machine is in.
  const StatusFacts f = SampleFacts();
  const std::string page = StatusPage(f);
  ASSERT_TRUE(IsUtf8(page));

  for (const char* want : {
           "<!DOCTYPE html>",
           "<meta charset=\"utf-8\">",
           "<meta name=\"viewport\" "
           "content=\"width=device-width,initial-scale=1\">",
           "<meta http-equiv=\"refresh\" content=\"30\">",
           "zarix 状态",
           "2 条记录（共 3 条）没有指向本机地址",
           "token API",
           "1.4.2",
           "3 天 5 小时",
           "记录 <span class=\"en\">Records</span>",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  // Nothing the page would fetch: it is read where there is no internet.
  for (const char* absent :
       {"<script", "<link", "src=", "@import", "url(", "退避中"}) {
    // The last entry is the back-off notice, which must be missing because the sample leaves
    // backoff_until unset.
    EXPECT_EQ(page.find(absent), std::string::npos) << absent;
  }

  const std::vector<PageRow> rows = RecordRows(page);
  // ASSERT and not EXPECT: it ends the test on a wrong count, before the indexing below could read
  // past the end of rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].record, "home.example.com A");
  EXPECT_EQ(rows[0].outcome, "changed");
  EXPECT_EQ(rows[0].holds, "yes");
  EXPECT_EQ(rows[1].record, "@.example.com AAAA");
  EXPECT_EQ(rows[1].outcome, "failed");
  EXPECT_EQ(rows[1].holds, "no");
  EXPECT_EQ(rows[2].record, "nas.example.net A");
  EXPECT_EQ(rows[2].outcome, "none");

  for (const std::string& want : {
           std::string("已更新 <span class=\"en\">changed</span>"),
           std::string("失败 <span class=\"en\">failed</span>"),
           std::string("尚无 <span class=\"en\">none</span>"),
           std::string("<div class=\"reason\">记录不存在</div>"),
           LocalTimeText(f.records[0].changed_at) +
               "</span><br>203.0.113.5 → 203.0.113.7",
           std::string("<td data-label=\"线路 Line\">电信</td>"),
           std::string("<td data-label=\"线路 Line\">—</td>"),
           std::string("<td data-label=\"账号 Account\">—</td>"),
           std::string("<td data-label=\"DNSPod 上的地址 Held\">未知"),
           std::string("<li class=\"answered\">✓ https://echo-b.invalid/</li>"),
           std::string("<li>https://echo-a.invalid/</li>"),
           std::string("no global address"),
           std::string("已送达 <span class=\"en\">delivered</span>"),
           LocalTimeText(f.targets[0].last_at),
           LocalTimeText(f.next_cycle_at),
       }) {
    // The pieces tie a value to its place: the change time is followed directly by the old and new
    // address, and the tick with class "answered" belongs to echo-b while echo-a is a plain list
    // item.
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
}

TEST(StatusPageTest, SummaryAndBackoff) {
  StatusFacts f = SampleFacts();
  // The second record keeps its failed outcome and its failing_since, so the summary expected
  // below has to come from holds and not from the last outcome.
  for (RecordFacts& r : f.records) r.holds = true;
  f.backoff_until = 1700004000;
  std::string page = StatusPage(f);
  EXPECT_NE(page.find("全部 3 条记录都指向本机地址"), std::string::npos);
  EXPECT_NE(page.find("退避中，直到 <span class=\"time\">" +
                      LocalTimeText(f.backoff_until)),
            std::string::npos);

  // With no records, no family needed and no targets, the page must say so in words for records
  // and targets, and leave the families block out altogether.
  f.records.clear();
  f.families = {};
  f.targets.clear();
  page = StatusPage(f);
  EXPECT_NE(page.find("没有配置记录"), std::string::npos);
  EXPECT_NE(page.find("没有通知目标"), std::string::npos);
  EXPECT_EQ(page.find("class=\"families\""), std::string::npos);
  EXPECT_TRUE(RecordRows(page).empty());
}

// Hostile values, each put in every text the page shows.
const struct Hostile {
  const char* name;
  // Each value contains something that escaping or repair changes. That is what lets the test
  // demand that the raw form is absent and the escaped form present. In the last one, \xc3 opens a
  // two-byte sequence that "(" cannot continue, so just \xc3 is replaced and "(" stays.
  std::string value;
  std::string escaped;  // as the page must show it
} kHostile[] = {
    {"script", "<script>alert(1)</script>",
     "&lt;script&gt;alert(1)&lt;/script&gt;"},
    {"attribute break-out", "x\" onmouseover=\"alert(1)",
     "x&quot; onmouseover=&quot;alert(1)"},
    {"quotes, ampersand and a line", "\"'&<>\nnext",
     "&quot;&#39;&amp;&lt;&gt;\nnext"},
    {"invalid UTF-8", "bad\xff\xc3(", std::string("bad") + kFffd + kFffd + "("},
};

const struct Field {
  const char* name;
  // Writes the value into one text field of a copy of the sample. The index matters: the reason
  // goes to the failed record, the change texts to the record that has a change, so the value
  // lands where the sample page already has a place for it. A new text field on the page needs an
  // entry here to be covered.
  std::function<void(StatusFacts*, const std::string&)> set;
} kFields[] = {
    {"version", [](StatusFacts* f, const std::string& v) { f->version = v; }},
    {"api", [](StatusFacts* f, const std::string& v) { f->api = v; }},
    {"domain",
     [](StatusFacts* f, const std::string& v) { f->records[1].domain = v; }},
    {"prefix",
     [](StatusFacts* f, const std::string& v) { f->records[1].prefix = v; }},
    {"line",
     [](StatusFacts* f, const std::string& v) { f->records[1].line = v; }},
    {"account",
     [](StatusFacts* f, const std::string& v) { f->records[1].account = v; }},
    {"confirmed",
     [](StatusFacts* f, const std::string& v) { f->records[1].confirmed = v; }},
    {"wanted",
     [](StatusFacts* f, const std::string& v) { f->records[1].wanted = v; }},
    {"reason",
     [](StatusFacts* f, const std::string& v) { f->records[1].reason = v; }},
    {"changed from",
     [](StatusFacts* f, const std::string& v) {
       f->records[0].changed_from = v;
     }},
    {"changed to", [](StatusFacts* f,
                      const std::string& v) { f->records[0].changed_to = v; }},
    {"source", [](StatusFacts* f,
                  const std::string& v) { f->families.ipv4.sources[1] = v; }},
    {"family address",
     [](StatusFacts* f, const std::string& v) {
       f->families.ipv4.address = v;
     }},
    {"lost reason",
     [](StatusFacts* f, const std::string& v) {
       f->families.ipv6.lost_reason = v;
     }},
    {"target kind",
     [](StatusFacts* f, const std::string& v) { f->targets[0].kind = v; }},
    {"target host",
     [](StatusFacts* f, const std::string& v) { f->targets[0].host = v; }},
};

TEST(StatusPageTest, HostileValuesAreEscapedEverywhere) {
  // The baseline for the markup counts. Replacing one text must leave the number of "<" and of
  // quotes the same, which also means a filled cell and one with a dash have to use the same
  // markup.
  const std::string clean = StatusPage(SampleFacts());
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  for (const Field& field : kFields) {
    for (const Hostile& h : kHostile) {
      SCOPED_TRACE(std::string(field.name) + ", " + h.name);
      StatusFacts f = SampleFacts();
      field.set(&f, h.value);
      const std::string page = StatusPage(f);
      EXPECT_TRUE(IsUtf8(page));
      EXPECT_EQ(page.find(h.value), std::string::npos);
      EXPECT_NE(page.find(h.escaped), std::string::npos);
      // The page's own markup is unchanged: no element or attribute more.
      EXPECT_EQ(count(page, "<"), count(clean, "<"));
      EXPECT_EQ(count(page, "\""), count(clean, "\""));
    }
  }
}

TEST(StatusPageTest, HostilePrefixStaysInsideItsRowAttribute) {
  StatusFacts f = SampleFacts();
  // Unescaped, this would close both the attribute and the tag. RecordRows would then find two
  // rows instead of three, so the size check notices it as well.
  f.records[0].prefix = "\"><script>alert(1)</script>";
  const std::vector<PageRow> rows = RecordRows(StatusPage(f));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].record,
            "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;.example.com A");
}

TEST(StatusJsonTest, CarriesTheFacts) {
  const StatusFacts f = SampleFacts();
  const Json j = Json::parse(StatusJson(f));

  EXPECT_EQ(j["version"], "1.4.2");
  EXPECT_EQ(j["now"], f.now);
  EXPECT_EQ(j["uptime_seconds"], f.now - f.started_at);
  // The parentheses around Json{...} are needed: the preprocessor does not treat braces as
  // grouping, so the commas inside would split the macro's arguments. The same holds for the other
  // object comparisons below.
  EXPECT_EQ(j["api"], (Json{{"name", "token API"}, {"id", "token"}}));
  EXPECT_TRUE(j["backoff_until"].is_null());
  EXPECT_EQ(j["next_cycle_at"], f.next_cycle_at);

  ASSERT_EQ(j["records"].size(), 3u);
  const Json& home = j["records"][0];
  EXPECT_EQ(home["name"], "home.example.com");
  EXPECT_EQ(home["type"], "A");
  EXPECT_EQ(home["line"], "电信");
  EXPECT_EQ(home["holds"], true);
  EXPECT_TRUE(home["failing_since"].is_null());
  EXPECT_TRUE(home["reason"].is_null());
  EXPECT_EQ(home["outcome"], "changed");
  EXPECT_EQ(home["last_change"], (Json{{"at", 1700003000},
                                       {"from", "203.0.113.5"},
                                       {"to", "203.0.113.7"}}));
  const Json& apex = j["records"][1];
  EXPECT_EQ(apex["prefix"], "@");
  // The name is prefix, dot and domain even for the apex, so "@" stays in it and is not folded
  // into the bare domain.
  EXPECT_EQ(apex["name"], "@.example.com");
  EXPECT_EQ(apex["type"], "AAAA");
  EXPECT_TRUE(apex["line"].is_null());
  EXPECT_TRUE(apex["confirmed"].is_null());
  EXPECT_EQ(apex["wanted"], "2001:db8::7");
  EXPECT_EQ(apex["failing_since"], 1700003000);
  EXPECT_EQ(apex["outcome"], "failed");
  EXPECT_EQ(apex["reason"], "记录不存在");
  EXPECT_TRUE(apex["last_change"].is_null());
  EXPECT_TRUE(j["records"][2]["outcome_at"].is_null());

  EXPECT_EQ(j["families"]["ipv4"]["answered"], 1);
  EXPECT_EQ(j["families"]["ipv4"]["sources"][1], "https://echo-b.invalid/");
  EXPECT_EQ(j["families"]["ipv4"]["changes"], 2);
  // The address was never set, and an empty text must come out as null here, so that a reader can
  // tell unknown from a value.
  EXPECT_TRUE(j["families"]["ipv6"]["address"].is_null());
  EXPECT_TRUE(j["families"]["ipv6"]["answered"].is_null());
  EXPECT_EQ(j["families"]["ipv6"]["lost_reason"], "no global address");

  ASSERT_EQ(j["targets"].size(), 2u);
  EXPECT_EQ(j["targets"][0]["last_outcome"], "delivered");
  EXPECT_EQ(j["targets"][1]["last_outcome"], "none");
  EXPECT_TRUE(j["targets"][1]["last_at"].is_null());
  EXPECT_EQ(j["targets"][1]["waiting"], 2);

  EXPECT_EQ(j["cycles"]["count"], 10);
  EXPECT_EQ(j["cycles"]["seconds_sum"], 7.25);
  EXPECT_EQ(j["cycles"]["last_ok"], true);
  EXPECT_EQ(j["updates"],
            (Json{{"changed", 4}, {"unchanged", 20}, {"failed", 6}}));
  EXPECT_EQ(j["api_requests"]["uncertain"], 2);
}

// Two uplinks (two IPv4 source lists) and two accounts, one backing off:
// each list and each account is shown, and the changes of one family are
// summed over its lists.
TEST(StatusJsonTest, SourceListsAndAccounts) {
  StatusFacts f = SampleFacts();
  f.records[0].account = "office";
  // An index into source_lists as they are set below, so this record takes its address from wan2.
  f.records[2].source_list = 1;
  SourceListFacts wan1;
  // Assigns just the FamilyFacts base part of the list. The members SourceListFacts adds, such as
  // family, keep their defaults; that default is IPv4, so v6 below has to set its family itself.
  static_cast<FamilyFacts&>(wan1) = f.families.ipv4;
  SourceListFacts wan2;
  wan2.needed = true;
  wan2.sources = {"iface:wan2"};
  // Zero is a real answer here, the first and only source of this list, and differs from the unset
  // state.
  wan2.answered = 0;
  wan2.address = "198.51.100.20";
  wan2.changes = 3;
  SourceListFacts v6;
  static_cast<FamilyFacts&>(v6) = f.families.ipv6;
  v6.family = IpFamily::kIpv6;
  f.source_lists = {wan1, wan2, v6};
  // In order: account name, API name, API id and the end of its back-off, with 0 for none. The
  // empty name is the unnamed account, which the JSON shows as null.
  f.accounts = {{"", "token API", "token", 0},
                {"office<&>", "API 3.0", "api3", 1700009999}};
  f.backoff_until = 1700009999;

  const Json j = Json::parse(StatusJson(f));
  EXPECT_EQ(j["records"][0]["account"], "office");
  EXPECT_EQ(j["records"][2]["source_list"], 1);
  ASSERT_EQ(j["source_lists"].size(), 3u);
  EXPECT_EQ(j["source_lists"][1]["family"], "ipv4");
  EXPECT_EQ(j["source_lists"][1]["address"], "198.51.100.20");
  EXPECT_EQ(j["source_lists"][2]["family"], "ipv6");
  ASSERT_EQ(j["accounts"].size(), 2u);
  EXPECT_TRUE(j["accounts"][0]["name"].is_null());
  EXPECT_EQ(j["accounts"][1]["api"]["id"], "api3");
  EXPECT_EQ(j["accounts"][1]["backoff_until"], 1700009999);

  const std::string page = StatusPage(f);
  EXPECT_NE(page.find("iface:wan2"), std::string::npos);
  EXPECT_NE(page.find("198.51.100.20"), std::string::npos);
  // The page writes the account as account<name>, and those outer brackets are escaped together
  // with the ones inside the name, hence the two &gt; in a row.
  EXPECT_NE(page.find("account&lt;office&lt;&amp;&gt;&gt;: API 3.0"),
            std::string::npos);
  EXPECT_EQ(page.find("office<&>"), std::string::npos);

  // 2 changes from wan1 and 3 from wan2 make 5 for IPv4. The line feed in the search text pins the
  // whole number, so 50 would not pass.
  EXPECT_NE(
      StatusMetrics(f).find("zarix_address_changes_total{family=\"ipv4\"} 5\n"),
      std::string::npos);
}

TEST(StatusJsonTest, UnknownsAreNull) {
  StatusFacts f;
  // Needed but with nothing learned, so the family must appear in the JSON, while IPv4, which is
  // not needed, must have no key at all. Records differ again: none configured gives an empty
  // array, not null.
  f.families.ipv6.needed = true;
  const Json j = Json::parse(StatusJson(f));
  for (const char* key : {"now", "started_at", "uptime_seconds",
                          "backoff_until", "next_cycle_at"}) {
    EXPECT_TRUE(j[key].is_null()) << key;
  }
  EXPECT_TRUE(j["cycles"]["last_ok_at"].is_null());
  EXPECT_TRUE(j["cycles"]["last_ok"].is_null());
  EXPECT_TRUE(j["records"].is_array());
  EXPECT_TRUE(j["records"].empty());
  EXPECT_FALSE(j["families"].contains("ipv4"));
  EXPECT_TRUE(j["families"].contains("ipv6"));
}

TEST(StatusJsonTest, InvalidUtf8DoesNotThrow) {
  StatusFacts f = SampleFacts();
  f.records[1].reason = "bad \xff\xc3 reply \"'<";
  f.targets[0].host = "\xe4\xb8";
  // Declared outside the macro, which runs its statement in a block of its own. By default
  // nlohmann::json throws when it serializes a string that is not UTF-8, so the texts have to be
  // repaired before they are dumped.
  std::string text;
  ASSERT_NO_THROW(text = StatusJson(f));
  const Json j = Json::parse(text);
  // The quotes and "<" come back as they went in: the JSON has its own escaping and must not carry
  // HTML entities.
  EXPECT_EQ(j["records"][1]["reason"],
            std::string("bad ") + kFffd + kFffd + " reply \"'<");
  EXPECT_TRUE(IsUtf8(j["targets"][0]["host"].get<std::string>()));
}

// Checks `text` against the text exposition format 0.0.4 as far as the
// program uses it: every line ends with a line feed; comments are HELP and
// TYPE lines, one TYPE per family, before its samples; every other line is
// a sample of the family last typed, with its type's suffixes. Returns the
// first fault, or "".
std::string CheckExposition(const std::string& text) {
  if (text.empty() || text.back() != '\n') return "does not end with \\n";
  // Inside the quotes: any character but a quote, a backslash or a line feed, or one of the three
  // escapes for these. A value with a stray backslash or quote therefore makes the whole line fail
  // as a sample.
  const std::string label_value = R"("(?:[^"\\\n]|\\[\\"n])*")";
  const std::string label = "[a-zA-Z_][a-zA-Z0-9_]*=" + label_value;
  const std::regex sample(
      "([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{" + label + "(," + label +
      ")*\\})? (NaN|[+-]Inf|[+-]?[0-9]+(\\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]*)");
  const std::regex type(
      R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
  std::set<std::string> typed;
  std::string family, family_type;
  std::istringstream lines(text);
  std::string line;
  // Splitting at line feeds is part of the check: an unescaped one inside a label breaks its
  // sample in two, and the first half no longer matches the sample pattern.
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) continue;
    if (std::regex_match(line, m, type)) {
      family = m[1];
      family_type = m[2];
      // insert reports false in second when the name is already in the set, so a family whose
      // samples are split over two TYPE blocks is caught.
      if (!typed.insert(family).second) return "typed twice: " + line;
      continue;
    }
    if (!std::regex_match(line, m, sample)) return "not a sample: " + line;
    const std::string name = m[1];
    // Before the first TYPE line family is empty, and a sample's name never is, so a sample
    // without a type is rejected here. For a histogram the bare family name is not accepted
    // either, just the three suffixed names.
    bool belongs = name == family;
    if (family_type == "histogram") {
      belongs = name == family + "_bucket" || name == family + "_sum" ||
                name == family + "_count";
    }
    if (!belongs) return "sample outside its family: " + line;
  }
  return "";
}

// The value of the sample line that starts with `series` (name and
// labels, as written); -1 when there is none.
double SampleValue(const std::string& text, const std::string& series) {
  // The space ends the name and labels, so a series whose name merely begins with the wanted one
  // is not taken for it.
  const std::string start = series + " ";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, start.size(), start) == 0) {
      return std::stod(line.substr(start.size()));
    }
  }
  return -1;
}

TEST(StatusMetricsTest, EveryLineFollowsTheFormat) {
  StatusFacts hostile = SampleFacts();
  hostile.records[0].prefix = "\"><script>\\\n";
  hostile.targets[0].host = "\xff\"";
  // Written raw, this version would put a line feed into the label and start a forged TYPE line
  // after it.
  hostile.version = "1.0\n# TYPE x counter";
  // In binary floating point this sum is not exactly 0.3 and needs 17 significant digits to read
  // back, so it checks that a long number still fits the value pattern.
  hostile.cycles.seconds_sum = 0.1 + 0.2;
  const struct {
    const char* name;
    StatusFacts facts;
  } cases[] = {
      {"sample", SampleFacts()},
      {"empty", StatusFacts{}},
      {"hostile labels", hostile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = StatusMetrics(c.facts);
    EXPECT_EQ(CheckExposition(text), "") << text;
    EXPECT_TRUE(IsUtf8(text));
  }
}

TEST(StatusMetricsTest, SeriesCarryTheFacts) {
  StatusFacts f = SampleFacts();
  // One minute ahead of now makes the back-off active. The end itself no longer counts: with
  // backoff_until equal to now, the check at the end of this test expects 0.
  f.backoff_until = f.now + 60;
  const std::string text = StatusMetrics(f);
  const struct {
    const char* series;
    double want;
  } cases[] = {
      {R"(zarix_build_info{version="1.4.2"})", 1},
      {"zarix_start_time_seconds", static_cast<double>(f.started_at)},
      {R"(zarix_record_holds_address{domain="example.com",prefix="home",type="A",line="电信",account="family"})",
       1},
      {R"(zarix_record_holds_address{domain="example.com",prefix="@",type="AAAA",line="",account=""})",
       0},
      {R"(zarix_record_failing_since_timestamp_seconds{domain="example.com",prefix="home",type="A",line="电信",account="family"})",
       0},
      {R"(zarix_record_failing_since_timestamp_seconds{domain="example.com",prefix="@",type="AAAA",line="",account=""})",
       1700003000},
      {R"(zarix_updates_total{outcome="changed"})", 4},
      {R"(zarix_updates_total{outcome="failed"})", 6},
      {R"(zarix_api_requests_total{api="token",outcome="refused"})", 1},
      {R"(zarix_api_requests_total{api="token",outcome="uncertain"})", 2},
      {"zarix_last_success_timestamp_seconds", 1700003300},
      {R"(zarix_address_changes_total{family="ipv4"})", 2},
      {R"(zarix_notifications_total{kind="webhook",host="hooks.invalid",outcome="failed"})",
       1},
      {R"(zarix_notifications_total{kind="bark",host="bark.invalid",outcome="dropped"})",
       3},
      {R"(zarix_notifications_waiting{kind="bark",host="bark.invalid"})", 2},
      {"zarix_backoff_active", 1},
      {"zarix_cycle_duration_seconds_sum", 7.25},
  };
  // The values are compared exactly, so a timestamp such as 1700003000 must be printed with all
  // its digits; six significant digits would read back as 1700000000. Labels without a value stay
  // in the series as "" and are not left out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(SampleValue(text, c.series), c.want);
  }

  f.backoff_until = f.now;  // ended
  EXPECT_EQ(SampleValue(StatusMetrics(f), "zarix_backoff_active"), 0);
}

TEST(StatusMetricsTest, LabelValuesAreEscaped) {
  StatusFacts f = SampleFacts();
  f.records.resize(1);
  f.records[0].account = "a\"b\\c\nd";
  f.records[0].line = "x\xff";
  const std::string text = StatusMetrics(f);
  // The expected text is in raw strings, so \n here is a backslash and the letter n, the escaped
  // form, and not a line feed.
  EXPECT_NE(text.find(R"(line="x)" + std::string(kFffd) +
                      R"(",account="a\"b\\c\nd"})"),
            std::string::npos)
      << text;
}

TEST(StatusMetricsTest, TargetsOfOneKindAndHostShareTheirSeries) {
  StatusFacts f = SampleFacts();
  // A copy of the webhook target with the same kind and host, hence the same labels. The two must
  // be summed: 5 + 7 = 12 delivered, and 4 waiting from the second alone.
  TargetFacts second = f.targets[0];  // another path on the same host
  second.delivered = 7;
  second.waiting = 4;
  f.targets.push_back(second);
  const std::string text = StatusMetrics(f);
  EXPECT_EQ(CheckExposition(text), "");
  EXPECT_EQ(
      SampleValue(
          text,
          R"(zarix_notifications_total{kind="webhook",host="hooks.invalid",outcome="delivered"})"),
      12);
  EXPECT_EQ(
      SampleValue(
          text,
          R"(zarix_notifications_waiting{kind="webhook",host="hooks.invalid"})"),
      4);
  // CheckExposition does not notice the same series printed twice, and SampleValue stops at the
  // first match, so the occurrences are counted here.
  std::size_t series = 0;
  for (std::size_t at =
           text.find("zarix_notifications_waiting{kind=\"webhook\"");
       at != std::string::npos;
       at = text.find("zarix_notifications_waiting{kind=\"webhook\"", at + 1)) {
    ++series;
  }
  EXPECT_EQ(series, 1u);
}

// The buckets in order, with "+Inf" last.
std::vector<std::pair<std::string, double>> Buckets(const std::string& text) {
  // The raw string needs the delimiter "re" because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain one.
  const std::regex bucket(
      R"re(zarix_cycle_duration_seconds_bucket\{le="([^"]*)"\} (\S+))re");
  std::vector<std::pair<std::string, double>> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), bucket);
       it != std::sregex_iterator(); ++it) {
    out.emplace_back((*it)[1], std::stod((*it)[2]));
  }
  return out;
}

TEST(StatusMetricsTest, HistogramIsCumulativeUpToTheCount) {
  StatusFacts torn = SampleFacts();
  // Counts copied while a cycle ended: a bucket above the count, one below
  // the bucket before it.
  torn.cycles.count = 9;
  // With count 9, the 2 must be raised to the 3 before it and both 10s lowered to 9, giving 1, 3,
  // 3, 8, 9, 9, 9, 9 and then 9 for "+Inf". Prometheus histograms must not fall from one bucket to
  // the next.
  torn.cycles.at_most = {1, 3, 2, 8, 9, 9, 10, 10};
  const struct {
    const char* name;
    StatusFacts facts;
    std::vector<double> want;
  } cases[] = {
      {"sample", SampleFacts(), {1, 3, 6, 8, 9, 9, 10, 10, 10}},
      {"torn", torn, {1, 3, 3, 8, 9, 9, 9, 9, 9}},
      {"none yet", StatusFacts{}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = StatusMetrics(c.facts);
    const auto buckets = Buckets(text);
    // One more than the bounds, for "+Inf". It has to stop the test when it fails, since
    // buckets.back() below needs a bucket to be there.
    ASSERT_EQ(buckets.size(), kCycleSecondsBuckets.size() + 1);
    std::vector<double> values;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      values.push_back(buckets[i].second);
      if (i < kCycleSecondsBuckets.size()) {
        EXPECT_EQ(std::stod(buckets[i].first), kCycleSecondsBuckets[i]);
      }
    }
    EXPECT_EQ(values, c.want);
    EXPECT_EQ(buckets.back().first, "+Inf");
    EXPECT_EQ(buckets.back().second,
              SampleValue(text, "zarix_cycle_duration_seconds_count"));
  }
  // Bounds as short as they read back.
  const std::string text = StatusMetrics(SampleFacts());
  EXPECT_NE(text.find(R"(le="0.1")"), std::string::npos);
  EXPECT_NE(text.find(R"(le="2.5")"), std::string::npos);
  EXPECT_NE(text.find(R"(le="30")"), std::string::npos);
}

TEST(StatusHealthTest, HealthyWhileRecordsHoldOrFailWithinGrace) {
  const std::int64_t now = 1700003600;
  // Makes one record of the default type, which shows as A. A null reason leaves the outcome unset
  // as well, which serves both the holding records and the one that was never tried.
  const auto record = [](const char* prefix, bool holds,
                         std::int64_t failing_since, const char* reason) {
    RecordFacts r;
    r.domain = "example.com";
    r.prefix = prefix;
    r.wanted = "203.0.113.7";
    r.holds = holds;
    r.failing_since = failing_since;
    if (reason != nullptr) {
      r.outcome = RecordOutcome::kFailed;
      r.reason = reason;
    }
    return r;
  };
  std::string long_reason(300, 'x');
  // Three bytes replace three, so the length stays 300 and the character takes bytes 198 to 200. A
  // cut after 200 bytes would keep two of the three, so the expected text goes back to 198 and
  // then adds the ellipsis.
  long_reason.replace(198, 3, "记");  // the cut at 200 falls inside it
  const struct {
    const char* name;
    std::vector<RecordFacts> records;
    bool ok;
    std::string reason;
    // The grace is inclusive: 300 seconds is still healthy and 301 is not. A grace of 0 allows
    // nothing, so even a failure 0 seconds old is unhealthy. A record that does not hold and has
    // no failing_since is unhealthy at once, with no duration in the text.
    std::int64_t grace = 300;
  } cases[] = {
      {"no records", {}, true, ""},
      {"all hold", {record("home", true, 0, nullptr)}, true, ""},
      {"failing within grace",
       {record("home", false, now - 120, "timeout")},
       true,
       ""},
      {"failing at the grace",
       {record("home", false, now - 300, "timeout")},
       true,
       ""},
      {"no grace: failing for less than a second",
       {record("home", false, now, "timeout")},
       false,
       "home.example.com A 未保持地址 0 秒：timeout",
       0},
      {"failing beyond grace",
       {record("home", true, 0, nullptr),
        record("nas", false, now - 425, "HTTP 502\nfrom proxy")},
       false,
       "nas.example.com A 未保持地址 425 秒：HTTP 502 from proxy"},
      {"never held, no time known",
       {record("home", false, 0, nullptr)},
       false,
       "home.example.com A 未保持地址"},
      {"several beyond grace",
       {record("a", false, now - 400, "first"),
        record("b", false, now - 10, "within"),
        record("c", false, now - 500, "second"),
        record("d", false, now - 600, "third")},
       false,
       "a.example.com A 未保持地址 400 秒：first（另有 2 条）"},
      {"long reason cut at a character",
       {record("home", false, now - 301, long_reason.c_str())},
       false,
       "home.example.com A 未保持地址 301 秒：" + std::string(198, 'x') + "…"},
      {"controls and invalid bytes",
       {record("home", false, now - 301, "a\r\n\tb\x01\xc2\x85\xff")},
       false,
       std::string("home.example.com A 未保持地址 301 秒：a   b  ") + kFffd},
  };
  // With several records beyond the grace, the reason names the first in record order, not the
  // longest failing, and counts the rest: a, c and d are over, b is within, so a is named with 2
  // more. Line breaks, tabs and other controls each become one space, which keeps the reason on
  // one line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusFacts f;
    f.now = now;
    f.records = c.records;
    const Health h = HealthOf(f, c.grace);
    EXPECT_EQ(h.ok, c.ok);
    EXPECT_EQ(h.reason, c.reason);
  }
}

TEST(StatusHealthTest, UnknownAddressIsTheReason) {
  StatusFacts f;
  f.now = 1000;
  RecordFacts r;
  r.domain = "example.com";
  r.prefix = "home";
  r.type = RecordType::kAaaa;
  // 900 seconds before now and far over the grace of 60. The wanted address and the reason are
  // both empty, so the text must fall back to saying that the machine's own address is unknown.
  r.failing_since = 100;
  f.records.push_back(r);
  const Health h = HealthOf(f, 60);
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.reason, "home.example.com AAAA 未保持地址 900 秒：本机地址未知");
}

}  // namespace
}  // namespace zarix
