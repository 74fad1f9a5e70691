// Text helpers for the status server's answers: the repair of a text that
// is not valid UTF-8 (reasons and names come from APIs, echo services and
// the configuration, and may hold any bytes), HTML escaping for the page,
// and the page's way of writing a time and a length of time.
//
// Pure functions, safe from any thread; LocalTimeText reads the process's
// time zone through localtime_r.
#ifndef ZARIX_STATUS_HTML_H_
#define ZARIX_STATUS_HTML_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace zarix {

// Returns `text` with every byte that does not start a valid UTF-8
// character replaced by U+FFFD. UTF-8 is read strictly, as QuoteText reads
// it: overlong forms, surrogates, code points above U+10FFFF and truncated
// sequences are not valid.
std::string ValidUtf8(std::string_view text);

// Returns `text` ready to stand in HTML content or in a quoted attribute
// value: & < > " ' become character references, bytes that are not valid
// UTF-8 and control characters other than tab, line feed and carriage
// return become U+FFFD.
std::string HtmlEscape(std::string_view text);

// The local time of `unix_seconds` as "YYYY-MM-DD HH:MM:SS"; "—" for 0
// (never, unknown). A time the system cannot convert is written as
// "@SECONDS".
std::string LocalTimeText(std::int64_t unix_seconds);

// A length of time in the page's words, to its two largest units: "3 天 4
// 小时", "5 小时 0 分钟", "2 分钟 7 秒", "42 秒"; "—" when negative.
std::string DurationText(std::int64_t seconds);

}  // namespace zarix

#endif  // ZARIX_STATUS_HTML_H_
