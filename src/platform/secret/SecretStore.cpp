/*
 * Stores, finds and removes secrets in the desktop Secret Service through libsecret, which is
 * loaded at run time on first use. Each call gets the resolved function table from libsecret(),
 * connects to the service, and passes the attributes as a GHashTable matched against one of two
 * static schemas. Failures go through fail(), which fills the caller's Error and frees any GError.
 * store and add run under WriteLock, and add refuses an identity that already exists. Availability
 * is probed with a short D-Bus call, cached, and refreshed on a detached thread that tells
 * observers when the answer changes.
 */
#include "platform/secret/SecretStore.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/core/SharedLibrary.h"
#include "platform/core/ThreadHooks.h"
#include "platform/core/UniqueFd.h"
#include "platform/core/XdgPaths.h"

namespace platform {

namespace {

// libsecret, opened on first use rather than linked: linked, it and its
// cipher library were loaded and relocated at every start of the application,
// although passwords are only asked for once a folder is opened. Without it
// the store is unavailable, as without a Secret Service.
struct Libsecret {
    // Each pointer takes the type of the real libsecret declaration through decltype, so call
    // sites type-check as if linked; a pointer stays null until bound.
    decltype(&secret_service_get_sync) serviceGetSync = nullptr;
    decltype(&secret_service_search_sync) searchSync = nullptr;
    decltype(&secret_service_lock_sync) lockSync = nullptr;
    decltype(&secret_service_unlock_sync) unlockSync = nullptr;
    decltype(&secret_collection_for_alias_sync) collectionForAlias = nullptr;
    decltype(&secret_item_get_locked) itemLocked = nullptr;
    decltype(&secret_item_get_secret) itemSecret = nullptr;
    decltype(&secret_item_get_attributes) itemAttributes = nullptr;
    decltype(&secret_item_get_label) itemLabel = nullptr;
    decltype(&secret_password_storev_binary_sync) storeBinary = nullptr;
    decltype(&secret_password_clearv_sync) clear = nullptr;
    decltype(&secret_value_new) valueNew = nullptr;
    decltype(&secret_value_get) valueGet = nullptr;
    decltype(&secret_value_unref) valueUnref = nullptr;
    decltype(&g_object_unref) objectUnref = nullptr;  // from libsecret's own GObject
    decltype(&g_bus_get_sync) busGetSync = nullptr;   // its GIO
    decltype(&g_dbus_connection_call_sync) callSync = nullptr;
    // Callers test only this flag, never the individual pointers.
    bool loaded = false;
};

Libsecret loadLibsecret() {
    Libsecret l;
    void* lib = openSharedLibrary("libsecret-1.so.0");
    if (!lib) return l;
    // The && chain stops at the first missing symbol and leaves `loaded` false, so a library
    // lacking any one function counts as no library at all.
    l.loaded = bindSharedSymbol(lib, "secret_service_get_sync", l.serviceGetSync) &&
               bindSharedSymbol(lib, "secret_service_search_sync", l.searchSync) &&
               bindSharedSymbol(lib, "secret_service_lock_sync", l.lockSync) &&
               bindSharedSymbol(lib, "secret_service_unlock_sync", l.unlockSync) &&
               bindSharedSymbol(lib, "secret_collection_for_alias_sync", l.collectionForAlias) &&
               bindSharedSymbol(lib, "secret_item_get_locked", l.itemLocked) &&
               bindSharedSymbol(lib, "secret_item_get_secret", l.itemSecret) &&
               bindSharedSymbol(lib, "secret_item_get_attributes", l.itemAttributes) &&
               bindSharedSymbol(lib, "secret_item_get_label", l.itemLabel) &&
               bindSharedSymbol(lib, "secret_password_storev_binary_sync", l.storeBinary) &&
               bindSharedSymbol(lib, "secret_password_clearv_sync", l.clear) &&
               bindSharedSymbol(lib, "secret_value_new", l.valueNew) &&
               bindSharedSymbol(lib, "secret_value_get", l.valueGet) &&
               bindSharedSymbol(lib, "secret_value_unref", l.valueUnref) &&
               bindSharedSymbol(lib, "g_object_unref", l.objectUnref) &&
               bindSharedSymbol(lib, "g_bus_get_sync", l.busGetSync) &&
               bindSharedSymbol(lib, "g_dbus_connection_call_sync", l.callSync);
    return l;
}

const Libsecret& libsecret() {
    // A function-local static: loaded once with thread-safe initialisation, and a failed load is
    // not retried for the rest of the process.
    static const Libsecret l = loadLibsecret();
    return l;
}

// The attributes after the given ones, and the reserved fields, stay zero.
SecretSchema makeSchema(const char* name, std::initializer_list<SecretSchemaAttribute> attributes) {
    // Value-initialised, so every unused attribute slot has a null name, which isSchemaAttribute
    // takes as the end of the list.
    SecretSchema schema{};
    schema.name = name;
    schema.flags = SECRET_SCHEMA_NONE;
    std::size_t i = 0;
    for (const auto& a : attributes) schema.attributes[i++] = a;
    return schema;
}

const SecretSchema* schemaOf(SecretStore::Schema which) {
    // Both schemas are built once. The Internet one has five attributes, of which port and
    // protocol are integers.
    static const SecretSchema password = makeSchema(
        SecretStore::kSchemaName,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}});
    static const SecretSchema internet = makeSchema(
        SecretStore::kInternetSchemaName, {{"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"path", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
                                           {"protocol", SECRET_SCHEMA_ATTRIBUTE_INTEGER}});
    // Any value other than Internet selects the password schema.
    return which == SecretStore::Schema::Internet ? &internet : &password;
}

bool isSchemaAttribute(const SecretSchema* schema, const char* name) {
    for (const auto& a : schema->attributes) {
        // The first unnamed slot ends the schema's attributes.
        if (!a.name) break;
        if (std::string(a.name) == name) return true;
    }
    return false;
}

// Always returns false, so callers can write `return fail(...)`. A GError's code and message win
// over `code` and `what`, and the GError is freed here. For example, fail(nullptr, error, EINVAL,
// "...") yields {kErrorDomain, EINVAL, that text}.
bool fail(GError* gerror, Error* error, int code = -1,
          const char* what = "the Secret Service failed") {
    if (error)
        *error = Error{SecretStore::kErrorDomain, gerror ? gerror->code : code,
                       gerror ? gerror->message : what};
    if (gerror) g_error_free(gerror);
    return false;
}

struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Table = std::unique_ptr<GHashTable, TableUnref>;

// Points into `attributes`, which must outlive the table.
Table tableOf(const SecretStore::Attributes& attributes) {
    // No destroy functions are given, so the table owns neither keys nor values; that is why
    // `attributes` must outlive it.
    Table t(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [name, value] : attributes)
        g_hash_table_insert(t.get(), const_cast<char*>(name.c_str()),
                            const_cast<char*>(value.c_str()));
    return t;
}

bool isText(const std::string& s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// D-Bus carries only UTF-8 text; anything else would be refused deep in the
// bus layer.
bool allText(const SecretStore::Attributes& attributes, const std::string& label) {
    // Once one string fails, && skips checking the rest.
    bool text = isText(label);
    for (const auto& [name, value] : attributes) text = text && isText(name) && isText(value);
    return text;
}

// The shared connection to the service; none (error set) when it fails.
SecretService* connect(Error* error) {
    const Libsecret& lib = libsecret();
    if (!lib.loaded) {
        fail(nullptr, error);
        return nullptr;
    }
    GError* gerror = nullptr;
    // The returned service holds a reference that the caller must drop with objectUnref.
    SecretService* service = lib.serviceGetSync(SECRET_SERVICE_OPEN_SESSION, nullptr, &gerror);
    if (!service) fail(gerror, error);
    return service;
}

// Locks or unlocks the default collection.
bool setDefaultCollectionLocked(bool lock, Error* error) {
    // Cleared first, so a successful call leaves the caller's Error empty.
    if (error) *error = Error{};
    const Libsecret& lib = libsecret();
    SecretService* service = connect(error);
    if (!service) return false;
    GError* gerror = nullptr;
    SecretCollection* collection =
        lib.collectionForAlias(service, "default", SECRET_COLLECTION_NONE, nullptr, &gerror);
    bool ok = false;
    if (!collection) {
        fail(gerror, error, -1, "there is no default collection");
    } else {
        // lockSync and unlockSync take a list of objects; this one-node list lives on the stack
        // and needs no freeing.
        GList objects{collection, nullptr, nullptr};
        GList* done = nullptr;
        const gint n = lock ? lib.lockSync(service, &objects, nullptr, &done, &gerror)
                            : lib.unlockSync(service, &objects, nullptr, &done, &gerror);
        // `done` holds the objects that changed state; freeing it also drops their references. n
        // counts those objects, so zero counts as failure.
        g_list_free_full(done, lib.objectUnref);
        ok = n > 0 && !gerror;
        if (!ok)
            fail(gerror, error, -1,
                 lock ? "the collection was not locked" : "the collection was not unlocked");
        lib.objectUnref(collection);
    }
    lib.objectUnref(service);
    return ok;
}

// libsecret waits up to 25 s for a service that holds its bus name but
// never answers; this asks it something harmless with a short time-out first.
constexpr int kServiceTimeoutMs = 2000;
// An unavailable answer is rechecked after 500 ms and an available one after 30 s.
constexpr auto kRecheckWhenUnavailable = std::chrono::milliseconds(500);
constexpr auto kRecheckWhenAvailable = std::chrono::seconds(30);

bool serviceAnswers(const Libsecret& lib) {
    GError* gerror = nullptr;
    GDBusConnection* bus = lib.busGetSync(G_BUS_TYPE_SESSION, nullptr, &gerror);
    if (!bus) {
        if (gerror) g_error_free(gerror);
        return false;
    }
    // Reads the Collections property, which changes nothing; the 2000 ms time-out bounds how long
    // a silent service can stall this.
    GVariant* reply =
        lib.callSync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                     "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
                     nullptr, G_DBUS_CALL_FLAGS_NONE, kServiceTimeoutMs, nullptr, &gerror);
    // The bus reference is dropped before the reply is examined, on both paths.
    lib.objectUnref(bus);
    if (!reply) {
        if (gerror) g_error_free(gerror);
        return false;
    }
    g_variant_unref(reply);
    // Any reply means the service answers; its contents are not used.
    return true;
}

// Every field is guarded by `mutex`. `checking` keeps at most one probe thread running, and
// `answer` stays empty until the first probe finishes.
struct AvailabilityCache {
    std::mutex mutex;
    std::optional<bool> answer;
    bool checking = false;
    std::chrono::steady_clock::time_point checkedAt{};
    std::vector<std::function<void(bool)>> observers;
};

// Never destroyed: a check still running when the process ends uses it.
AvailabilityCache& availabilityCache() {
    static auto* cache = new AvailabilityCache;
    return *cache;
}

// The Secret Service has no compare-and-swap: an add is a search and then a
// create that replaces whatever has the attributes by then, so two writers
// adding one identity at once would both succeed and one password be lost.
// Every write of ours therefore runs under one lock: a mutex for the threads
// of this process and flock(2) on a file of the user's for the other
// processes (two instances, `run`). The file is in the runtime folder, else
// beside the user defaults; when neither can be opened the mutex alone holds.
class WriteLock {
  public:
    // guard_ is declared before fd_, so the mutex is taken before the file lock, and on
    // destruction the file lock is released first.
    WriteLock() : guard_(mutex()) {
        if (auto runtime = xdgRuntimeDir()) open(*runtime + "/Tessaro-keyring.lock");
        if (!fd_.ok()) {
            // When the folder already exists, mkdir fails and the open below still decides.
            const std::string config = xdgConfigHome() + "/Tessaro";
            ::mkdir(config.c_str(), 0700);
            open(config + "/keyring.lock");
        }
        // flock is retried only when a signal interrupts it. Any other error, or no descriptor,
        // leaves the mutex as the only lock held.
        while (fd_.ok() && flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // Closing the descriptor releases the file lock.

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    void open(const std::string& path) {
        // O_NOFOLLOW refuses a symbolic link at the path and O_CLOEXEC keeps the descriptor from
        // child processes; a failed open leaves fd_ not ok, which the constructor tests.
        fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    }

    std::lock_guard<std::mutex> guard_;
    UniqueFd fd_;
};

// The caller holds WriteLock, so the store here stays under the caller's lock.
bool storeUnlocked(SecretStore::Schema schema, const SecretStore::Attributes& attributes,
                   const std::vector<uint8_t>& secret, const std::string& label, Error* error) {
    const Libsecret& lib = libsecret();
    if (!lib.loaded) return fail(nullptr, error);
    if (!allText(attributes, label))
        return fail(nullptr, error, EINVAL, "attributes and label must be UTF-8 text");
    GError* gerror = nullptr;
    // Tagged as raw bytes, so the secret may hold any byte values, zeros included.
    SecretValue* value =
        lib.valueNew(reinterpret_cast<const gchar*>(secret.data()),
                     static_cast<gssize>(secret.size()), "application/octet-stream");
    const gboolean ok =
        lib.storeBinary(schemaOf(schema), tableOf(attributes).get(), SECRET_COLLECTION_DEFAULT,
                        label.c_str(), value, nullptr, &gerror);
    lib.valueUnref(value);
    return ok ? true : fail(gerror, error);
}

}  // namespace

bool SecretStore::isAvailable() {
    // The quick probe runs first, so a service that never answers costs 2 s rather than
    // libsecret's own long wait.
    if (!libsecret().loaded || !serviceAnswers(libsecret())) return false;
    GError* gerror = nullptr;
    SecretService* service =
        libsecret().serviceGetSync(SECRET_SERVICE_OPEN_SESSION, nullptr, &gerror);
    if (!service) {
        if (gerror) g_error_free(gerror);
        return false;
    }
    libsecret().objectUnref(service);
    return true;
}

std::optional<bool> SecretStore::cachedAvailability() {
    AvailabilityCache& cache = availabilityCache();
    std::lock_guard lock(cache.mutex);
    const auto age = std::chrono::steady_clock::now() - cache.checkedAt;
    // Example: an answer of false checked 600 ms ago is stale (600 ≥ 500) and starts a new probe;
    // an answer of true checked 10 s ago is kept.
    const bool stale =
        !cache.answer ||
        age >= (*cache.answer ? std::chrono::steady_clock::duration(kRecheckWhenAvailable)
                              : kRecheckWhenUnavailable);
    // Returns the current cached answer at once (empty on the very first call); the probe's result
    // reaches later calls and the observers.
    if (stale && !cache.checking) {
        cache.checking = true;
        std::thread([] {
            threadDidStart();
            const bool available = isAvailable();
            AvailabilityCache& c = availabilityCache();
            std::vector<std::function<void(bool)>> observers;
            {
                std::lock_guard guard(c.mutex);
                // Observers are copied only when the answer changes, including the first answer
                // after empty. They are called outside the mutex and on this probe thread, so an
                // observer may call back into the cache without deadlock.
                if (c.answer != available) observers = c.observers;
                c.answer = available;
                c.checking = false;
                c.checkedAt = std::chrono::steady_clock::now();
            }
            for (const auto& observer : observers) observer(available);
        }).detach();
    }
    return cache.answer;
}

void SecretStore::addAvailabilityObserver(std::function<void(bool)> observer) {
    AvailabilityCache& cache = availabilityCache();
    std::lock_guard lock(cache.mutex);
    // A new observer is not told the current answer, only later changes.
    cache.observers.push_back(std::move(observer));
}

std::optional<SecretStore::Item> SecretStore::find(Schema schema, const Attributes& match,
                                                   Error* error) {
    // Reset first, so "not found" comes back with an empty Error.
    if (error) *error = Error{};
    const Libsecret& lib = libsecret();
    SecretService* service = connect(error);
    if (!service) return std::nullopt;
    const SecretSchema* s = schemaOf(schema);
    GError* gerror = nullptr;
    // No SECRET_SEARCH_UNLOCK: a locked item is skipped, never prompted for.
    GList* found = lib.searchSync(
        service, s, tableOf(match).get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &gerror);
    std::optional<Item> result;
    bool locked = false;
    // The first matching item whose secret could be read wins, and the loop stops once `result` is
    // set.
    for (GList* l = found; l && !result; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        // A locked item, or one with no loaded secret, only marks `locked` and is skipped.
        SecretValue* value = lib.itemLocked(item) ? nullptr : lib.itemSecret(item);
        if (!value) {
            locked = true;
            continue;
        }
        Item r;
        gsize length = 0;
        const gchar* bytes = lib.valueGet(value, &length);
        r.secret.assign(bytes, bytes + length);
        lib.valueUnref(value);
        if (gchar* label = lib.itemLabel(item)) {
            r.label = label;
            g_free(label);
        }
        // Only attributes that the schema names are copied into the result; any others on the item
        // are dropped.
        GHashTable* attributes = lib.itemAttributes(item);
        GHashTableIter it;
        gpointer name = nullptr, text = nullptr;
        g_hash_table_iter_init(&it, attributes);
        while (g_hash_table_iter_next(&it, &name, &text))
            if (isSchemaAttribute(s, static_cast<const char*>(name)))
                r.attributes[static_cast<const char*>(name)] = static_cast<const char*>(text);
        g_hash_table_unref(attributes);
        result = std::move(r);
    }
    g_list_free_full(found, lib.objectUnref);
    lib.objectUnref(service);
    // A search error wins. kLocked is reported only when nothing was read but some match was
    // locked; no match at all returns empty with no error.
    if (gerror)
        fail(gerror, error);
    else if (!result && locked)
        fail(nullptr, error, kLocked, "the item is locked");
    return result;
}

bool SecretStore::store(Schema schema, const Attributes& attributes,
                        const std::vector<uint8_t>& secret, const std::string& label,
                        Error* error) {
    if (error) *error = Error{};
    // The lock is held for the whole store, across the search and the replace that libsecret does
    // inside it.
    WriteLock lock;
    return storeUnlocked(schema, attributes, secret, label, error);
}

bool SecretStore::add(Schema schema, const Attributes& attributes,
                      const std::vector<uint8_t>& secret, const std::string& label, Error* error) {
    if (error) *error = Error{};
    // Checked before connecting, so text that is not UTF-8 fails without touching the service.
    if (!allText(attributes, label))
        return fail(nullptr, error, EINVAL, "attributes and label must be UTF-8 text");
    const Libsecret& lib = libsecret();
    SecretService* service = connect(error);
    if (!service) return false;
    // Taken after connecting and held across the search and the store, so no other writer under
    // this lock can add the same identity in between.
    WriteLock lock;
    GError* gerror = nullptr;
    // Locked items count too: storing over one would replace it unseen.
    GList* found = lib.searchSync(service, schemaOf(schema), tableOf(attributes).get(),
                                  SECRET_SEARCH_ALL, nullptr, &gerror);
    // Any match, locked or not, makes the identity taken.
    const bool taken = found != nullptr;
    g_list_free_full(found, lib.objectUnref);
    lib.objectUnref(service);
    // A search error is reported ahead of a duplicate.
    if (gerror) return fail(gerror, error);
    if (taken) return fail(nullptr, error, kDuplicateItem, "the item already exists");
    return storeUnlocked(schema, attributes, secret, label, error);
}

bool SecretStore::remove(Schema schema, const Attributes& match, Error* error) {
    if (error) *error = Error{};
    const Libsecret& lib = libsecret();
    if (!lib.loaded) return fail(nullptr, error);
    GError* gerror = nullptr;
    // Clears every item matching the attributes. False with an empty Error means nothing matched.
    const gboolean removed = lib.clear(schemaOf(schema), tableOf(match).get(), nullptr, &gerror);
    if (gerror) return fail(gerror, error);
    return removed;
}

bool SecretStore::lockDefaultCollection(Error* error) {
    return setDefaultCollectionLocked(true, error);
}

bool SecretStore::unlockDefaultCollection(Error* error) {
    return setDefaultCollectionLocked(false, error);
}

std::optional<std::vector<uint8_t>> SecretStore::lookup(const std::string& service,
                                                        const std::string& account, Error* error) {
    // Only the secret is returned; a kLocked error tells a locked item apart from an absent one.
    auto item = find(Schema::Password, {{"service", service}, {"account", account}}, error);
    if (!item) return std::nullopt;
    return std::move(item->secret);
}

bool SecretStore::store(const std::string& service, const std::string& account,
                        const std::vector<uint8_t>& secret, const std::string& label,
                        Error* error) {
    return store(Schema::Password, {{"service", service}, {"account", account}}, secret, label,
                 error);
}

bool SecretStore::remove(const std::string& service, const std::string& account, Error* error) {
    return remove(Schema::Password, {{"service", service}, {"account", account}}, error);
}

}  // namespace platform
