#include "platform/secret_service_vault.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/secret_service_errors.h"

namespace tw::platform {

namespace {

// The attributes are the conventional "service" and "account"; the schema name is stored with
// the item but not matched, so an item written by another tool under the same pair is found.
const SecretSchema kSchema = {"com.tarnwheel2.workflow-credentials",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Owns one GObject reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Owns the GError a call may set.
struct GErr {
  GError* e = nullptr;
  ~GErr() { g_clear_error(&e); }
  GError** out() { return &e; }
  explicit operator bool() const { return e != nullptr; }
  SecretFailure failure() const {
    return classifySecretError(g_quark_to_string(e->domain), e->code);
  }
  std::string text() const { return e->message ? e->message : ""; }
};

// The items a search found, released together.
struct Items {
  GList* list = nullptr;
  ~Items() { g_list_free_full(list, g_object_unref); }
  SecretItem* first() const { return list ? SECRET_ITEM(list->data) : nullptr; }
};

// Attributes of one item; the strings must outlive the table.
struct Attributes {
  std::string service;
  std::string account;
  GHashTable* table;
  Attributes(std::string_view scope, std::string_view acc)
      : service(std::string(kVaultServicePrefix) + std::string(scope)), account(acc) {
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

using Fail = Error (*)(SecretFailure, std::string_view);

Error failed(Fail map, const GErr& err) {
  return map(err.failure(), err.text());
}

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Everything one operation needs: the service and its default collection.
struct Session {
  Ref<SecretService> service;
  Ref<SecretCollection> collection;
};

Result<Session> open(Fail map, GCancellable* cancel) {
  Session s;
  GErr err;
  s.service =
      Ref<SecretService>(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, err.out()));
  if (!s.service) {
    // Whatever the reason (no bus address, no daemon, nothing that offers the service), the
    // service is out of reach; a deadline is the exception.
    SecretFailure f = err ? err.failure() : SecretFailure::NoService;
    if (f != SecretFailure::TimedOut) f = SecretFailure::NoService;
    return fail(map(f, err ? err.text() : std::string()));
  }
  // GLib ends the whole process when the session bus goes away unless told otherwise.
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(s.service.get())),
                                      FALSE);
  s.collection = Ref<SecretCollection>(secret_collection_for_alias_sync(
      s.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, err.out()));
  if (err) return fail(failed(map, err));
  if (!s.collection) return fail(map(SecretFailure::NoDefaultCollection, {}));
  return s;
}

Status search(Fail map, const Session& s, std::string_view scope, std::string_view account,
              GCancellable* cancel, Items& out) {
  if (hasNul(scope) || hasNul(account)) return fail(map(SecretFailure::Other, "名称含有 NUL"));
  Attributes attrs(scope, account);
  GErr err;
  out.list = secret_collection_search_sync(s.collection.get(), &kSchema, attrs.table,
                                           SECRET_SEARCH_ALL, cancel, err.out());
  if (err) return fail(failed(map, err));
  return ok();
}

// Cancels a call when the time is up, unless it ended first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancel_(g_cancellable_new()) {
    if (timeout <= std::chrono::milliseconds::zero()) {
      g_cancellable_cancel(cancel_.get());
      return;
    }
    timer_ = std::jthread([this, timeout](std::stop_token stop) {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, stop, timeout, [] { return false; }) && !stop.stop_requested()) {
        g_cancellable_cancel(cancel_.get());
      }
    });
  }
  ~Deadline() {
    if (timer_.joinable()) {
      timer_.request_stop();
      timer_.join();
    }
  }
  GCancellable* get() const { return cancel_.get(); }

 private:
  Ref<GCancellable> cancel_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread timer_;
};

Result<std::string> loadValue(Fail map, SecretItem* item, GCancellable* cancel) {
  GErr err;
  if (!secret_item_load_secret_sync(item, cancel, err.out())) {
    return fail(err ? failed(map, err) : map(SecretFailure::Other, {}));
  }
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return fail(map(SecretFailure::Undecodable, {}));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  if (length == 0 || length > kMaxVaultValue) {
    secret_value_unref(value);
    return fail(map(SecretFailure::Undecodable, {}));
  }
  std::string out(bytes, length);
  secret_value_unref(value);  // the service's copy lives in wiped memory
  return out;
}

}  // namespace

SecretServiceVault::SecretServiceVault(std::chrono::milliseconds promptTimeout)
    : promptTimeout_(promptTimeout) {}

SecretServiceVault::~SecretServiceVault() = default;

bool SecretServiceVault::available() {
  return open(secretServiceError, nullptr).has_value();
}

Result<bool> SecretServiceVault::Has(std::string_view scope, std::string_view account) {
  Session s = TRY(open(secretServiceError, nullptr));
  Items items;
  TRY_STATUS(search(secretServiceError, s, scope, account, nullptr, items));
  return items.first() != nullptr;
}

Result<std::string> SecretServiceVault::Read(std::string_view scope, std::string_view account) {
  Session s = TRY(open(secretServiceError, nullptr));
  Items items;
  TRY_STATUS(search(secretServiceError, s, scope, account, nullptr, items));
  SecretItem* item = items.first();
  if (!item) return fail(ErrCredentialMissing);
  // Never unlock here: loading a locked item's secret would fail anyway, and asking the user
  // is ReadAuthorized's business.
  if (secret_item_get_locked(item)) return fail(ErrVaultLocked);
  return loadValue(secretServiceError, item, nullptr);
}

Result<std::string> SecretServiceVault::ReadAuthorized(std::string_view scope,
                                                       std::string_view account) {
  Deadline deadline(promptTimeout_);
  Fail map = authorizedSecretServiceError;
  Session s = TRY(open(map, deadline.get()));
  Items items;
  TRY_STATUS(search(map, s, scope, account, deadline.get(), items));
  SecretItem* item = items.first();
  if (!item) return fail(ErrCredentialMissing);
  if (secret_item_get_locked(item)) {
    GList* objects = g_list_append(nullptr, item);
    GList* unlocked = nullptr;
    GErr err;
    // The service shows its own prompt; libsecret waits for the user's answer.
    gint count =
        secret_service_unlock_sync(s.service.get(), objects, deadline.get(), &unlocked, err.out());
    g_list_free(objects);
    g_list_free_full(unlocked, g_object_unref);
    if (err) return fail(failed(map, err));
    if (count <= 0) return fail(map(SecretFailure::Dismissed, "dismissed"));
  }
  return loadValue(map, item, deadline.get());
}

Status SecretServiceVault::Write(std::string_view scope, std::string_view account,
                                 std::string_view value) {
  Session s = TRY(open(secretServiceError, nullptr));
  Items items;
  TRY_STATUS(search(secretServiceError, s, scope, account, nullptr, items));
  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "application/octet-stream");
  GErr err;
  bool done;
  if (SecretItem* item = items.first()) {
    if (secret_item_get_locked(item)) {
      secret_value_unref(secret);
      return fail(ErrVaultLocked);
    }
    // Only the value changes; the label stays as it was made.
    done = secret_item_set_secret_sync(item, secret, nullptr, err.out());
  } else {
    // A locked collection would make the service prompt; writes never do.
    if (secret_collection_get_locked(s.collection.get())) {
      secret_value_unref(secret);
      return fail(ErrVaultLocked);
    }
    Attributes attrs(scope, account);
    std::string label = std::string(kVaultLabelPrefix) + std::string(account);
    // Replace settles a race with another writer of the same item: its label is the same.
    Ref<SecretItem> made(secret_item_create_sync(s.collection.get(), &kSchema, attrs.table,
                                                 label.c_str(), secret, SECRET_ITEM_CREATE_REPLACE,
                                                 nullptr, err.out()));
    done = static_cast<bool>(made);
  }
  secret_value_unref(secret);
  if (!done)
    return fail(err ? failed(secretServiceError, err)
                    : secretServiceError(SecretFailure::Other, {}));
  return ok();
}

Status SecretServiceVault::Delete(std::string_view scope, std::string_view account) {
  Session s = TRY(open(secretServiceError, nullptr));
  Items items;
  TRY_STATUS(search(secretServiceError, s, scope, account, nullptr, items));
  if (!items.first()) return fail(ErrCredentialMissing);
  // Every copy goes, so that no older duplicate turns up afterwards.
  for (GList* l = items.list; l; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) return fail(ErrVaultLocked);
    GErr err;
    if (!secret_item_delete_sync(item, nullptr, err.out())) {
      return fail(err ? failed(secretServiceError, err)
                      : secretServiceError(SecretFailure::Other, {}));
    }
  }
  return ok();
}

}  // namespace tw::platform
