#include "platform/security.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace security_test {
namespace {

TEST(SecurityTest, TheAdministratorTestAnswers) {
  const auto [member, err] = platform::SystemSecurity().IsAdministrator();
  ASSERT_FALSE(err) << err.code << " " << err.message;
  RecordProperty("administrator", member ? "yes" : "no");
}

TEST(SecurityTest, TheTokensAccountHasTheFormsOfTheReport) {
  const auto [account, err] = platform::SystemSecurity().CurrentAccount();
  ASSERT_FALSE(err) << err.code << " " << err.message;

  EXPECT_TRUE(std::regex_match(account.sid, std::regex(R"(S-1-[0-9]+(-[0-9]+)+)"))) << account.sid;
  ASSERT_FALSE(account.name.empty());
  const std::string suffix = "\\" + account.name;
  ASSERT_GT(account.qualified_name.size(), suffix.size()) << account.qualified_name;
  EXPECT_EQ(account.qualified_name.substr(account.qualified_name.size() - suffix.size()), suffix);
  EXPECT_EQ(account.qualified_name.find('\\'), account.qualified_name.size() - suffix.size())
      << "one backslash, between the domain and the name: " << account.qualified_name;
  // The display name may be empty (an account without a full name); it is
  // never the qualified form.
  EXPECT_NE(account.display_name, account.qualified_name);
  RecordProperty("account", account.qualified_name + " " + account.sid + " [" + account.display_name + "]");
}

}  // namespace
}  // namespace security_test
