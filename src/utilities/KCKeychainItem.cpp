/*
 * Wraps items in the platform secret store. KCKeychainItem holds a user name, password and label,
 * and writes them under the attribute set each subclass builds from its own fields: generic items
 * from service and account, internet items from server, account, path, port and protocol. Lookups
 * build an object only when the stored secret is valid UTF-8, and each byte vector made from a
 * password is zeroed right after its store call. Changing a field that is part of the attributes
 * adds a new item first and removes the old one only after that succeeds. KCPasswordStore puts a
 * service/account lookup and store on top of generic items.
 */
#include "utilities/KCKeychainItem.h"

#include <glib.h>
#include <string.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "Logging/LGLogMacros.h"

using platform::SecretStore;

namespace {

// Shared by all items. findItem, write, rewrite, remove and the keychain lock calls log only when
// it is set, while addItem and setKeychainPassword log failures regardless.
std::atomic<bool> gLogsErrors{false};

std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// explicit_bzero keeps the clearing from being dropped as a dead store before the buffer is freed.
void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
}
void wipe(std::vector<uint8_t>& v) {
    if (!v.empty()) explicit_bzero(v.data(), v.size());
}

void logError(const char* method, const platform::Error& error) {
    LGLogError("Error (%s) - %s", method, error.description.c_str());
}

// The UTF-8 password of a found item; none (nothing kept) for other bytes.
std::optional<std::string> passwordOf(SecretStore::Item& item) {
    // The item's own secret is zeroed right after the copy, whatever the outcome.
    std::string password(item.secret.begin(), item.secret.end());
    wipe(item.secret);
    // A secret that is not UTF-8 gives none even though an item exists, and callers treat that as
    // no item.
    if (!g_utf8_validate(password.data(), static_cast<gssize>(password.size()), nullptr)) {
        wipe(password);
        return std::nullopt;
    }
    return password;
}

// The first item of `schema` matching `match`; lookup failures other than
// absence are logged when asked to.
std::optional<SecretStore::Item> findItem(SecretStore::Schema schema,
                                          const SecretStore::Attributes& match,
                                          const char* method) {
    platform::Error error;
    auto item = SecretStore::find(schema, match, &error);
    // No item with error code 0 means nothing matched, which is not logged.
    if (!item && error.code != 0 && KCKeychainItem::logsErrors()) logError(method, error);
    return item;
}

// Adds a new item, refused (kDuplicateItem) where one exists: adding never
// replaces another password. A failure is always logged.
bool addItem(SecretStore::Schema schema, const SecretStore::Attributes& attributes,
             const std::string& password, const std::string& label, const char* method,
             platform::Error* error) {
    platform::Error failure;
    std::vector<uint8_t> secret = bytes(password);
    const bool ok = SecretStore::add(schema, attributes, secret, label, &failure);
    wipe(secret);
    if (!ok) {
        logError(method, failure);
        platform::setError(error, std::move(failure));
    }
    return ok;
}

// A missing attribute reads as an empty string.
std::string attribute(const SecretStore::Item& item, const char* name) {
    auto it = item.attributes.find(name);
    return it == item.attributes.end() ? std::string() : it->second;
}

}  // namespace

// ---- KCKeychainItem ---------------------------------------------------------

KCKeychainItem::KCKeychainItem(std::string username, std::string password, std::string label)
    : password_(std::move(password)), username_(std::move(username)), label_(std::move(label)) {}

// The held password is zeroed when the object goes away.
KCKeychainItem::~KCKeychainItem() {
    wipe(password_);
}

void KCKeychainItem::setLogsErrors(bool on) {
    gLogsErrors = on;
}
bool KCKeychainItem::logsErrors() {
    return gLogsErrors;
}

bool KCKeychainItem::write(platform::Error* error) {
    platform::Error failure;
    std::vector<uint8_t> secret = bytes(password_);
    // Uses store rather than add, so an item with the same attributes is overwritten. This is the
    // path for changes that leave the attributes as they are.
    const bool ok = SecretStore::store(schema(), attributes(), secret, label_, &failure);
    wipe(secret);
    if (!ok && logsErrors()) logError("write", failure);
    if (!ok) platform::setError(error, std::move(failure));
    return ok;
}

template <class Change, class Undo>
bool KCKeychainItem::rewrite(const char* property, Change change, Undo undo,
                             platform::Error* error) {
    // The snapshot taken before the change picks the path: if the attributes are unchanged, for
    // example because the new value equals the old, the item is simply rewritten.
    const SecretStore::Attributes before = attributes();
    change();
    if (attributes() == before) {
        if (!write(error)) return false;
        didChange(property);
        return true;
    }
    // Storing under the new attributes would replace whatever item has
    // them: another remembered password would be lost to this one.
    platform::Error failure;
    std::vector<uint8_t> secret = bytes(password_);
    const bool added = SecretStore::add(schema(), attributes(), secret, label_, &failure);
    wipe(secret);
    // On failure, undo restores the field, so the object still describes the item that remains
    // stored.
    if (!added) {
        undo();
        if (logsErrors()) {
            std::string method = std::string("set") + property;
            // Capitalises the property for the log: "serviceName" gives "setserviceName", then
            // "setServiceName".
            method[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(method[3])));
            logError(method.c_str(), failure);
        }
        platform::setError(error, std::move(failure));
        return false;
    }
    // The new item is already in place, so a failed removal of the old one is only logged and the
    // change still counts as done; an absent old item (code 0) is not logged.
    if (!SecretStore::remove(schema(), before, &failure) && failure.code != 0 && logsErrors())
        logError("remove", failure);
    didChange(property);
    return true;
}

void KCKeychainItem::didChange(const std::string& property) {
    // A copy: an observer may add or remove observers.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) observer(property);
}

KCKeychainItem::ObserverToken KCKeychainItem::addObserver(Observer observer) {
    // Tokens increase with each call and are never handed out twice.
    observers_.emplace_back(++nextObserver_, std::move(observer));
    return nextObserver_;
}

void KCKeychainItem::removeObserver(ObserverToken token) {
    // An unknown or already removed token leaves the list unchanged.
    std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

bool KCKeychainItem::setPassword(const std::optional<std::string>& password,
                                 platform::Error* error) {
    // A missing password changes nothing and returns false without setting error.
    if (!password) return false;
    // The old value is zeroed first; the new value stays in the object whether or not the write
    // succeeds.
    wipe(password_);
    password_ = *password;
    if (!write(error)) return false;
    didChange("password");
    return true;
}

bool KCKeychainItem::setUsername(const std::string& username, platform::Error* error) {
    std::string previous = username_;
    return rewrite(
        "username", [&] { username_ = username; }, [&] { username_ = std::move(previous); }, error);
}

bool KCKeychainItem::setLabel(const std::string& label, platform::Error* error) {
    // The label is not among the attributes, so changing it overwrites the existing item in place.
    label_ = label;
    if (!write(error)) return false;
    didChange("label");
    return true;
}

bool KCKeychainItem::remove() {
    platform::Error error;
    // Removes the item matching this object's current attributes.
    const bool ok = SecretStore::remove(schema(), attributes(), &error);
    if (!ok && error.code != 0 && logsErrors()) logError("remove", error);
    return ok;
}

bool KCKeychainItem::lockKeychain() {
    platform::Error error;
    const bool ok = SecretStore::lockDefaultCollection(&error);
    if (!ok && logsErrors()) logError("lockKeychain", error);
    return ok;
}

bool KCKeychainItem::unlockKeychain() {
    platform::Error error;
    const bool ok = SecretStore::unlockDefaultCollection(&error);
    if (!ok && logsErrors()) logError("unlockKeychain", error);
    return ok;
}

// ---- KCGenericKeychainItem ----------------------------------------------------

KCGenericKeychainItem::KCGenericKeychainItem(std::string serviceName, std::string username,
                                             std::string password)
    : KCKeychainItem(std::move(username), std::move(password), serviceName),
      serviceName_(std::move(serviceName)) {}

SecretStore::Schema KCGenericKeychainItem::schema() const {
    return SecretStore::Schema::Password;
}

SecretStore::Attributes KCGenericKeychainItem::attributes() const {
    // Service and account identify a generic item; the constructor also uses the service name as
    // the default label.
    return {{"service", serviceName_}, {"account", username_}};
}

bool KCGenericKeychainItem::setServiceName(const std::string& serviceName, platform::Error* error) {
    std::string previous = serviceName_;
    return rewrite(
        "serviceName", [&] { serviceName_ = serviceName; },
        [&] { serviceName_ = std::move(previous); }, error);
}

std::unique_ptr<KCGenericKeychainItem> KCGenericKeychainItem::genericKeychainItemForService(
    const std::string& service, const std::string& username) {
    // An empty user name never matches; the service-only overload accepts any account.
    if (username.empty()) return nullptr;
    auto found =
        findItem(SecretStore::Schema::Password, {{"service", service}, {"account", username}},
                 "genericKeychainItemForService");
    if (!found) return nullptr;
    auto password = passwordOf(*found);
    if (!password) return nullptr;
    auto item = std::make_unique<KCGenericKeychainItem>(service, username, std::move(*password));
    // The stored label replaces the service-name default set by the constructor.
    item->label_ = found->label;
    return item;
}

std::unique_ptr<KCGenericKeychainItem> KCGenericKeychainItem::genericKeychainItemForService(
    const std::string& service) {
    // Matches on service alone; where several accounts exist, the store's first match decides
    // which account is returned.
    auto found = findItem(SecretStore::Schema::Password, {{"service", service}},
                          "genericKeychainItemForService");
    if (!found) return nullptr;
    auto password = passwordOf(*found);
    if (!password) return nullptr;
    auto item = std::make_unique<KCGenericKeychainItem>(service, attribute(*found, "account"),
                                                        std::move(*password));
    item->label_ = found->label;
    return item;
}

std::unique_ptr<KCGenericKeychainItem> KCGenericKeychainItem::addGenericKeychainItemForService(
    const std::string& service, const std::string& username, const std::string& password,
    platform::Error* error) {
    // Both service and user name are required; otherwise nothing is added and error is left
    // untouched.
    if (service.empty() || username.empty()) return nullptr;
    auto item = std::make_unique<KCGenericKeychainItem>(service, username, password);
    if (!addItem(item->schema(), item->attributes(), password, item->label(),
                 "addGenericKeychainItemForService", error))
        return nullptr;
    return item;
}

void KCGenericKeychainItem::setKeychainPassword(const std::string& password,
                                                const std::string& username,
                                                const std::string& service) {
    // An existing readable item gets its password rewritten; otherwise a new item is added.
    if (auto item = genericKeychainItemForService(service, username)) {
        // The result is not checked here; a failed write is logged only when logging is on.
        item->setPassword(password);
        return;
    }
    if (service.empty() || username.empty()) return;
    KCGenericKeychainItem item(service, username, password);
    platform::Error error;
    std::vector<uint8_t> secret = bytes(password);
    const bool added =
        SecretStore::add(item.schema(), item.attributes(), secret, item.label(), &error);
    wipe(secret);
    // Added meanwhile by another writer, or there but not readable here (a
    // locked keyring, a secret that is not UTF-8): setting this item's
    // password is what was asked for.
    if (!added && error.code == SecretStore::kDuplicateItem)
        item.write(nullptr);
    else if (!added)
        logError("setKeychainPassword", error);
}

std::optional<std::string> KCGenericKeychainItem::passwordForUsername(const std::string& username,
                                                                      const std::string& service) {
    auto item = genericKeychainItemForService(service, username);
    if (!item) return std::nullopt;
    return item->password();
}

// ---- KCInternetKeychainItem ---------------------------------------------------

KCInternetKeychainItem::KCInternetKeychainItem(std::string server, std::string username,
                                               std::string password, std::string path, int port,
                                               uint32_t protocol)
    : KCKeychainItem(std::move(username), std::move(password), server),
      server_(std::move(server)),
      path_(std::move(path)),
      port_(port),
      protocol_(protocol) {}

SecretStore::Schema KCInternetKeychainItem::schema() const {
    return SecretStore::Schema::Internet;
}

SecretStore::Attributes KCInternetKeychainItem::attributes() const {
    // Port and protocol are stored as decimal text; port 443 becomes "443".
    return {{"server", server_},
            {"account", username_},
            {"path", path_},
            {"port", std::to_string(port_)},
            {"protocol", std::to_string(protocol_)}};
}

bool KCInternetKeychainItem::setServer(const std::string& server, platform::Error* error) {
    std::string previous = server_;
    return rewrite(
        "server", [&] { server_ = server; }, [&] { server_ = std::move(previous); }, error);
}

bool KCInternetKeychainItem::setPath(const std::string& path, platform::Error* error) {
    std::string previous = path_;
    return rewrite(
        "path", [&] { path_ = path; }, [&] { path_ = std::move(previous); }, error);
}

bool KCInternetKeychainItem::setPort(int port, platform::Error* error) {
    const int previous = port_;
    return rewrite(
        "port", [&] { port_ = port; }, [&] { port_ = previous; }, error);
}

bool KCInternetKeychainItem::setProtocol(uint32_t protocol, platform::Error* error) {
    const uint32_t previous = protocol_;
    return rewrite(
        "protocol", [&] { protocol_ = protocol; }, [&] { protocol_ = previous; }, error);
}

std::unique_ptr<KCInternetKeychainItem> KCInternetKeychainItem::internetKeychainItemForServer(
    const std::string& server, const std::string& username, const std::string& path, int port,
    uint32_t protocol) {
    if (server.empty() || username.empty()) return nullptr;
    SecretStore::Attributes match{{"server", server}, {"account", username}, {"path", path}};
    // A port or protocol of 0 leaves that attribute out of the match, so any stored value is
    // accepted.
    if (port != 0) match["port"] = std::to_string(port);
    if (protocol != 0) match["protocol"] = std::to_string(protocol);
    auto found = findItem(SecretStore::Schema::Internet, match, "internetKeychainItemForServer");
    if (!found) return nullptr;
    auto password = passwordOf(*found);
    if (!password) return nullptr;
    // What the item holds, where the lookup left port or protocol open.
    const int foundPort = std::atoi(attribute(*found, "port").c_str());
    const auto foundProtocol =
        static_cast<uint32_t>(std::strtoul(attribute(*found, "protocol").c_str(), nullptr, 10));
    auto item = std::make_unique<KCInternetKeychainItem>(server, username, std::move(*password),
                                                         path, foundPort, foundProtocol);
    item->label_ = found->label;
    return item;
}

std::unique_ptr<KCInternetKeychainItem> KCInternetKeychainItem::addInternetKeychainItemForServer(
    const std::string& server, const std::string& username, const std::string& password,
    const std::string& path, int port, uint32_t protocol, platform::Error* error) {
    if (server.empty() || username.empty()) return nullptr;
    auto item =
        std::make_unique<KCInternetKeychainItem>(server, username, password, path, port, protocol);
    if (!addItem(item->schema(), item->attributes(), password, item->label(),
                 "addInternetKeychainItemForServer", error))
        return nullptr;
    return item;
}

// ---- KCPasswordStore ------------------------------------------------------------

KCPasswordStore& KCPasswordStore::shared() {
    // A function-local static, created on first use; C++ makes that initialisation thread-safe.
    static KCPasswordStore store;
    return store;
}

// Uses the cached answer when there is one; otherwise it asks the store directly.
bool KCPasswordStore::usable() {
    return platform::SecretStore::cachedAvailability().value_or(
        platform::SecretStore::isAvailable());
}

std::optional<std::string> KCPasswordStore::lookup(const std::string& service,
                                                   const std::string& account) {
    // An unusable store gives none without any lookup.
    if (!usable()) return std::nullopt;
    return KCGenericKeychainItem::passwordForUsername(account, service);
}

bool KCPasswordStore::store(const std::string& service, const std::string& account,
                            const std::string& password) {
    if (!usable()) return false;
    KCGenericKeychainItem::setKeychainPassword(password, account, service);
    // Success means the stored password reads back equal, since setKeychainPassword reports no
    // result itself.
    return KCGenericKeychainItem::passwordForUsername(account, service) == password;
}

bool KCPasswordStore::isAvailable() const {
    // Asked on the main thread at every panel: a keyring that holds its name
    // but never answers blocked each ask for libsecret's 25 s.
    return platform::SecretStore::cachedAvailability().value_or(false);
}

void KCPasswordStore::observeAvailability(std::function<void(bool)> observer) {
    // Each registered observer is handed straight to the secret store; no removal is offered here.
    platform::SecretStore::addAvailabilityObserver(std::move(observer));
}
