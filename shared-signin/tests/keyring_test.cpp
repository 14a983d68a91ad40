// Runs under tests/support/with-keyring.sh: a private session bus with an unlocked
// gnome-keyring, so these talk to a real Secret Service.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "platform/credential_store.hpp"
#include "shared_signin/store.hpp"
#include "test_support.hpp"

namespace pelto::signin {
namespace {

constexpr const char* kService = "ex.pelto.desktop.signin";

// What another program sees: the secret-tool lookup by the two attributes alone.
std::string lookup_with_secret_tool() {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      ::popen("secret-tool lookup service ex.pelto.desktop.signin username shared 2>/dev/null", "r"),
      ::pclose);
  if (!pipe) return "<popen failed>";
  std::string out;
  std::array<char, 4096> buffer;
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

class CredentialEntry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(delete_shared_record(context_)); }
  void TearDown() override { (void)delete_shared_record(context_); }

  testing::TempDir dir_;
  SigninContext context_ = make_signin_context(dir_.path());
};

TEST_F(CredentialEntry, StoresLoadsReplacesAndDeletesTheRecord) {
  auto loaded = load_shared_record(context_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(*loaded);

  auto record = new_shared_record("user-1", "0123456789abcdef/+=");
  ASSERT_TRUE(record);
  ASSERT_TRUE(store_shared_record(context_, shared_record_json(*record)));
  loaded = load_shared_record(context_);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, *record);
  // Stored as the record's JSON text under (service, username).
  EXPECT_EQ(lookup_with_secret_tool(), shared_record_json(*record));

  auto newer = SharedRecord{1, "user-2", std::string(4096 - 3000, 'z'), 5};
  ASSERT_TRUE(store_shared_record(context_, shared_record_json(newer)));
  loaded = load_shared_record(context_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, newer);

  ASSERT_TRUE(delete_shared_record(context_));
  loaded = load_shared_record(context_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  // Deleting again, with no entry, still succeeds.
  EXPECT_TRUE(delete_shared_record(context_));
}

TEST_F(CredentialEntry, RefusesASecretOverTheStoreLimitAndKeepsTheOldOne) {
  auto record = new_shared_record("u", "0123456789abcdef");
  ASSERT_TRUE(record);
  ASSERT_TRUE(store_shared_record(context_, shared_record_json(*record)));

  SharedRecord big{1, "u", "", 1};
  const size_t overhead = shared_record_json(big).size();
  big.refresh_token.assign(1280 - overhead, 'a');
  ASSERT_EQ(shared_record_json(big).size(), 1280u);
  SharedRecord too_big = big;
  too_big.refresh_token += 'a';
  ASSERT_EQ(shared_record_json(too_big).size(), 1281u);

  auto refused = store_shared_record(context_, shared_record_json(too_big));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  auto loaded = load_shared_record(context_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, *record);

  ASSERT_TRUE(store_shared_record(context_, shared_record_json(big)));
  loaded = load_shared_record(context_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, big);
}

TEST_F(CredentialEntry, SecretsThatAreNoValidRecordLoadAsNoRecord) {
  const std::string tok = "\"refresh_token\":\"0123456789abcdef\"";
  struct Case {
    std::string secret;
    bool record;
  } cases[] = {
      {"{\"v\":1,\"user_id\":\"u\"," + tok + "}", true},
      {" {\"v\":1,\"user_id\":\"u\"," + tok + ",\"x\":[]} ", true},
      {"{\"v\":2,\"user_id\":\"u\"," + tok + "}", false},
      {"{\"v\":1,\"user_id\":\"u.1\"," + tok + "}", false},
      {"{\"v\":1,\"user_id\":\"u\"," + tok + "} x", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_secret(kService, "shared", "test", c.secret));
    auto loaded = load_shared_record(context_);
    ASSERT_TRUE(loaded) << c.secret << ": " << loaded.error();
    EXPECT_EQ(loaded->has_value(), c.record) << c.secret;
  }
}

TEST_F(CredentialEntry, FindsAndReplacesAnEntryThatAnotherProgramWrote) {
  // Written the way other credential libraries do, with attributes of their own.
  const std::string json = R"({"v":1,"user_id":"other","refresh_token":"0123456789abcdef","updated_at":3})";
  const std::string command =
      "printf '%s' '" + json +
      "' | secret-tool store --label=other service ex.pelto.desktop.signin username shared "
      "application other-app target default";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto loaded = load_shared_record(context_);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "no record" : loaded.error());
  EXPECT_EQ((*loaded)->user_id, "other");
  EXPECT_EQ((*loaded)->updated_at, 3);

  auto record = new_shared_record("mine", "0123456789abcdef");
  ASSERT_TRUE(store_shared_record(context_, shared_record_json(*record)));
  EXPECT_EQ(lookup_with_secret_tool(), shared_record_json(*record));
  ASSERT_TRUE(delete_shared_record(context_));
  EXPECT_EQ(lookup_with_secret_tool(), "");
}

TEST_F(CredentialEntry, ASecretThatIsNotUtf8IsAFailureNotNoRecord) {
  ASSERT_EQ(std::system("printf 'a\\377b' | secret-tool store --label=other service ex.pelto.desktop.signin "
                        "username shared"),
            0);
  auto loaded = load_shared_record(context_);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("UTF-8"), std::string::npos) << loaded.error();
  // Deleting clears it all the same.
  EXPECT_TRUE(delete_shared_record(context_));
}

TEST(CredentialStore, KeepsNoEntryApartFromAnEmptySecret) {
  ASSERT_TRUE(delete_secret("pelto.test.empty", "u"));
  auto missing = get_secret("pelto.test.empty", "u");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(set_secret("pelto.test.empty", "u", "empty", ""));
  auto empty = get_secret("pelto.test.empty", "u");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");
  EXPECT_FALSE(set_secret("pelto.test.empty", "u", "bad", "\xff"));
  EXPECT_TRUE(delete_secret("pelto.test.empty", "u"));
}

}  // namespace
}  // namespace pelto::signin
