#include "platform/credential_store.hpp"

#include <glib.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace pelto {
namespace {

struct GObjectDeleter {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

struct GHashTableDeleter {
  void operator()(GHashTable* p) const { g_hash_table_unref(p); }
};
struct SecretValueDeleter {
  void operator()(SecretValue* p) const { secret_value_unref(p); }
};
struct GErrorDeleter {
  void operator()(GError* p) const { g_error_free(p); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Matches by "service" and "username" only: the schema's own name is not part of
// the search, so entries that other credential libraries wrote are found.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// The time limit of one call of this interface, over all of its requests: a
// watch cancels the request under way when it passes, and every later one at
// once. Made on the caller's thread, used by it alone.
class Deadline {
 public:
  // Fails with the system's text when the watch's thread cannot be made.
  static Result<std::unique_ptr<Deadline>> start(std::chrono::milliseconds limit) {
    std::unique_ptr<Deadline> deadline(new Deadline(limit));
    try {
      deadline->watch_ = std::thread([d = deadline.get()] { d->watch(); });
    } catch (const std::system_error& error) {
      return fail(platform::os_error_text(error.code().value()));
    }
    return deadline;
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    if (watch_.joinable()) watch_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }

  // The text of a failed request: the deadline's once it has passed, since the
  // request then failed by being cancelled.
  std::string failure(const GErrorPtr& error, const char* fallback) const {
    if (g_cancellable_is_cancelled(cancellable_.get())) {
      return "the credential store did not answer within " + std::to_string(limit_.count()) + " ms";
    }
    if (error && error->message && *error->message) return error->message;
    return fallback;
  }

 private:
  explicit Deadline(std::chrono::milliseconds limit) : limit_(limit), cancellable_(g_cancellable_new()) {}

  void watch() {
    std::unique_lock lock(mutex_);
    if (!ended_.wait_for(lock, limit_, [this] { return done_; })) g_cancellable_cancel(cancellable_.get());
  }

  const std::chrono::milliseconds limit_;
  const GObjectPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread watch_;
};

// True when the bus still gives the service's name to the daemon that `service`
// speaks to. libsecret drops its shared instance when the daemon goes only once
// something runs the main context on which the instance was made; until then a
// daemon that was killed and started again has a new unique name, and the old
// instance (with its session) would fail every call for good.
bool speaks_to_current_owner(SecretService* service, const Deadline& deadline) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  gchar* cached = g_dbus_proxy_get_name_owner(proxy);
  if (!cached) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", g_dbus_proxy_get_name(proxy)),
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, deadline.cancellable(), nullptr);
  bool same = false;
  if (reply) {
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    same = g_strcmp0(owner, cached) == 0;
    g_variant_unref(reply);
  }
  g_free(cached);
  return same;
}

Result<GObjectPtr<SecretService>> get_service(const Deadline& deadline) {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &raw);
  GErrorPtr error(raw);
  if (!service) return fail(deadline.failure(error, "secret service unavailable"));
  return GObjectPtr<SecretService>(service);
}

Result<GObjectPtr<SecretService>> connect(const Deadline& deadline) {
  auto service = get_service(deadline);
  if (!service || speaks_to_current_owner(service->get(), deadline)) return service;
  // A daemon that is gone, or was replaced: a new instance reaches the current
  // one (or starts it through D-Bus activation, or fails with the bus's text).
  // Past the deadline the check fails as well, and so does the new connection.
  service->reset();
  secret_service_disconnect();
  return get_service(deadline);
}

std::unique_ptr<GHashTable, GHashTableDeleter> attributes_for(const std::string& service,
                                                              const std::string& user) {
  // The table borrows the strings; callers keep them alive for its lifetime.
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  return std::unique_ptr<GHashTable, GHashTableDeleter>(table);
}

// Every item of every collection that matches (service, user), locked ones included.
Result<std::vector<GObjectPtr<SecretItem>>> find_items(SecretService* secrets, const std::string& service,
                                                       const std::string& user, bool load_secrets,
                                                       const Deadline& deadline) {
  auto attributes = attributes_for(service, user);
  int flags = SECRET_SEARCH_ALL;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GError* raw = nullptr;
  // No SECRET_SEARCH_UNLOCK: an unlock would need a prompt, which a headless caller
  // may wait on for ever. A locked item is reported as a failure instead.
  GList* found =
      secret_service_search_sync(secrets, &kSchema, attributes.get(), static_cast<SecretSearchFlags>(flags),
                                 deadline.cancellable(), &raw);
  GErrorPtr error(raw);
  if (error) {
    g_list_free_full(found, g_object_unref);
    return fail(deadline.failure(error, "secret service search failed"));
  }
  std::vector<GObjectPtr<SecretItem>> items;
  for (GList* l = found; l; l = l->next) items.emplace_back(static_cast<SecretItem*>(l->data));
  g_list_free(found);
  return items;
}

constexpr const char* kLockedText = "the credential store is locked";

// An item that carries nothing but what this program writes: the entry's two
// attributes, and the schema name that libsecret adds to them.
bool is_own_item(SecretItem* item) {
  GHashTable* attributes = secret_item_get_attributes(item);
  bool own = true;
  GHashTableIter it;
  gpointer key = nullptr, value = nullptr;
  g_hash_table_iter_init(&it, attributes);
  while (own && g_hash_table_iter_next(&it, &key, &value)) {
    const std::string_view name = static_cast<const char*>(key);
    if (name == "service" || name == "username") continue;
    own = name == "xdg:schema" && std::string_view(static_cast<const char*>(value)) == kSchema.name;
  }
  g_hash_table_unref(attributes);
  return own;
}

bool write_secret(SecretItem* item, SecretValue* value, const Deadline& deadline, std::string* error_out) {
  GError* raw = nullptr;
  if (secret_item_set_secret_sync(item, value, deadline.cancellable(), &raw)) return true;
  GErrorPtr error(raw);
  if (error_out) *error_out = deadline.failure(error, "the secret cannot be written");
  return false;
}

// One reading of the entry: its secret, no entry, or a failure.
Result<std::optional<std::string>> read_secret(SecretService* secrets, const std::string& service,
                                               const std::string& user, const Deadline& deadline) {
  auto items = find_items(secrets, service, user, true, deadline);
  if (!items) return fail(items.error());
  if (items->empty()) return std::optional<std::string>();
  SecretItem* item = nullptr;
  for (auto& candidate : *items) {
    if (!secret_item_get_locked(candidate.get())) {
      item = candidate.get();
      break;
    }
  }
  if (!item) return fail(kLockedText);
  std::unique_ptr<SecretValue, SecretValueDeleter> value(secret_item_get_secret(item));
  if (!value) {
    GError* raw = nullptr;
    secret_item_load_secret_sync(item, deadline.cancellable(), &raw);
    GErrorPtr error(raw);
    if (error) return fail(deadline.failure(error, "the secret cannot be read"));
    value.reset(secret_item_get_secret(item));
    if (!value) return fail("the secret cannot be read");
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  if (!data && length != 0) return fail("the secret cannot be read");
  if (length != 0 && !g_utf8_validate(data, static_cast<gssize>(length), nullptr)) {
    return fail("the secret is not valid UTF-8");
  }
  return std::optional<std::string>(std::string(data ? data : "", length));
}

constexpr int kReadTries = 5;

}  // namespace

Result<std::optional<std::string>> get_secret(std::string_view service, std::string_view user,
                                              std::chrono::milliseconds timeout) {
  auto started = Deadline::start(timeout);
  if (!started) return fail(started.error());
  const Deadline& deadline = **started;
  auto secrets = connect(deadline);
  if (!secrets) return fail(secrets.error());
  const std::string s(service), u(user);
  // Readers take no lock: another process may delete the entry between the search
  // and the reading of its secret. Then the search is made again, and an entry
  // that is gone by then is no entry, not a failure of the store. That search
  // meets the same race when an item goes while it makes the items it found
  // ("No such secret item"): like an entry that is there again, it is read anew.
  for (int tries = 1;; ++tries) {
    auto read = read_secret(secrets->get(), s, u, deadline);
    if (read || tries == kReadTries) return read;
    auto still = find_items(secrets->get(), s, u, false, deadline);
    if (still && still->empty()) return std::optional<std::string>();
  }
}

Status set_secret(std::string_view service, std::string_view user, std::string_view label,
                  std::string_view secret, std::chrono::milliseconds timeout) {
  if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr)) {
    return fail("the secret is not valid UTF-8");
  }
  auto started = Deadline::start(timeout);
  if (!started) return fail(started.error());
  const Deadline& deadline = **started;
  auto secrets = connect(deadline);
  if (!secrets) return fail(secrets.error());
  const std::string s(service), u(user), l(label);
  auto items = find_items(secrets->get(), s, u, false, deadline);
  if (!items) return fail(items.error());
  std::unique_ptr<SecretValue, SecretValueDeleter> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

  if (!items->empty()) {
    for (auto& item : *items) {
      if (secret_item_get_locked(item.get())) return fail(kLockedText);
    }
    // The item found gets the new secret whole and keeps its attributes: another
    // program may search by more than these two.
    std::string error;
    if (!write_secret(items->front().get(), value.get(), deadline, &error)) return fail(error);
    // Of the others, a duplicate that this program wrote goes; an item that
    // another program wrote (with attributes of its own) stays, with the new
    // secret too, so that every reader sees the same secret.
    for (size_t i = 1; i < items->size(); ++i) {
      SecretItem* item = (*items)[i].get();
      if (is_own_item(item)) {
        GError* ignored = nullptr;
        secret_item_delete_sync(item, deadline.cancellable(), &ignored);
        if (ignored) g_error_free(ignored);
      } else {
        (void)write_secret(item, value.get(), deadline, nullptr);
      }
    }
    return {};
  }

  GError* raw = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      secrets->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &raw));
  GErrorPtr error(raw);
  if (error) return fail(deadline.failure(error, "the default collection cannot be opened"));
  if (!collection) return fail("the credential store has no default collection");
  if (secret_collection_get_locked(collection.get())) return fail(kLockedText);
  auto attributes = attributes_for(s, u);
  raw = nullptr;
  GObjectPtr<SecretItem> created(secret_item_create_sync(collection.get(), &kSchema, attributes.get(),
                                                         l.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                         deadline.cancellable(), &raw));
  error.reset(raw);
  if (!created) return fail(deadline.failure(error, "the secret cannot be written"));
  return {};
}

Status delete_secret(std::string_view service, std::string_view user, std::chrono::milliseconds timeout) {
  auto started = Deadline::start(timeout);
  if (!started) return fail(started.error());
  const Deadline& deadline = **started;
  auto secrets = connect(deadline);
  if (!secrets) return fail(secrets.error());
  const std::string s(service), u(user);
  auto items = find_items(secrets->get(), s, u, false, deadline);
  if (!items) return fail(items.error());
  for (auto& item : *items) {
    if (secret_item_get_locked(item.get())) return fail(kLockedText);
  }
  for (auto& item : *items) {
    GError* raw = nullptr;
    if (!secret_item_delete_sync(item.get(), deadline.cancellable(), &raw)) {
      GErrorPtr error(raw);
      return fail(deadline.failure(error, "the secret cannot be deleted"));
    }
  }
  return {};
}

Status prepare_credential_store() {
  // The library keeps the connection for the process once it has made it.
  try {
    std::thread([] {
      if (auto deadline = Deadline::start(kCredentialStoreTimeout)) (void)connect(**deadline);
    }).detach();
  } catch (const std::system_error& error) {
    return fail(platform::os_error_text(error.code().value()));
  }
  return {};
}

}  // namespace pelto
