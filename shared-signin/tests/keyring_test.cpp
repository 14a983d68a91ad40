// Runs under tests/support/with-keyring.sh: a private session bus with an unlocked
// gnome-keyring, so these talk to a real Secret Service.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

using Attributes = std::map<std::string, std::string>;

struct StoredItem {
  Attributes attributes;
  std::string label;
  std::string secret;
};

// Borrows the strings of `attributes`, which must outlive the table.
GHashTable* attribute_table(const Attributes& attributes) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& [name, value] : attributes) {
    g_hash_table_insert(table, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  }
  return table;
}

// Adds an item to the default collection as it is, never replacing one with the
// same attributes: two programs, or two processes racing on an empty store,
// leave items like these.
void add_item(const Attributes& attributes, const std::string& label, const std::string& secret) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_TRUE(service) << (error ? error->message : "");
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
  GHashTable* table = attribute_table(attributes);
  SecretValue* value = secret_value_new(secret.data(), gssize(secret.size()), "text/plain");
  SecretItem* item = secret_item_create_sync(collection, nullptr, table, label.c_str(), value,
                                             SECRET_ITEM_CREATE_NONE, nullptr, &error);
  EXPECT_TRUE(item) << (error ? error->message : "");
  if (item) g_object_unref(item);
  if (error) g_error_free(error);
  secret_value_unref(value);
  g_hash_table_unref(table);
  g_object_unref(collection);
  g_object_unref(service);
}

// Every item that the entry's two attributes find, with all of its own.
std::vector<StoredItem> items_of_the_entry() {
  std::vector<StoredItem> out;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  EXPECT_TRUE(service) << (error ? error->message : "");
  if (!service) return out;
  const Attributes entry{{"service", kService}, {"username", "shared"}};
  GHashTable* table = attribute_table(entry);
  GList* found = secret_service_search_sync(service, nullptr, table,
                                            SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            nullptr, &error);
  EXPECT_FALSE(error) << (error ? error->message : "");
  for (GList* l = found; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    StoredItem stored;
    GHashTable* attributes = secret_item_get_attributes(item);
    GHashTableIter it;
    gpointer name, value;
    g_hash_table_iter_init(&it, attributes);
    while (g_hash_table_iter_next(&it, &name, &value)) {
      stored.attributes[static_cast<const char*>(name)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(attributes);
    char* label = secret_item_get_label(item);
    stored.label = label ? label : "";
    g_free(label);
    if (SecretValue* secret = secret_item_get_secret(item)) {
      stored.secret = secret_value_get_text(secret) ? secret_value_get_text(secret) : "";
      secret_value_unref(secret);
    }
    out.push_back(std::move(stored));
  }
  g_list_free_full(found, g_object_unref);
  g_hash_table_unref(table);
  if (error) g_error_free(error);
  g_object_unref(service);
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

// The attributes without the schema name, which the Secret Service may add to
// any item of its own accord (gnome-keyring gives one without a schema the
// generic one).
Attributes without_schema(Attributes attributes) {
  attributes.erase("xdg:schema");
  return attributes;
}

// What storing into an empty store writes: the entry's two attributes, and at
// most the schema name that libsecret adds.
Attributes own_attributes() {
  const std::string json = R"({"v":1,"user_id":"u","refresh_token":"0123456789abcdef","updated_at":1})";
  EXPECT_TRUE(set_secret(kService, "shared", "mine", json));
  auto items = items_of_the_entry();
  EXPECT_EQ(items.size(), 1u);
  if (items.empty()) return {};
  EXPECT_EQ(without_schema(items[0].attributes), (Attributes{{"service", kService}, {"username", "shared"}}));
  EXPECT_TRUE(delete_secret(kService, "shared"));
  return items[0].attributes;
}

TEST_F(CredentialEntry, StoringKeepsOtherProgramsItemsAndDropsOnlyItsOwnDuplicates) {
  const Attributes ours = own_attributes();
  Attributes theirs{{"service", kService}, {"username", "shared"}, {"application", "other-app"}};
  // Another program's item among two duplicates of this program's (as two
  // processes racing on an empty store may leave them): wherever it comes in
  // the store's search, it stays.
  for (int theirs_at = 0; theirs_at < 3; ++theirs_at) {
    SCOPED_TRACE(theirs_at);
    ASSERT_TRUE(delete_shared_record(context_));
    for (int i = 0; i < 3; ++i) {
      if (i == theirs_at) {
        add_item(theirs, "other", "old");
      } else {
        add_item(ours, "mine", "old");
      }
    }
    ASSERT_EQ(items_of_the_entry().size(), 3u);

    auto record = new_shared_record("user-1", "0123456789abcdef");
    ASSERT_TRUE(record);
    const std::string json = shared_record_json(*record);
    ASSERT_TRUE(store_shared_record(context_, json));

    int kept_theirs = 0, kept_ours = 0;
    for (const auto& item : items_of_the_entry()) {
      // Every item left carries the new secret, so every reader sees it.
      EXPECT_EQ(item.secret, json);
      if (without_schema(item.attributes) == theirs) {
        ++kept_theirs;
        EXPECT_EQ(item.label, "other");
      } else {
        EXPECT_EQ(without_schema(item.attributes), without_schema(ours));
        ++kept_ours;
      }
    }
    EXPECT_EQ(kept_theirs, 1);
    EXPECT_LE(kept_ours, 1);
    auto loaded = load_shared_record(context_);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, *record);
    EXPECT_EQ(lookup_with_secret_tool(), json);
  }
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

// Readers take no lock. One that runs while another process stores and deletes
// the entry finds the record or no entry: an item deleted between the search and
// the reading of its secret is no entry, not a failure of the store.
TEST_F(CredentialEntry, AReaderBesideDeletionsFindsTheRecordOrNoEntry) {
  auto record = new_shared_record("user-1", "refresh-0123456789abcdef");
  ASSERT_TRUE(record);
  const std::string json = shared_record_json(*record);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 150; ++i) {
      EXPECT_TRUE(store_shared_record(context_, json));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      EXPECT_TRUE(delete_shared_record(context_));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    done = true;
  });
  long reads = 0, failures = 0;
  std::string failure;
  while (!done) {
    auto loaded = load_shared_record(context_);
    ++reads;
    if (!loaded) {
      ++failures;
      failure = loaded.error();
    } else if (*loaded) {
      EXPECT_EQ(**loaded, *record);
    }
  }
  writer.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(failures, 0) << "of " << reads << " reads; the last: " << failure;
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
