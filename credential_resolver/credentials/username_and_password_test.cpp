/*
 * Pins down how the user name and password holder lists variables and fills its fields, including
 * the cases where the order of credentials decides the result. The holder writes through
 * references, so the checks read the local strings directly.
 */
#include "credential_resolver/credentials/username_and_password.hpp"

#include <gtest/gtest.h>

namespace korvel::credential_resolver {
namespace {

using types::Credential;

TEST(UsernamePassword, VariablesUserNameFirst) {
  // Two references in one field: U is listed and V is not, since a field contributes just its
  // first.
  std::optional<std::string> user = "x$U y$V";
  std::string pass = "$P";
  EXPECT_EQ(UsernamePasswordResolver(user, pass).variables_to_resolve(), (std::vector<std::string>{"U", "P"}));
  std::optional<std::string> none;
  std::string plain = "secret";
  EXPECT_TRUE(UsernamePasswordResolver(none, plain).variables_to_resolve().empty());
}

TEST(UsernamePassword, WholeFieldIsReplaced) {
  // Text around the reference is lost: the result is alice, not user-alice.
  std::optional<std::string> user = "user-$U";
  std::string pass = "prefix $P suffix";
  UsernamePasswordResolver holder(user, pass);
  // IGNORED has no value but matches neither field, so the call still succeeds.
  ASSERT_TRUE(holder.resolve({Credential{"IGNORED", std::nullopt, false}, Credential{"U", "alice", false},
                              Credential{"P", "s3cret", false}}));
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(pass, "s3cret");
}

TEST(UsernamePassword, PasswordIsMatchedFirstAndFieldsAreReadAgain) {
  std::optional<std::string> user = "$X";
  std::string pass = "$X";
  UsernamePasswordResolver holder(user, pass);
  // The first X fills the password; the second finds only the user name still naming X.
  ASSERT_TRUE(holder.resolve({Credential{"X", "first", false}, Credential{"X", "second", false}}));
  EXPECT_EQ(pass, "first");
  EXPECT_EQ(user, "second");

  std::optional<std::string> u2 = "$A";
  std::string p2 = "$B";
  UsernamePasswordResolver chained(u2, p2);
  // A value that itself holds a reference is matched again by a later credential.
  ASSERT_TRUE(chained.resolve({Credential{"B", "$C", false}, Credential{"C", "deep", false}}));
  EXPECT_EQ(p2, "deep");
  // No credential for A was supplied; the field keeps its reference and resolve still reports
  // success.
  EXPECT_EQ(u2, "$A");
}

TEST(UsernamePassword, CredentialWithoutValue) {
  std::optional<std::string> user = "$U";
  std::string pass = "$P";
  UsernamePasswordResolver holder(user, pass);
  // U matches the user name, so its missing value is an error, and the call returns before writing
  // to either field.
  auto r = holder.resolve({Credential{"U", std::nullopt, false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "Credential \"U\" not received from the backend.");
}

}  // namespace
}  // namespace korvel::credential_resolver
