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
  for (const DomainConfig& d : list) out += d.Prefix + "@" + d.Domain + " ";
  return out;
}

TEST(ConfigTest, ReadsFixtures) {
  struct Case {
    const char* file;
    const char* token;
    const char* domains;  // "prefix@domain " per record, in order
    bool empty;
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
      {"missing.ini", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Config config;
    std::tie(config.LoginToken, config.DomainList) =
        GetIniConfig(Fixture(c.file));
    EXPECT_EQ(config.LoginToken, c.token);
    EXPECT_EQ(Describe(config.DomainList), c.domains);
    EXPECT_EQ(config.Empty(), c.empty);
  }
}

TEST(ConfigTest, DirectoryReadsAsEmpty) {
  auto [token, domains] = GetIniConfig(ZARIX_SOURCE_DIR);
  EXPECT_EQ(token, "");
  EXPECT_TRUE(domains.empty());
}

}  // namespace
}  // namespace zarix
