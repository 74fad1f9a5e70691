/*
 * Exercises the document class through its public calls and compares the results with baseline
 * files or tables of cases. Most checks follow one path: text goes in through SetData or LoadFile,
 * Dump turns the names, keys and values into one string, and that string is compared with the
 * expected one. Escape makes odd bytes visible in those strings. File loading is tried on ordinary
 * files, pipes, a FIFO and a device, with PipeSource feeding the pipes from a thread. Each load
 * uses a new document, because a document may be loaded once. The baselines come from the
 * directory PELLISK_TESTDATA, which the build must define.
 */
#include "pellisk/pellisk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellisk {
namespace {

using namespace std::string_view_literals;
using Strings = std::vector<std::string>;

// Bytes as readable text: printable ASCII as it is, the usual C escapes for
// white space, \xNN for every other byte, so that white space and non-ASCII
// bytes are visible in a diff.
std::string Escape(std::string_view bytes) {
  // The two strings run in parallel: the character at index i of kEscaped is written as a
  // backslash and the letter at index i of kLetter. A tab is at index 1, so it becomes a backslash
  // and 't'. An addition to one string needs its partner at the same place in the other.
  constexpr char kEscaped[] = "\\\t\n\v\f\r";
  constexpr char kLetter[] = "\\tnvfr";
  std::string out;
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xE3 is negative. Without the cast it would reach the
    // %02X below as a sign-extended int and fail the range test for the wrong reason.
    const auto byte = static_cast<unsigned char>(c);
    // strchr also finds the terminating NUL of the string it searches, so a NUL byte would match
    // at index 6 and pick the terminator of kLetter. Ruling it out here sends it to the hex
    // branch, where it prints as \x00.
    const char* escaped = c == '\0' ? nullptr : std::strchr(kEscaped, c);
    if (escaped != nullptr) {
      out += '\\';
      out += kLetter[escaped - kEscaped];
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      // Room for the backslash, the 'x', two hex digits and the terminating NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out;
}

// What a document holds, through its public queries: each section as
// "[name]", then its keys in order as "  key=<value>".
std::string Dump(const Pellisk& doc) {
  // Keys and values are fetched by name, so a dump checks the lookups as well as the lists. The
  // text "k = v" gives "[]" on one line and "  k=<v>" on the next. A document that was never
  // loaded gives an empty string, while a loaded one has at least the "[]" line.
  std::string out;
  for (const std::string& name : doc.GetNames()) {
    out += "[" + Escape(name) + "]\n";
    for (const std::string& key : doc.GetNameKeys(name)) {
      out +=
          "  " + Escape(key) + "=<" + Escape(doc.GetString(name, key)) + ">\n";
    }
  }
  return out;
}

// Builds a new document on each call, since SetData is meant to run once per document.
std::string DumpOf(std::string_view text) {
  Pellisk doc;
  doc.SetData(text);
  return Dump(doc);
}

// Binary mode keeps the carriage returns and other bytes exactly as stored. A file that does not
// open is recorded as a failure and reads as empty, so the caller goes on; ASSERT_TRUE cannot be
// used in a function that returns a value.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every testdata/NAME.ini, in name order. NAME.expected holds its dump;
// NAME.roundtrip, where present, the dump after String() and SetData().
std::vector<std::filesystem::path> Fixtures() {
  std::vector<std::filesystem::path> found;
  for (const auto& entry :
       std::filesystem::directory_iterator(PELLISK_TESTDATA)) {
    if (entry.path().extension() == ".ini") found.push_back(entry.path());
  }
  // A directory iterator promises no order, so sorting is what makes the run and its messages
  // repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

// Takes the path by value because replace_extension changes the object it is called on. "a.ini"
// with ".expected" gives "a.expected", and the caller's path keeps its extension.
std::filesystem::path Sibling(std::filesystem::path ini, const char* ext) {
  return ini.replace_extension(ext);
}

TEST(PelliskFixtureTest, EveryFixtureReadsAsItsBaseline) {
  const std::vector<std::filesystem::path> fixtures = Fixtures();
  // An empty or wrong test directory would make the loop below pass without checking anything.
  // Removing fixtures until fewer than 10 remain fails here.
  ASSERT_GE(fixtures.size(), 10u);
  for (const std::filesystem::path& ini : fixtures) {
    SCOPED_TRACE(ini.filename().string());
    const std::string expected = ReadFile(Sibling(ini, ".expected"));

    Pellisk loaded;
    EXPECT_EQ(loaded.LoadFile(ini.string()), std::nullopt);
    EXPECT_EQ(Dump(loaded), expected);

    // SetData on the same bytes reads exactly what LoadFile reads.
    EXPECT_EQ(DumpOf(ReadFile(ini)), expected);
  }
}

TEST(PelliskFixtureTest, EveryFixtureSurvivesStringThenSetData) {
  for (const std::filesystem::path& ini : Fixtures()) {
    SCOPED_TRACE(ini.filename().string());
    Pellisk doc;
    ASSERT_EQ(doc.LoadFile(ini.string()), std::nullopt);

    // A fixture holding values that cannot survive the trip (see the
    // comment at Pellisk::String) says what comes back in NAME.roundtrip.
    std::filesystem::path baseline = Sibling(ini, ".roundtrip");
    // The round-trip baseline is optional. Without one, the fixture has to come back with the same
    // dump as its first reading.
    if (!std::filesystem::exists(baseline)) {
      baseline = Sibling(ini, ".expected");
    }
    // Dumps are compared rather than texts, because String() writes its own layout: "k=v" comes
    // out as "k = v", and comments are gone.
    EXPECT_EQ(DumpOf(doc.String()), ReadFile(baseline));
  }
}

// A document that was never loaded lacks even the implicit section, so GetNames gives an empty
// list. After loading empty text it gives a list holding one empty name, and the failure tests
// below rely on that difference to tell whether anything was parsed.
TEST(PelliskTest, NeverLoadedDocumentAnswersEmpty) {
  const Pellisk doc;
  EXPECT_EQ(doc.GetNames(), Strings{});
  EXPECT_EQ(doc.GetNames("."), Strings{});
  EXPECT_EQ(doc.GetNameKeys(""), Strings{});
  EXPECT_EQ(doc.GetString("", "k"), "");
  EXPECT_EQ(doc.String(), "");
}

TEST(PelliskTest, TextWithoutKeysHasOnlyTheImplicitSection) {
  // Each text has lines that yield no key, for different reasons. "[]", "ab" and "=" are under 3
  // bytes, "[ ]" has a blank name, and "= v" is long enough to be split but has an empty key.
  for (std::string_view text : {""sv, " \t\r\n\n"sv, "# comment\n; comment"sv,
                                "[ ]\n[]\nab"sv, "=\n= v"sv}) {
    SCOPED_TRACE(Escape(text));
    Pellisk doc;
    doc.SetData(text);
    EXPECT_EQ(doc.GetNames(), Strings{""});
    EXPECT_EQ(doc.GetNameKeys(""), Strings{});
    EXPECT_EQ(doc.String(), "");
  }
}

TEST(PelliskTest, LoadFileFailureLeavesDocumentUntouched) {
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing file", std::string(PELLISK_TESTDATA) + "/no-such-file.ini"},
      {"missing directory", std::string(PELLISK_TESTDATA) + "/no/such.ini"},
      {"directory", PELLISK_TESTDATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pellisk doc;
    // The wording of the message is left open here, as it depends on the system; the test asks for
    // some text. On Linux a directory can be opened for reading and fails at the read, so the
    // cases need not fail at the same step.
    const std::optional<std::string> error = doc.LoadFile(c.path);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(*error, "");
    // Not even the implicit section: nothing was parsed.
    EXPECT_EQ(doc.GetNames(), Strings{});
    EXPECT_EQ(doc.String(), "");
  }
}

TEST(PelliskTest, LoadFileReadsALargeFileToTheEnd) {
  // Far larger than any single read, so the file comes in many pieces.
  constexpr int kLines = 50000;
  // The loop brings the text to 1,077,786 bytes, a little over 1 MB.
  std::string text = "[big]\n";
  for (int i = 0; i < kLines; ++i) {
    text += "key" + std::to_string(i) + " = value" + std::to_string(i) + "\n";
  }
  const std::string path = testing::TempDir() + "/pellisk_large.ini";
  {
    // The enclosing block destroys the stream before the load, which flushes what is still
    // buffered. Without it LoadFile could see a file that is cut short.
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good());
  }
  Pellisk doc;
  EXPECT_EQ(doc.LoadFile(path), std::nullopt);
  // The file can go as soon as the load returns, since the queries below answer from the text the
  // document holds.
  std::remove(path.c_str());
  EXPECT_EQ(doc.GetNameKeys("big").size(), std::size_t{kLines});
  EXPECT_EQ(doc.GetString("big", "key0"), "value0");
  // The last key shows that the end of the file arrived, and the count above it that no line in
  // between was lost or broken where two reads meet.
  EXPECT_EQ(doc.GetString("big", "key49999"), "value49999");
}

// A pipe whose read end this process holds open as /dev/fd/N, as a shell
// passes `<(command)`, and a thread that writes `text` into it (after
// `delay`, when given) and closes its end.
class PipeSource {
 public:
  // Ignoring the signal applies to the whole process and is not undone, so it stays in force for
  // later tests.
  explicit PipeSource(std::string text, std::chrono::milliseconds delay = {}) {
    // A reader that stops early makes the writer's write fail with EPIPE;
    // the signal would end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    // A constructor cannot use the fatal assertions, which return from the function. After a
    // failed pipe() the descriptors are still -1, so the writer's first write fails and its thread
    // ends at once.
    if (pipe(fds_) != 0) ADD_FAILURE() << std::strerror(errno);
    // The thread keeps a pointer to this object, so the object must stay where it is until the
    // join in the destructor. The text is moved into the lambda and does not depend on the
    // caller's string.
    writer_ = std::thread([this, text = std::move(text), delay] {
      std::this_thread::sleep_for(delay);
      std::size_t written = 0;
      // One write may take just part of the text when the pipe is nearly full, so the loop goes on
      // from the bytes already accepted.
      while (written < text.size()) {
        const ssize_t n =
            write(fds_[1], text.data() + written, text.size() - written);
        // An interrupted write has sent nothing and is tried again. Other errors, such as EPIPE
        // once the reader is gone, end the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
      // The reader sees the end of the file once the write end is closed, so this must run on each
      // way out of the loop. Otherwise LoadFile would keep waiting.
      close(fds_[1]);
    });
  }
  // Closes the read end first, so that a writer the reader left behind
  // fails instead of waiting for room.
  ~PipeSource() {
    close(fds_[0]);
    // Destroying a std::thread that is still joinable ends the program, so the join is required.
    // It has to follow the close: with 100,000 bytes to send and a pipe that holds 64 KiB by
    // default on Linux, a writer whose reader stopped early would block for good.
    writer_.join();
  }
  // The path is good only in this process and while this object lives, because it names an open
  // descriptor by number.
  std::string path() const { return "/dev/fd/" + std::to_string(fds_[0]); }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

// "[s]\nk = v\n" and a comment line, `size` bytes in all (at least 11).
std::string DocumentOfSize(std::size_t size) {
  // The fixed part is 4 + 6 + 1 = 11 bytes, so a size of 1000 adds 989 'x' characters. A smaller
  // size than 11 would make the unsigned subtraction wrap round to a huge count. The filler sits
  // in a comment and ends in no white space, so the section and key are the same at every size.
  std::string text = "[s]\nk = v\n#";
  text.append(size - text.size(), 'x');
  return text;
}

TEST(PelliskTest, LoadFileFailsPastTheSizeLimit) {
  constexpr std::size_t kLimit = 1000;
  const std::string file = testing::TempDir() + "/pellisk_limit.ini";
  // The limit is inclusive: 1000 bytes load and 1001 fail. Pipes get the same sizes as files
  // because a pipe does not tell its length in advance.
  const struct {
    const char* name;
    std::size_t size;
    bool through_pipe;
    bool ok;
  } cases[] = {
      {"file exactly at the limit", kLimit, false, true},
      {"file one byte over", kLimit + 1, false, false},
      {"file far over", 100 * kLimit, false, false},
      {"pipe exactly at the limit", kLimit, true, true},
      {"pipe one byte over", kLimit + 1, true, false},
      {"pipe far over", 100 * kLimit, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = DocumentOfSize(c.size);
    Pellisk doc;
    std::optional<std::string> error;
    if (c.through_pipe) {
      // The source lives until the end of this branch, so its thread is joined before the next
      // case starts. In the far-over case the load gives up with most of the text unsent, and the
      // destructor releases the writer.
      PipeSource source(text);
      error = doc.LoadFile(source.path(), kLimit);
    } else {
      {
        // Opening the stream truncates the file left by the previous case, and leaving the block
        // flushes the new text before it is loaded.
        std::ofstream out(file, std::ios::binary);
        out << text;
      }
      error = doc.LoadFile(file, kLimit);
      // Without a limit, the same file loads.
      Pellisk unlimited;
      // Shows that a refusal above comes from the limit and not from the content.
      EXPECT_EQ(unlimited.LoadFile(file), std::nullopt);
      EXPECT_EQ(unlimited.GetString("s", "k"), "v");
    }
    if (c.ok) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(doc.GetString("s", "k"), "v");
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->find("larger than 1000 bytes"), std::string::npos)
          << *error;
      // An empty list, without even the implicit section, means that the bytes already read were
      // not parsed.
      EXPECT_EQ(doc.GetNames(), Strings{});
    }
  }
  std::remove(file.c_str());
}

TEST(PelliskTest, LoadFileOfAnEndlessDeviceStopsAtTheLimit) {
  Pellisk doc;
  // 1 << 20 is 1048576, the number the message must show. The device never reports an end, so the
  // load can stop only by counting bytes.
  const std::optional<std::string> error = doc.LoadFile("/dev/zero", 1 << 20);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "read /dev/zero: larger than 1048576 bytes");
  EXPECT_EQ(doc.GetNames(), Strings{});
}

TEST(PelliskTest, LoadFileReadsAFifoWithoutWriterAsEmpty) {
  const std::string fifo = testing::TempDir() + "/pellisk_fifo.ini";
  // A FIFO left by an earlier run that broke off would make mkfifo fail with EEXIST.
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  Pellisk doc;
  // The load runs on its own thread so that a blocked open shows up as a timeout instead of
  // hanging the test program.
  std::future<std::optional<std::string>> loaded = std::async(
      std::launch::async, [&doc, &fifo] { return doc.LoadFile(fifo); });
  if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // A non-fatal failure is needed here. Returning early would destroy the future, and the
    // destructor of a future from std::async waits for its task, which would still be blocked.
    ADD_FAILURE() << "LoadFile still waits for a writer";
    // Be that writer, so that the load ends and the test can.
    close(open(fifo.c_str(), O_WRONLY));
  }
  // get() waits for the thread to finish, so reading the document after it does not race with the
  // load.
  EXPECT_EQ(loaded.get(), std::nullopt);
  // The load counts as a success with empty content, so the implicit section exists.
  EXPECT_EQ(doc.GetNames(), Strings{""});
  std::remove(fifo.c_str());
}

// PipeSource holds the write end open from its construction, so for the first 200 ms the pipe is
// empty but has a writer. That state must not be taken for the end of the file.
TEST(PelliskTest, LoadFileWaitsForAPipeWriter) {
  // The writer starts late: the load must wait for it rather than find the
  // pipe empty.
  PipeSource source("[late]\nk = v\n", std::chrono::milliseconds(200));
  Pellisk doc;
  EXPECT_EQ(doc.LoadFile(source.path()), std::nullopt);
  EXPECT_EQ(doc.GetNames(), (Strings{"", "late"}));
  EXPECT_EQ(doc.GetString("late", "k"), "v");
}

// The names differ from "domain<a>" in one respect each: nothing between the angle brackets, a
// capital letter, a character in front, a character behind. A pattern that ignores an anchor or
// the case therefore picks up a wrong name. The two headers without keys also check that such
// sections are listed.
constexpr std::string_view kLookupDoc =
    "t = 0\n"
    "[domain<a>]\n"
    "domain = example.com\n"
    "prefix = www\n"
    "[domain<>]\n"
    "[Domain<b>]\n"
    "k = 1\n"
    "[xdomain<c>]\n"
    "[domain<d>x]\n";

TEST(PelliskTest, GetNamesKeepsNamesWherePatternFindsAMatch) {
  // With "^domain<.+>$", "domain<>" drops out because .+ needs a character, "xdomain<c>" because
  // of '^', "domain<d>x" because of '$' and "Domain<b>" because of its case. "^$" finds the empty
  // name of the implicit section.
  const struct {
    const char* pattern;
    Strings want;
  } cases[] = {
      {"",
       {"", "domain<a>", "domain<>", "Domain<b>", "xdomain<c>", "domain<d>x"}},
      {"^domain<.+>$", {"domain<a>"}},
      {"domain", {"domain<a>", "domain<>", "xdomain<c>", "domain<d>x"}},
      {"^domain", {"domain<a>", "domain<>", "domain<d>x"}},
      {">$", {"domain<a>", "domain<>", "Domain<b>", "xdomain<c>"}},
      {"^domain<.+>", {"domain<a>", "domain<d>x"}},
      {"(?i)^domain<.+>$", {"domain<a>", "Domain<b>"}},
      {"^$", {""}},
      {"nothing", {}},
  };
  Pellisk doc;
  doc.SetData(kLookupDoc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(doc.GetNames(c.pattern), c.want);
  }
}

TEST(PelliskTest, PatternsReadBytesOutsideUtf8AsReplacementCharacters) {
  // Section names as other encodings save them, beside valid UTF-8.
  const std::string gbk = "domain<\xBC\xD2>";            // 家 in GBK
  const std::string latin1 = "domain<caf\xE9>";          // café in Latin-1
  const std::string utf8 = "domain<\xE5\xAE\xB6>";       // 家 in UTF-8
  const std::string truncated = "domain<\xE5\xAE>";      // 家 cut short
  const std::string overlong = "domain<\xC0\xAF>";       // '/' spelt in 2 bytes
  const std::string surrogate = "domain<\xED\xA0\x80>";  // U+D800
  const std::string stray = "x\x80y";
  std::string text;
  for (const std::string& name :
       {gbk, latin1, utf8, truncated, overlong, surrogate, stray}) {
    text += "[" + name + "]\nk\xE9y = v\n";
  }
  Pellisk doc;
  doc.SetData(text);
  // The number of dots counts the characters a pattern sees. The two bytes E5 AE of the cut-off
  // character read as two replacement characters, not one, and the three surrogate bytes as three.
  // "/" finds nothing, so the overlong form is not decoded into a slash. The wanted names carry
  // their own bytes, not the replacements.
  const struct {
    const char* pattern;
    Strings want;
  } cases[] = {
      {"^domain<.+>$", {gbk, latin1, utf8, truncated, overlong, surrogate}},
      // One character for each byte that is not part of a valid one.
      {"^domain<.>$", {utf8}},
      {"^domain<..>$", {gbk, truncated, overlong}},
      {"^domain<...>$", {surrogate}},
      {"^domain<caf.>$", {latin1}},
      {"\\x{FFFD}", {gbk, latin1, truncated, overlong, surrogate, stray}},
      {"^domain<\\x{FFFD}\\x{FFFD}>$", {gbk, truncated, overlong}},
      {"^domain<\\x{5BB6}>$", {utf8}},
      {"^x.y$", {stray}},
      {"/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(doc.GetNames(c.pattern), c.want);
  }
  // Keys alike.
  EXPECT_EQ(doc.GetNameKeys(gbk, "^k.y$"), Strings{"k\xE9y"});
  EXPECT_EQ(doc.GetString(gbk, "k\xE9y"), "v");
}

TEST(PelliskTest, GetNameKeysListsSectionKeysFilteredByPattern) {
  // "main" finds "domain" in its middle, which shows that keys are searched rather than matched
  // whole. "^$" gives nothing in "domain<a>", as no key there is empty.
  const struct {
    const char* name;
    const char* pattern;
    Strings want;
  } cases[] = {
      {"", "", {"t"}},
      {"domain<a>", "", {"domain", "prefix"}},
      {"domain<a>", "^p", {"prefix"}},
      {"domain<a>", "main", {"domain"}},
      {"domain<a>", "x$", {"prefix"}},
      {"domain<a>", "^$", {}},
      {"Domain<b>", "", {"k"}},
      {"domain<>", "", {}},   // a header without key lines
      {"domain<A>", "", {}},  // names are case-sensitive
      {"missing", "", {}},
  };
  Pellisk doc;
  doc.SetData(kLookupDoc);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.pattern);
    EXPECT_EQ(doc.GetNameKeys(c.name, c.pattern), c.want);
  }
}

TEST(PelliskTest, PatternThatDoesNotCompileMatchesNothingSilently) {
  Pellisk doc;
  doc.SetData(kLookupDoc);
  // Each pattern breaks the syntax in its own way: an open group, an open character class, an open
  // group inside a longer pattern, a backslash at the end, and a repeat whose minimum of 2 is
  // above its maximum of 1.
  for (const char* pattern : {"(", "[", "domain<(.+>$", "\\", "a{2,1}"}) {
    SCOPED_TRACE(pattern);
    // RE2 by default logs a pattern it cannot compile to standard error, so silence has to be
    // checked. Both queries run before the captured text is fetched, which also ends the capture.
    testing::internal::CaptureStderr();
    const Strings names = doc.GetNames(pattern);
    const Strings keys = doc.GetNameKeys("domain<a>", pattern);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(names, Strings{});
    EXPECT_EQ(keys, Strings{});
  }
}

TEST(PelliskTest, GetStringFindsOnlyKeysOfTheNamedSection) {
  // GetString gives an empty string for a missing key and for an empty value alike. The values in
  // kLookupDoc are all non-empty, so an empty result here means that the lookup missed.
  const struct {
    const char* name;
    const char* key;
    const char* want;
  } cases[] = {
      {"", "t", "0"},
      {"domain<a>", "domain", "example.com"},
      {"Domain<b>", "k", "1"},
      {"domain<a>", "t", ""},  // implicit keys are not in named sections
      {"", "domain", ""},
      {"domain<a>", "Domain", ""},
      {"domain<b>", "k", ""},
      {"missing", "k", ""},
  };
  Pellisk doc;
  doc.SetData(kLookupDoc);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.key);
    EXPECT_EQ(doc.GetString(c.name, c.key), c.want);
  }
}

TEST(SpaceTest, SpaceAtAndTrimSpaceKnowExactlyTheWhiteSpaceCharacters) {
  // The true rows are the full set of characters with the White_Space property. The false rows
  // hold close neighbours, such as U+0084 beside U+0085, and malformed forms: single Latin-1
  // bytes, truncated sequences and overlong spellings. U+0000 needs the sv suffix, since a plain
  // literal would end at its first NUL and give an empty view.
  const struct {
    const char* name;
    std::string_view bytes;
    bool space;
  } cases[] = {
      {"U+0009", "\t", true},
      {"U+000A", "\n", true},
      {"U+000B", "\v", true},
      {"U+000C", "\f", true},
      {"U+000D", "\r", true},
      {"U+0020", " ", true},
      {"U+0085", "\xC2\x85", true},
      {"U+00A0", "\xC2\xA0", true},
      {"U+1680", "\xE1\x9A\x80", true},
      {"U+2000", "\xE2\x80\x80", true},
      {"U+2001", "\xE2\x80\x81", true},
      {"U+2002", "\xE2\x80\x82", true},
      {"U+2003", "\xE2\x80\x83", true},
      {"U+2004", "\xE2\x80\x84", true},
      {"U+2005", "\xE2\x80\x85", true},
      {"U+2006", "\xE2\x80\x86", true},
      {"U+2007", "\xE2\x80\x87", true},
      {"U+2008", "\xE2\x80\x88", true},
      {"U+2009", "\xE2\x80\x89", true},
      {"U+200A", "\xE2\x80\x8A", true},
      {"U+2028", "\xE2\x80\xA8", true},
      {"U+2029", "\xE2\x80\xA9", true},
      {"U+202F", "\xE2\x80\xAF", true},
      {"U+205F", "\xE2\x81\x9F", true},
      {"U+3000", "\xE3\x80\x80", true},

      {"U+0000", "\0"sv, false},
      {"U+001C", "\x1C", false},
      {"U+001F", "\x1F", false},
      {"U+0084", "\xC2\x84", false},
      {"U+00A1", "\xC2\xA1", false},
      {"U+180E", "\xE1\xA0\x8E", false},
      {"U+1681", "\xE1\x9A\x81", false},
      {"U+200B", "\xE2\x80\x8B", false},
      {"U+2027", "\xE2\x80\xA7", false},
      {"U+202E", "\xE2\x80\xAE", false},
      {"U+205E", "\xE2\x81\x9E", false},
      {"U+2060", "\xE2\x81\xA0", false},
      {"U+3001", "\xE3\x80\x81", false},
      {"U+FEFF byte-order mark", "\xEF\xBB\xBF", false},
      {"Latin-1 no-break space", "\xA0", false},
      {"Latin-1 next line", "\x85", false},
      {"lone continuation byte", "\x80", false},
      {"U+00A0 truncated", "\xC2", false},
      {"U+3000 truncated", "\xE3\x80", false},
      {"U+2028 truncated", "\xE2\x80", false},
      {"overlong U+0020", "\xC0\xA0", false},
      {"overlong U+0020, 3 bytes", "\xE0\x80\xA0", false},
      {"overlong U+00A0, 3 bytes", "\xE0\x82\xA0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SpaceAt answers with a length, so a space must give its full byte count: 1 for a tab, 2 for
    // U+00A0, 3 for U+3000.
    const std::size_t want = c.space ? c.bytes.size() : 0;
    const std::string before = std::string(c.bytes) + "x";
    const std::string after = "ab" + std::string(c.bytes);
    EXPECT_EQ(SpaceAt(before, 0), want);
    // Here the character ends exactly where the text ends, so a bounds check that is off by one
    // would miss it. For the truncated rows it checks that a missing byte is not assumed.
    EXPECT_EQ(SpaceAt(after, 2), want);
    EXPECT_EQ(SpaceAt(after + "x", 2), want);

    const std::string both = std::string(c.bytes) + "x" + std::string(c.bytes);
    EXPECT_EQ(TrimSpace(both), c.space ? "x" : both);
  }
}

// A position equal to the size or beyond it is allowed and gives 0; the last case is 4 past the
// end.
TEST(SpaceTest, SpaceAtPastTheEndIsZero) {
  EXPECT_EQ(SpaceAt("", 0), 0u);
  EXPECT_EQ(SpaceAt(" ", 1), 0u);
  EXPECT_EQ(SpaceAt(" ", 5), 0u);
}

TEST(SpaceTest, TrimSpaceRemovesWholeCharactersOnly) {
  // Trimming from the end has to find where a character starts, and that is where stray bytes
  // could mislead it. In "x", E3 80 80, 80 the final byte belongs to no character, so trimming
  // stops there and the U+3000 before it stays. With the stray byte before the U+3000, the space
  // goes and the stray byte stays.
  const struct {
    const char* name;
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"empty", "", ""},
      {"all ASCII space", " \t\r\n\v\f", ""},
      {"all wide space", "\xE3\x80\x80\xC2\xA0\xE2\x80\xA8", ""},
      {"mixed space around", "\xE3\x80\x80 \xC2\xA0x\xC2\x85\t\xE2\x80\xA8",
       "x"},
      {"inner space kept", " a \xE3\x80\x80 b ", "a \xE3\x80\x80 b"},
      {"stray continuation after a space", "x\xE3\x80\x80\x80",
       "x\xE3\x80\x80\x80"},
      {"stray continuation after no-break space", "x\xC2\xA0\xA0",
       "x\xC2\xA0\xA0"},
      {"stray continuation before a space", "x\x80\xE3\x80\x80", "x\x80"},
      {"truncated lead byte before a space", "x\xF0\xE3\x80\x80", "x\xF0"},
      {"truncated 3-byte lead before a space", "x\xE2\xE3\x80\x80", "x\xE2"},
      {"truncated space at the end", " x\xE3\x80", "x\xE3\x80"},
      {"truncated space after a space", "x\xE3\x80\x80\xE3\x80",
       "x\xE3\x80\x80\xE3\x80"},
      {"space then stray continuation at the start", "\xE3\x80\x80\x80x",
       "\x80x"},
      {"stray continuation at the start", "\x80\xE3\x80\x80x",
       "\x80\xE3\x80\x80x"},
      {"byte-order mark stays", "\xEF\xBB\xBF x ", "\xEF\xBB\xBF x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Escape(TrimSpace(c.text)), Escape(c.want));
  }
}

TEST(PelliskWriterTest, StringWritesTextThatReadsBackTheSame) {
  // A value that starts or ends with a space, tab, form feed or carriage return is written in
  // quotes, since the trim on reading would strip it. A value already wrapped in quotes gets an
  // extra pair for the reader to take off: backquotes around a double-quoted value, double quotes
  // around the others. A lone '"' needs none, as the reader removes pairs only from 2 bytes up. "k
  // = " is trimmed to 3 bytes when read back, just long enough not to be skipped.
  const struct {
    const char* name;
    std::string_view doc;
    std::string_view want;
  } cases[] = {
      {"no keys at all", "# comment\n[ ]", ""},
      {"sections without keys", "[a]\n[b]", "[a]\n\n[b]"},
      {"implicit keys first", "k=v\n[a]\nx=y", "k = v\n\n[a]\nx = y"},
      {"header on the first line", "[a]\nk=v\n[b]\nj=w",
       "[a]\nk = v\n\n[b]\nj = w"},
      {"empty value", "k =", "k = "},
      {"keys as read", "two words=v\na\tb=c\nkey value\n[k] = v",
       "two words = v\na\tb = c\nkey = value\n[k] = v"},
      {"leading space", "k = \" x\"", "k = \" x\""},
      {"trailing space", "k = \"x \"", "k = \"x \""},
      {"only spaces", "k = \"  \"", "k = \"  \""},
      {"leading tab", "k = \"\tx\"", "k = \"\tx\""},
      {"trailing form feed", "k = \"x\f\"", "k = \"x\f\""},
      {"trailing carriage return", "k = \"x\r\"", "k = \"x\r\""},
      {"space before single quotes", "k = \" 'x'\"", "k = \" 'x'\""},
      {"space before a quote", "k = '\"x '", "k = \"\"x \""},
      {"double-quoted value", "k = \"\"x\"\"", "k = `\"x\"`"},
      {"double-quoted spaces", "k = '\" x \"'", "k = `\" x \"`"},
      {"two double quotes", "k = '\"\"'", "k = `\"\"`"},
      {"single-quoted value", "k = \"'x'\"", "k = \"'x'\""},
      {"two single quotes", "k = \"''\"", "k = \"''\""},
      {"backquoted value", "k = \"`x`\"", "k = \"`x`\""},
      {"one quote alone", "k = \"\"\"", "k = \""},
      {"mixed quotes", "k = \"x'", "k = \"x'"},
      {"quotes inside", "k = \"a\" \"b\"", "k = a\" \"b"},
      {"carriage return inside", "k = a\rb", "k = a\rb"},
      {"bracket key, value with leading space", "[k = \" x]\"", "[k = \" x]\""},
      {"bracket key, value without bracket", "[k = \"x\"", "[k = x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pellisk doc;
    doc.SetData(c.doc);
    const std::string text = doc.String();
    EXPECT_EQ(Escape(text), Escape(c.want));
    // The exact text is not enough by itself: this checks that the reader gets the same document
    // from it.
    EXPECT_EQ(DumpOf(text), Dump(doc));
  }
}

// The losses documented at Pellisk::String.
TEST(PelliskWriterTest, KnownLossesOfTheRoundTrip) {
  // Two kinds of loss are pinned. White space that is written without quotes, such as a vertical
  // tab or U+3000, is trimmed on the next reading, and that can expose a pair of quotes which is
  // then removed too. A key starting with '[' whose value ends with ']' is written as a line that
  // reads as a header: key "[k" with value "x]" becomes the section "k = x", and the keys after it
  // move there.
  const struct {
    const char* name;
    std::string_view doc;
    std::string_view read;     // dump of doc
    std::string_view written;  // String()
    std::string_view reread;   // dump of what String() wrote
  } cases[] = {
      {"vertical tab at the end", "k = \"x\v\"", "[]\n  k=<x\\v>\n", "k = x\v",
       "[]\n  k=<x>\n"},
      {"vertical tab at the start", "k = \"\vx\"", "[]\n  k=<\\vx>\n",
       "k = \vx", "[]\n  k=<x>\n"},
      {"U+3000 at the start", "k = \"\xE3\x80\x80x\"",
       "[]\n  k=<\\xE3\\x80\\x80x>\n", "k = \xE3\x80\x80x", "[]\n  k=<x>\n"},
      {"U+00A0 at the end", "k = \"x\xC2\xA0\"", "[]\n  k=<x\\xC2\\xA0>\n",
       "k = x\xC2\xA0", "[]\n  k=<x>\n"},
      {"U+2028 at the end", "k = \"x\xE2\x80\xA8\"",
       "[]\n  k=<x\\xE2\\x80\\xA8>\n", "k = x\xE2\x80\xA8", "[]\n  k=<x>\n"},
      {"quotes exposed by the trim", "k = \"\xE3\x80\x80'q'\"",
       "[]\n  k=<\\xE3\\x80\\x80'q'>\n", "k = \xE3\x80\x80'q'",
       "[]\n  k=<q>\n"},
      {"bracket key, bracket value", "[k = \"x]\"", "[]\n  [k=<x]>\n",
       "[k = x]", "[]\n[k = x]\n"},
      {"keys after it move", "[s]\n[k = \"v]\"\nnext = 1",
       "[]\n[s]\n  [k=<v]>\n  next=<1>\n", "[s]\n[k = v]\nnext = 1",
       "[]\n[s]\n[k = v]\n  next=<1>\n"},
      {"existing section re-opened",
       "[k = v]\nold = 1\n[s]\n[k = \"v]\"\nnew = 2",
       "[]\n[k = v]\n  old=<1>\n[s]\n  [k=<v]>\n  new=<2>\n",
       "[k = v]\nold = 1\n\n[s]\n[k = v]\nnew = 2",
       "[]\n[k = v]\n  old=<1>\n  new=<2>\n[s]\n"},
      {"vertical tab after the bracket", "[k = \"x]\v\"", "[]\n  [k=<x]\\v>\n",
       "[k = x]\v", "[]\n[k = x]\n"},
      {"vertical tab before the value", "[k = \"\vx]\"", "[]\n  [k=<\\vx]>\n",
       "[k = \vx]", "[]\n[k = \\vx]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pellisk doc;
    doc.SetData(c.doc);
    // Checks first that the value did enter the document whole, so that a difference further down
    // comes from writing and reading back.
    EXPECT_EQ(Dump(doc), c.read);
    const std::string text = doc.String();
    // The text is compared byte for byte, so a change in what String() puts in quotes fails here
    // and the table has to follow it.
    EXPECT_EQ(Escape(text), Escape(c.written));
    EXPECT_EQ(DumpOf(text), c.reread);
  }
}

}  // namespace
}  // namespace pellisk
