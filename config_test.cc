#include "config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarix {
namespace {

std::string Fixture(const std::string& name) {
  return std::string(ZARIX_SOURCE_DIR) + "/testdata/config/" + name;
}

std::string Describe(const std::vector<DomainConfig>& list) {
  std::string out;
  for (const DomainConfig& d : list) {
    out += d.Prefix + "@" + d.Domain + (d.Type == "A" ? "" : "/" + d.Type) + " ";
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
  struct Case {
    const char* file;
    const char* token;
    const char* domains;  // "prefix@domain[/TYPE] " per record, in order
    bool empty;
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
      {"incomplete_sections.ini", "12345,abcdef",
       "b@b.example d@d.example ", false},
      // Only ^domain<.+>$, case-sensitive, with something in the brackets.
      {"section_names.ini", "1,t", "z@z.example ", false},
      // A repeated header is one section: the first values win.
      {"repeated_section.ini", "1,t", "first@first.example ", false},
      {"quoted_values.ini", "12345,a,b c", "@@example.com ", false},
      {"no_domain.ini", "12345,abcdef", "", true},
      // Letters of the type in either case; missing or empty is A.
      {"record_types.ini", "1,t",
       "a@example.com b@example.com/AAAA c@example.com/AAAA d@example.com "
       "e@example.com ",
       false},
      {"sources.ini", "1,t", "home@example.com/AAAA ", false,
       "iface:ppp0 https://4.example/ip ", "iface:eth0 http://6.example/ "},
      // Nothing read: no defaults either.
      {"missing.ini", "", "", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result<Config> config = GetIniConfig(Fixture(c.file));
    ASSERT_TRUE(config.ok()) << config.status.message();
    EXPECT_EQ(config.value.LoginToken, c.token);
    EXPECT_EQ(Describe(config.value.DomainList), c.domains);
    EXPECT_EQ(config.value.Empty(), c.empty);
    EXPECT_EQ(Describe(config.value.Ipv4From), c.ipv4_from);
    EXPECT_EQ(Describe(config.value.Ipv6From), c.ipv6_from);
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
      {"bad_ipv4_from.ini",
       "[common] ipv4_from: \"api.ipify.org\" is neither an http:// or "
       "https:// URL nor iface:NAME"},
      {"bad_ipv6_from.ini", "[common] ipv6_from: \"iface:\" names no interface"},
      {"separators_only.ini", "[common] ipv6_from: no source in the list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result<Config> config = GetIniConfig(Fixture(c.file));
    EXPECT_FALSE(config.ok());
    EXPECT_EQ(config.status.message(), c.error);
    EXPECT_TRUE(config.value.Empty());
  }
}

TEST(ConfigTest, DirectoryReadsAsEmpty) {
  Result<Config> config = GetIniConfig(ZARIX_SOURCE_DIR);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config.value.LoginToken, "");
  EXPECT_TRUE(config.value.DomainList.empty());
}

}  // namespace
}  // namespace zarix
