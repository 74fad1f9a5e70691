/*
 * Checks how an INI file becomes a Config by running GetIniConfig on stored fixtures, on files the
 * tests write, and on a folder, a pipe and a FIFO. Tables pair an input with what it must yield,
 * either values read back or the exact error text. The helpers flatten lists of records and
 * sources into one string, so a single comparison covers count, order and content. Outcomes come
 * in three kinds: a filled Config, an error, or a successful Result holding nothing, as for an
 * oversized file. Tests that write their own input must also order writer and reader, closing a
 * stream or pipe end in time.
 */
#include "config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "status_matchers.h"

namespace zarix {
namespace {

// Builds the path without checking that the file exists. A mistyped name gives no error of its
// own: GetIniConfig reads a missing file as an empty Config, and only the expected values of the
// case reveal it.
std::string Fixture(const std::string& name) {
  return std::string(ZARIX_SOURCE_DIR) + "/testdata/config/" + name;
}

std::string Describe(const std::vector<DomainConfig>& list) {
  std::string out;
  for (const DomainConfig& d : list) {
    out +=
        d.Prefix + "@" + d.Domain +
        (d.Type == RecordType::kA ? ""
                                  : std::string("/") + RecordTypeName(d.Type)) +
        " ";
  }
  return out;
}

std::string Describe(const std::vector<AddressSource>& sources) {
  std::string out;
  for (const AddressSource& s : sources) {
    out += (s.kind == AddressSource::Kind::kInterface ? "iface:" : "") +
           s.target + " ";
  }
  return out;
}

TEST(ConfigTest, ReadsFixtures) {
  const std::string v4 = "https://api.ipify.org/ ";
  const std::string v6 = "https://api6.ipify.org/ ";
  // Rows may stop early, and the members they leave out take the initializers given here. New
  // members belong at the end with a default, or the existing rows would fill the wrong fields.
  struct Case {
    const char* file;
    const char* token;
    const char* domains;  // "prefix@domain[/TYPE] " per record, in order
    bool empty;
    const char* key_pair = "";  // "SecretId:SecretKey", or "" when unset
    // These defaults are the sources the reader supplies when the file names none, so a short row
    // also checks that the defaults were filled in. The row for missing.ini has to spell out empty
    // strings to override them.
    std::string ipv4_from = "https://api.ipify.org/ ";
    std::string ipv6_from = "https://api6.ipify.org/ ";
  } cases[] = {
      {"complete.ini", "12345,abcdef", "home@example.com nas@example.org ",
       false},
      // A token needs both halves; the domains do not make up for it.
      {"empty_token.ini", "", "home@example.com ", true},
      // Keys before the first header are not [common].
      {"keys_before_header.ini", "", "home@example.com ", true},
      // Sections missing domain or prefix drop out; the order stays.
      {"incomplete_sections.ini", "12345,abcdef", "b@b.example d@d.example ",
       false},
      // Only ^domain<.+>$, case-sensitive, with something in the brackets.
      {"section_names.ini", "1,t", "z@z.example ", false},
      // A repeated header is one section: the first values win.
      {"repeated_section.ini", "1,t", "first@first.example ", false},
      {"quoted_values.ini", "12345,a,b c", "@@example.com ", false},
      // Names that are not UTF-8 still match ^domain<.+>$.
      {"legacy_encodings.ini", "1,t",
       "home@gbk.example cafe@latin1.example ok@utf8.example ", false},
      {"no_domain.ini", "12345,abcdef", "", true},
      // Letters of the type in either case; missing or empty is A.
      {"record_types.ini", "1,t",
       "a@example.com b@example.com/AAAA c@example.com/AAAA d@example.com "
       "e@example.com ",
       false},
      {"sources.ini", "1,t", "home@example.com/AAAA ", false, "",
       "iface:ppp0 https://4.example/ip ", "iface:eth0 http://6.example/ "},
      // Nothing read: no defaults either.
      {"missing.ini", "", "", true, "", "", ""},
      // A key pair stands in for the token.
      {"key_pair.ini", "", "home@example.com home@example.com/AAAA ", false,
       "AKIDconfigTestId:configTestKey"},
      {"key_pair_and_token.ini", "12345,abcdef", "home@example.com ", false,
       "AKIDconfigTestId:configTestKey"},
      {"key_pair_no_domain.ini", "", "", true,
       "AKIDconfigTestId:configTestKey"},
      {"empty_key_pair.ini", "12345,abcdef", "home@example.com ", false},
  };
  for (const Case& c : cases) {
    // Adds the fixture's name to a failure inside this pass, as the assertions below are the same
    // for all rows.
    SCOPED_TRACE(c.file);
    Result<Config> config = GetIniConfig(Fixture(c.file));
    // An ASSERT because value() below needs a successful Result. It ends the whole test, so the
    // rows after a failing one are not run, whereas a failed EXPECT lets the loop go on.
    ASSERT_THAT(config, test::IsOk());
    EXPECT_EQ(config.value().LoginToken, c.token);
    EXPECT_EQ(Describe(config.value().DomainList), c.domains);
    EXPECT_EQ(config.value().Empty(), c.empty);
    // Only a pair with both halves empty becomes "". A half pair would show as "id:" or ":key" and
    // fail the comparison instead of passing for unset.
    const std::string key_pair =
        config.value().SecretId.empty() && config.value().SecretKey.empty()
            ? ""
            : config.value().SecretId + ":" + config.value().SecretKey;
    EXPECT_EQ(key_pair, c.key_pair);
    // Ties the choice of API to the key pair alone. In key_pair_and_token.ini the token is read
    // back as well, yet UsesApi3 must still be true.
    EXPECT_EQ(config.value().UsesApi3(), !key_pair.empty());
    EXPECT_EQ(Describe(config.value().Ipv4From), c.ipv4_from);
    EXPECT_EQ(Describe(config.value().Ipv6From), c.ipv6_from);
  }
}

// An unusable value of a new setting is an error naming the section, the
// key and what is wrong, never a silent skip, whatever else the file lacks.
TEST(ConfigTest, UnusableSettingsAreErrors) {
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {"bad_type.ini", "[domain<mail>] type: \"MX\" is not A or AAAA"},
      {"bad_type_incomplete_section.ini",
       "[domain<half>] type: \"AAAAA\" is not A or AAAA"},
      // A name that would not read back on a terminal is quoted.
      {"bad_type_control_name.ini",
       "[\"domain<\\x1b[2J>\"] type: \"MX\" is not A or AAAA"},
      {"bad_type_gbk_name.ini",
       "[\"domain<\\xbc\\xd2>\"] type: \"TXT\" is not A or AAAA"},
      {"bad_ipv4_from.ini",
       "[common] ipv4_from: \"api.ipify.org\" is neither an http:// or "
       "https:// URL nor iface:NAME"},
      {"bad_ipv6_from.ini",
       "[common] ipv6_from: \"iface:\" names no interface"},
      {"bad_prefix_length.ini",
       "[common] ipv6_prefix_length: \"129\" is not a number from 1 to 128"},
      {"bad_ipv6_host_prefix_bits.ini",
       "[domain<nas>] ipv6_host: \"::1:0:0:0:1234\" sets bits of the 64-bit "
       "prefix"},
      {"bad_ipv6_host_mac_long_prefix.ini",
       "[domain<camera>] ipv6_host: \"00:11:32:12:34:56\" a MAC address "
       "gives a 64-bit host part, which needs a prefix of at most 64 bits"},
      {"bad_ipv6_host_a_record.ini",
       "[domain<nas>] ipv6_host: only a section of type AAAA takes one"},
      {"bad_site.ini", "[common] site: \"com\" is neither cn nor intl"},
      {"bad_ca_file.ini",
       "[common] ca_file: \"/nonexistent/zarix-ca.pem\" does not exist"},
      {"ca_file_folder.ini",
       "[common] ca_file: \"/\" is a folder; name it with ca_path"},
      {"bad_ca_path.ini", "[common] ca_path: \"/dev/null\" is not a folder"},
      {"bad_site_intl_token.ini",
       "[common] site: the international site needs a key pair (secret_id "
       "and secret_key); its API takes no token"},
      {"separators_only.ini", "[common] ipv6_from: no source in the list"},
      // The A record of the same name is another record; the second AAAA
      // section is not.
      {"duplicate_record.ini",
       "[domain<nas>] prefix: the AAAA record \"home.example.com\" is "
       "already kept by [domain<router>]; one section per record"},
      {"bad_line_empty.ini",
       "[domain<home>] line: empty; the line's name as DNSPod lists it "
       "(默认, 电信, 联通, ...) or its id, or no line key"},
      {"duplicate_line.ini",
       "[domain<again>] prefix: the A record \"home.example.com（电信）\" is "
       "already kept by [domain<telecom>]; one section per record"},
      {"line_and_no_line.ini",
       "[domain<telecom>] line: the A records \"home.example.com\" of "
       "[domain<any>] and [domain<telecom>] could be the same record; give "
       "each of them a line"},
      {"unknown_account.ini",
       "[domain<home>] account: \"office\" names no section "
       "[account<office>]"},
      {"empty_account.ini",
       "[domain<home>] account: empty; the NAME of an [account<NAME>] "
       "section, or no account key for [common]'s"},
      {"account_without_token.ini",
       "[account<office>] token: missing; an account needs id and token, or "
       "secret_id and secret_key"},
      {"account_half_key_pair.ini",
       "[account<office>] secret_key: missing; secret_id and secret_key go "
       "together"},
      // With accounts in the file, a record left to an empty [common] would
      // never be updated.
      {"record_without_account.ini",
       "[domain<home>] account: missing; [common] holds no id and token nor "
       "key pair, so name an account"},
      {"bad_create.ini", "[domain<home>] create: \"maybe\" is not yes or no"},
      {"bad_ttl.ini",
       "[domain<home>] ttl: \"0\" is not a number of seconds from 1 to "
       "604800"},
      {"record_sources_wrong_family.ini",
       "[domain<home>] ipv6_from: only a section of type AAAA takes one"},
      {"record_sources_empty.ini",
       "[domain<home>] ipv4_from: empty; leave the key out to use [common]'s"},
      {"record_sources_bad.ini",
       "[domain<home>] ipv4_from: \"wan1\" is neither an http:// or "
       "https:// URL nor iface:NAME"},
      {"record_prefix_length_bad.ini",
       "[domain<home>] ipv6_prefix_length: \"0\" is not a number from 1 to "
       "128"},
      // The half given is a secret: the text names only the missing one.
      {"secret_id_only.ini",
       "[common] secret_key: missing; secret_id and secret_key go together"},
      {"secret_key_only.ini",
       "[common] secret_id: missing; secret_id and secret_key go together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result<Config> config = GetIniConfig(Fixture(c.file));
    // An EXPECT, not an ASSERT, so that one file wrongly accepted does not hide the results of the
    // rows after it.
    EXPECT_FALSE(config.ok());
    // Compares the whole text, not a part of it. This pins the section, the key and the quoting,
    // and for half a key pair it also proves that the half that was given does not appear in the
    // message.
    EXPECT_EQ(config.status.message(), c.error);
  }
}

TEST(ConfigTest, ReadsLines) {
  Result<Config> config = GetIniConfig(Fixture("lines.ini"));
  ASSERT_THAT(config, test::IsOk());
  std::vector<std::string> got;
  for (const DomainConfig& d : config.value().DomainList) {
    // Label adds the line in full-width brackets only when one is set, so the third record, which
    // has none, reads as the bare name. The last one shows that a line id containing '=' survives
    // as the value "10=1" and is not cut at its second '='.
    got.push_back(d.Label() + " " + RecordTypeName(d.Type));
  }
  EXPECT_THAT(got, testing::ElementsAre("home.example.com（电信） A",
                                        "home.example.com（联通） A",
                                        "home.example.com AAAA",
                                        "nas.example.com（10=1） A"));
}

// Accounts, and the settings a record section may take for itself: its
// own sources and prefix length, and creation.
TEST(ConfigTest, ReadsAccountsAndRecordSettings) {
  Result<Config> config = GetIniConfig(Fixture("accounts.ini"));
  ASSERT_THAT(config, test::IsOk());
  const Config& c = config.value();
  // The two size checks guard the fixed indexes used below, Accounts[0] and DomainList[2], which
  // would otherwise read past the end of a shorter list.
  ASSERT_EQ(c.DomainList.size(), 4u);
  ASSERT_EQ(c.Accounts.size(), 1u);
  EXPECT_EQ(c.Accounts[0].Name, "office");
  EXPECT_TRUE(c.Accounts[0].UsesApi3());
  // The site belongs to the account: office is international while the Site of [common], checked
  // below, stays kChina.
  EXPECT_EQ(c.Accounts[0].Site, ApiSite::kInternational);
  EXPECT_EQ(c.LoginToken, "4242,family-token");
  EXPECT_EQ(c.Site, ApiSite::kChina);

  std::vector<std::string> got;
  for (const DomainConfig& d : c.DomainList) {
    std::string sources;
    // SourcesFor returns the record's own list if it has one and otherwise the Config's list for
    // the family of its type. The expected texts cover both outcomes, along with a list of two
    // sources whose order must hold.
    for (const AddressSource& s : c.SourcesFor(d)) sources += s.target + " ";
    got.push_back(d.Label() + " account=" + d.Account +
                  " index=" + std::to_string(c.AccountIndex(d)) +
                  " from=" + sources + "create=" + (d.Create ? "yes" : "no") +
                  " ttl=" + std::to_string(d.CreateTtl));
  }
  EXPECT_THAT(
      got, testing::ElementsAre(
               "home.example.com（电信） account= index=0 from=wan1 create=no "
               "ttl=600",
               "home.example.com（联通） account= index=0 from=wan2 "
               "https://echo.example.net/ create=no ttl=600",
               "vpn.example.org account=office index=1 from=wan2 create=yes "
               "ttl=120",
               "www.example.com account= index=0 from=https://api.ipify.org/ "
               "create=no ttl=600"));
  // The record's own prefix length joins its host part.
  EXPECT_EQ(c.PrefixLengthFor(c.DomainList[2]), 56);
  // With 56 bits kept, the first three groups stay whole and the fourth, bbcc, keeps only its
  // upper 8 bits and becomes bb00. The host part ::1234 then fills the end, and the learned ::7 is
  // dropped.
  EXPECT_EQ(AddressFor(c, c.DomainList[2], "2001:db8:aa:bbcc::7"),
            "2001:db8:aa:bb00::1234");
  EXPECT_FALSE(c.Empty());

  Result<Config> only = GetIniConfig(Fixture("accounts_only.ini"));
  ASSERT_THAT(only, test::IsOk());
  EXPECT_FALSE(only->Empty()) << "a record of an account is work to do";
  // One account section gives two entries, because [common] holds index 0 even without a
  // credential. AccountIndex relies on that place: 0 must go on meaning [common], and the sections
  // start at 1.
  EXPECT_EQ(only->AllAccounts().size(), 2u);
  EXPECT_FALSE(only->AllAccounts()[0].HasCredential());
}

TEST(ConfigTest, ReadsHostPartsPrefixLengthAndSite) {
  Result<Config> homes = GetIniConfig(Fixture("ipv6_hosts.ini"));
  ASSERT_THAT(homes, test::IsOk());
  EXPECT_EQ(homes->Ipv6PrefixLength, 56);
  EXPECT_EQ(homes->Site, ApiSite::kChina);
  ASSERT_EQ(homes->DomainList.size(), 3u);
  std::vector<std::string> addresses;
  for (const DomainConfig& d : homes->DomainList) {
    // The same learned address goes to all three records, so the differences come from their
    // settings alone. The first has no host part and gets the address unchanged. The others keep
    // 56 bits, which turns bbcc into bb00. The last ends in the form a MAC address
    // 00:11:32:12:34:56 takes: ff:fe inserted in the middle and the 02 bit of the first byte
    // flipped, giving 211:32ff:fe12:3456.
    addresses.push_back(AddressFor(*homes, d, "2001:db8:aa:bbcc::7"));
  }
  EXPECT_EQ(addresses, (std::vector<std::string>{
                           "2001:db8:aa:bbcc::7", "2001:db8:aa:bb00::1234",
                           "2001:db8:aa:bb00:211:32ff:fe12:3456"}));

  Result<Config> intl = GetIniConfig(Fixture("site_intl.ini"));
  ASSERT_THAT(intl, test::IsOk());
  EXPECT_EQ(intl->Site, ApiSite::kInternational);
  EXPECT_TRUE(intl->UsesApi3());
}

TEST(ConfigTest, StatusSection) {
  // The rows sit on both sides of the limits: a grace of 86400 is read, while 86401 and -1 are
  // refused. "2m" shows that a number followed by a unit is refused too, and "YES" that the
  // letters of yes may be in upper case.
  const struct {
    const char* section;      // appended to a complete configuration
    const char* error;        // null: read
    const char* listen = "";  // as read back, "" for no server
    bool allow_remote = false;
    std::int64_t grace = 0;
  } cases[] = {
      {"", nullptr, "", false, 0},
      {"[status]\nlisten = 127.0.0.1:8053\n", nullptr, "127.0.0.1:8053", false,
       0},
      {"[status]\nlisten = unix:/run/zarix/status.sock\ngrace = 300\n", nullptr,
       "unix:/run/zarix/status.sock", false, 300},
      {"[status]\nlisten = [::]:8053\nallow_remote = YES\ngrace = 86400\n",
       nullptr, "[::]:8053", true, 86400},
      {"[status]\ngrace = 10\n",
       "[status] listen: missing; 127.0.0.1:PORT, [::1]:PORT or unix:/PATH"},
      {"[status]\nlisten = localhost:8053\n",
       "[status] listen: \"localhost:8053\": not a numeric IPv4 address "
       "before the port"},
      {"[status]\nlisten = 192.168.1.2:8053\n",
       "[status] listen: \"192.168.1.2:8053\" is not a loopback address; set "
       "allow_remote = yes to serve other machines"},
      {"[status]\nlisten = 192.168.1.2:8053\nallow_remote = no\n",
       "[status] listen: \"192.168.1.2:8053\" is not a loopback address; set "
       "allow_remote = yes to serve other machines"},
      {"[status]\nlisten = 127.0.0.1:8053\nallow_remote = maybe\n",
       "[status] allow_remote: \"maybe\" is not yes or no"},
      {"[status]\nlisten = 127.0.0.1:8053\ngrace = 86401\n",
       "[status] grace: \"86401\" is not a number of seconds from 0 to 86400"},
      {"[status]\nlisten = 127.0.0.1:8053\ngrace = -1\n",
       "[status] grace: \"-1\" is not a number of seconds from 0 to 86400"},
      {"[status]\nlisten = 127.0.0.1:8053\ngrace = 2m\n",
       "[status] grace: \"2m\" is not a number of seconds from 0 to 86400"},
  };
  const char* dir = std::getenv("TEST_TMPDIR");
  // The process ID keeps test processes that run at the same time from overwriting each other's
  // file. Within this test the cases share the one path.
  const std::string path = std::string(dir ? dir : "/tmp") + "/zarix-status-" +
                           std::to_string(getpid()) + ".ini";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and closed before GetIniConfig opens the file. Opening it also truncates what the previous
    // case wrote. The part before c.section is a complete configuration, so an error can come only
    // from the section under test.
    std::ofstream(path) << "[common]\nid = 1\ntoken = t\n\n[domain<www>]\n"
                           "domain = example.com\nprefix = www\n\n"
                        << c.section;
    Result<Config> config = GetIniConfig(path);
    if (c.error != nullptr) {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.status.message(), c.error);
      // A refused file has no value to look at, so the checks below are for accepted ones.
      continue;
    }
    ASSERT_THAT(config, test::IsOk());
    const std::optional<StatusSettings>& status = config->StatusServer;
    EXPECT_EQ(status ? status->listen.Text() : "", c.listen);
    // Without a [status] section the optional is empty, and reading through it below would be
    // undefined.
    if (!status) continue;
    EXPECT_EQ(status->allow_remote, c.allow_remote);
    EXPECT_EQ(status->grace, c.grace);
  }
  std::remove(path.c_str());
}

// The path exists but is a folder, not a file. It must count as nothing to read, giving a
// successful Result with neither token nor records.
TEST(ConfigTest, DirectoryReadsAsEmpty) {
  Result<Config> config = GetIniConfig(ZARIX_SOURCE_DIR);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config.value().LoginToken, "");
  EXPECT_TRUE(config.value().DomainList.empty());
}

// Reads in binary mode so the bytes reach the caller unchanged. A fixture that cannot be opened
// gives "" and no error, so a caller that depends on the content has to check for that.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(Fixture(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ConfigTest, FileLargerThanOneMebibyteReadsAsEmpty) {
  const std::string complete = ReadFixture("complete.ini");
  ASSERT_FALSE(complete.empty());
  const std::string path = testing::TempDir() + "/zarix_config_size.ini";
  // The limit is inclusive: 1048576 bytes are read, 1048577 are not. Above it the whole file is
  // ignored, not cut short. The settings stand at the start, so a reader that merely stopped at
  // the limit would still return the token and fail the second and third case.
  const struct {
    const char* name;
    std::size_t size;
    bool read;
  } cases[] = {
      {"exactly 1 MiB", 1u << 20, true},
      {"one byte over", (1u << 20) + 1, false},
      {"far over", 8u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The complete configuration, then a comment line filling the rest.
    std::string text = complete + "\n#";
    // Brings the text to exactly c.size bytes. The subtraction is unsigned, so the fixture plus
    // the two characters added above must be no longer than the smallest size in the table, or it
    // would wrap to a huge count.
    text.append(c.size - text.size(), 'x');
    {
      // The inner block destroys the stream, and so flushes and closes the file, before it is
      // read. With the tail still buffered, the file could look smaller than the case intends.
      std::ofstream out(path, std::ios::binary);
      out << text;
    }
    Result<Config> config = GetIniConfig(path);
    ASSERT_THAT(config, test::IsOk());
    EXPECT_EQ(config.value().LoginToken, c.read ? "12345,abcdef" : "");
    EXPECT_EQ(Describe(config.value().DomainList),
              c.read ? "home@example.com nas@example.org " : "");
  }
  std::remove(path.c_str());
}

TEST(ConfigTest, ReadsAPipeAsAShellPassesIt) {
  // What `zarix -c <(cat complete.ini)` hands over: /dev/fd/N, the read end
  // of a pipe, with the writer perhaps not yet started.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0) << std::strerror(errno);
  // If the reader gives up early, the write below finds no read end left. By default SIGPIPE would
  // then kill the whole test program; ignored, it lets write return an error. The setting stays in
  // force for the process after this test.
  std::signal(SIGPIPE, SIG_IGN);
  // The text is moved into the thread, but fds is captured by reference, so the thread must be
  // joined before this function returns.
  std::thread writer([&fds, text = ReadFixture("complete.ini")] {
    // The delay makes it likely that the reader meets an empty pipe first. It must wait for data
    // there, not take the lack of it for an empty file.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const ssize_t n = write(fds[1], text.data(), text.size());
    (void)n;  // the reader's outcome tells
    // Closing the write end is what gives the reader its end of file. Left open, it would keep a
    // reader that reads to the end waiting.
    close(fds[1]);
  });
  Result<Config> config = GetIniConfig("/dev/fd/" + std::to_string(fds[0]));
  // Closed before the join on purpose: once no read end is left, a writer still blocked on a full
  // pipe fails and returns, so join cannot hang.
  close(fds[0]);
  writer.join();
  EXPECT_EQ(config.value().LoginToken, "12345,abcdef");
  EXPECT_EQ(Describe(config.value().DomainList),
            "home@example.com nas@example.org ");
}

TEST(ConfigTest, FifoWithoutWriterReadsAsEmpty) {
  const std::string fifo = testing::TempDir() + "/zarix_config_fifo";
  // Clears a FIFO left by an interrupted run, since mkfifo fails when the path already exists.
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // Opening a FIFO for reading normally blocks until someone opens it for writing. Reading on a
  // second thread lets the test notice such a hang and report it.
  std::future<Result<Config>> read =
      std::async(std::launch::async, [&fifo] { return GetIniConfig(fifo); });
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Records the failure without returning. A future from std::async waits for its task when
    // destroyed, so leaving now would hang on the same blocked read.
    ADD_FAILURE() << "reading the configuration waits for a writer";
    // Be that writer, so that the read and the test can end.
    close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  }
  Result<Config> config = read.get();
  // A FIFO nobody writes to is treated like a missing file: success with nothing to do, not an
  // error.
  EXPECT_TRUE(config.ok());
  EXPECT_TRUE(config.value().Empty());
  std::remove(fifo.c_str());
}

}  // namespace
}  // namespace zarix
