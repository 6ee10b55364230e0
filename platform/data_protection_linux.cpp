#include "platform/data_protection.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "platform/paths.h"

#ifdef TOV_HAVE_LIBSECRET
#include <libsecret/secret.h>

#include <map>
#include <mutex>

#include "platform/named_mutex.h"
#endif

namespace platform {
namespace {

using Key = CryptoPP::SecByteBlock;

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// The protected form: "TDP", the format version, the key source, the nonce, the
// ciphertext and the tag. The five header bytes are authenticated too.
constexpr char kMagic[] = {'T', 'D', 'P', 1};
constexpr size_t kHeaderBytes = sizeof(kMagic) + 1;

enum class KeySource : unsigned char { File = 1, SecretService = 2 };

const CryptoPP::byte* Bytes(std::string_view text) {
  static const char kNothing = 0;
  return reinterpret_cast<const CryptoPP::byte*>(text.empty() ? &kNothing : text.data());
}

CryptoPP::byte* Bytes(std::string& text) {
  static char nothing = 0;
  return reinterpret_cast<CryptoPP::byte*>(text.empty() ? &nothing : text.data());
}

std::string Header(KeySource source) {
  std::string header(kMagic, sizeof(kMagic));
  header += static_cast<char>(source);
  return header;
}

std::string Seal(KeySource source, const Key& key, std::string_view plain) {
  std::string nonce(kNonceBytes, '\0');
  CryptoPP::AutoSeededRandomPool random;
  random.GenerateBlock(Bytes(nonce), nonce.size());
  const std::string header = Header(source);
  std::string cipher(plain.size(), '\0');
  std::string tag(kTagBytes, '\0');
  CryptoPP::GCM<CryptoPP::AES>::Encryption encryption;
  encryption.SetKeyWithIV(key, key.size(), Bytes(nonce), nonce.size());
  encryption.EncryptAndAuthenticate(Bytes(cipher), Bytes(tag), tag.size(), Bytes(nonce), nonce.size(),
                                    Bytes(header), header.size(), Bytes(plain), plain.size());
  return header + nonce + cipher + tag;
}

std::optional<std::string> Open(const Key& key, std::string_view sealed) {
  std::string_view header = sealed.substr(0, kHeaderBytes);
  std::string_view nonce = sealed.substr(kHeaderBytes, kNonceBytes);
  std::string_view cipher =
      sealed.substr(kHeaderBytes + kNonceBytes, sealed.size() - kHeaderBytes - kNonceBytes - kTagBytes);
  std::string_view tag = sealed.substr(sealed.size() - kTagBytes);
  std::string plain(cipher.size(), '\0');
  CryptoPP::GCM<CryptoPP::AES>::Decryption decryption;
  decryption.SetKeyWithIV(key, key.size(), Bytes(nonce), nonce.size());
  if (!decryption.DecryptAndVerify(Bytes(plain), Bytes(tag), tag.size(), Bytes(nonce), nonce.size(),
                                   Bytes(header), header.size(), Bytes(cipher), cipher.size())) {
    return std::nullopt;
  }
  return plain;
}

// ---- The key file ----

enum class KeyFileState { Read, Missing, Refused };

// Only a plain file of the user's with mode 0600 is trusted: any wider mode means
// someone else may have read the key.
KeyFileState ReadKeyFile(const std::filesystem::path& path, Key* key) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? KeyFileState::Missing : KeyFileState::Refused;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
            (info.st_mode & 07777) == 0600 && info.st_size == static_cast<off_t>(kKeyBytes);
  key->New(kKeyBytes);
  ok = ok && read(fd, key->data(), kKeyBytes) == static_cast<ssize_t>(kKeyBytes);
  close(fd);
  return ok ? KeyFileState::Read : KeyFileState::Refused;
}

bool WriteWholeFile(int fd, const Key& key) {
  return write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && fsync(fd) == 0;
}

// The key is written complete under a temporary name and then linked into place.
// link() never replaces a file, so of two processes creating the key at once one
// wins and both go on to read the winner's key.
bool CreateKeyFile(const std::filesystem::path& path) {
  CryptoPP::AutoSeededRandomPool random;
  Key key(kKeyBytes);
  random.GenerateBlock(key, key.size());
  std::string suffix(8, '\0');
  random.GenerateBlock(Bytes(suffix), suffix.size());
  std::string hex;
  CryptoPP::StringSource(suffix, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex)));
  std::filesystem::path temporary = path.string() + ".new-" + hex;
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = fchmod(fd, 0600) == 0 && WriteWholeFile(fd, key);
  close(fd);
  bool placed = written && (link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
  unlink(temporary.c_str());
  return placed;
}

std::optional<Key> FileKey(bool createIfMissing) {
  const std::filesystem::path directory = ConfigDirectory();
  if (!EnsurePrivateDirectory(directory)) return std::nullopt;
  const std::filesystem::path path = directory / "data-protection.key";
  Key key;
  KeyFileState state = ReadKeyFile(path, &key);
  if (state == KeyFileState::Missing && createIfMissing && CreateKeyFile(path))
    state = ReadKeyFile(path, &key);
  if (state != KeyFileState::Read) return std::nullopt;
  return key;
}

// ---- The Secret Service ----

#ifdef TOV_HAVE_LIBSECRET

const SecretSchema* KeySchema() {
  static const SecretSchema schema = [] {
    SecretSchema built{};
    built.name = "org.tovrane3.DataProtectionKey";
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return &schema;
}

constexpr const char* kPurpose = "data-protection-key";

constexpr guint kBusTimeoutMs = 2000;

// GDBus has no time limit of its own for connecting and authenticating, so the
// connection is made asynchronously on a private context and cancelled when the
// limit passes (a bus that accepts and never answers would otherwise hang us).
GDBusConnection* ConnectWithin(const char* address, guint milliseconds) {
  struct Outcome {
    GDBusConnection* connection = nullptr;
    bool done = false;
  } outcome;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* outcome = static_cast<Outcome*>(data);
        outcome->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        outcome->done = true;
      },
      &outcome);
  GSource* timer = g_timeout_source_new(milliseconds);
  g_source_set_callback(
      timer,
      [](gpointer data) {
        g_cancellable_cancel(static_cast<GCancellable*>(data));
        return G_SOURCE_REMOVE;
      },
      cancellable, nullptr);
  g_source_attach(timer, context);
  while (!outcome.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return outcome.connection;
}

GVariant* AskBus(GDBusConnection* bus, const char* method, GVariant* arguments, const char* replyType) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method, arguments, G_VARIANT_TYPE(replyType),
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, nullptr);
}

bool SecretServiceNamed(GDBusConnection* bus) {
  bool offered = false;
  if (GVariant* reply = AskBus(bus, "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), "(b)")) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    offered = owned;
    g_variant_unref(reply);
  }
  if (GVariant* reply = offered ? nullptr : AskBus(bus, "ListActivatableNames", nullptr, "(as)")) {
    GVariantIter* names = nullptr;
    const char* name = nullptr;
    g_variant_get(reply, "(as)", &names);
    while (!offered && g_variant_iter_next(names, "&s", &name))
      offered = g_str_equal(name, "org.freedesktop.secrets");
    g_variant_iter_free(names);
    g_variant_unref(reply);
  }
  return offered;
}

// Asks the bus, with short time-outs and without starting anything, whether the
// Secret Service is there or can be started; libsecret itself would wait for the
// bus's long default time-out.
bool SecretServiceOffered(const char* address) {
  GDBusConnection* bus = ConnectWithin(address, kBusTimeoutMs);
  if (bus == nullptr) return false;
  bool offered = false;
  if (GVariant* hello = AskBus(bus, "Hello", nullptr, "(s)")) {
    g_variant_unref(hello);
    offered = SecretServiceNamed(bus);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return offered;
}

std::optional<Key> KeyFromHex(const char* hex) {
  std::string bytes;
  CryptoPP::StringSource(hex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(bytes)));
  if (bytes.size() != kKeyBytes) return std::nullopt;
  return Key(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
}

// The stored key, searched without the unlock flag so that no password prompt is
// ever raised. Nothing when the item is missing or locked; *found tells whether
// an item exists at all, so that a locked key is never replaced by a new one.
std::optional<Key> FindServiceKey(SecretService* service, GHashTable* attributes, bool* found) {
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
  GList* items = secret_service_search_sync(service, KeySchema(), attributes, flags, nullptr, nullptr);
  *found = items != nullptr;
  std::optional<Key> key;
  for (GList* item = items; item != nullptr && !key; item = item->next) {
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(item->data));
    if (value == nullptr) continue;
    key = KeyFromHex(secret_value_get_text(value));
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return key;
}

// Stores a new key in the default collection, unless that is locked (unlocking
// would prompt the user).
void CreateServiceKey(SecretService* service, GHashTable* attributes) {
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, nullptr);
  if (collection == nullptr) return;
  if (!secret_collection_get_locked(collection)) {
    CryptoPP::AutoSeededRandomPool random;
    Key key(kKeyBytes);
    random.GenerateBlock(key, key.size());
    std::string hex;
    CryptoPP::ArraySource(key, key.size(), true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex)));
    SecretValue* value = secret_value_new(hex.c_str(), -1, "text/plain");
    SecretItem* item =
        secret_item_create_sync(collection, KeySchema(), attributes, "Tovrane 3 data protection key", value,
                                SECRET_ITEM_CREATE_NONE, nullptr, nullptr);
    if (item != nullptr) g_object_unref(item);
    secret_value_unref(value);
  }
  g_object_unref(collection);
}

std::optional<Key> LoadOrCreateServiceKey(bool createIfMissing) {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (service == nullptr) return std::nullopt;
  GHashTable* attributes = secret_attributes_build(KeySchema(), "purpose", kPurpose, nullptr);
  bool found = false;
  std::optional<Key> key = FindServiceKey(service, attributes, &found);
  if (!found && createIfMissing) {
    CreateServiceKey(service, attributes);
    key = FindServiceKey(service, attributes, &found);
  }
  g_hash_table_unref(attributes);
  g_object_unref(service);
  return key;
}

std::optional<Key> ServiceKey(bool createIfMissing) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // "disabled:" is how a session says it has no bus: nothing to ask.
  if (address == nullptr || *address == '\0' || std::string_view(address).starts_with("disabled:"))
    return std::nullopt;
  // Keys found are kept per bus for the life of the process; a miss is asked again
  // next time, since the keyring may have been unlocked meanwhile.
  static std::mutex cacheLock;
  static std::map<std::string, Key> cache;
  std::lock_guard<std::mutex> guard(cacheLock);
  if (auto cached = cache.find(address); cached != cache.end()) return cached->second;
  if (!SecretServiceOffered(address)) return std::nullopt;
  std::optional<Key> key;
  try {
    // Two processes making the first key at once would each store one.
    NamedMutex creation("tovrane3-data-protection-key");
    std::lock_guard<NamedMutex> creationGuard(creation);
    key = LoadOrCreateServiceKey(createIfMissing);
  } catch (const std::runtime_error&) {
    key = LoadOrCreateServiceKey(false);
  }
  if (key) cache.emplace(address, *key);
  return key;
}

#else

std::optional<Key> ServiceKey(bool) { return std::nullopt; }

#endif

}  // namespace

std::optional<std::string> ProtectData(std::string_view plain) {
  try {
    if (auto key = ServiceKey(true)) return Seal(KeySource::SecretService, *key, plain);
    if (auto key = FileKey(true)) return Seal(KeySource::File, *key, plain);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::string> UnprotectData(std::string_view protectedData) {
  if (protectedData.size() < kHeaderBytes + kNonceBytes + kTagBytes ||
      protectedData.substr(0, sizeof(kMagic)) != std::string_view(kMagic, sizeof(kMagic))) {
    return std::nullopt;
  }
  try {
    std::optional<Key> key;
    switch (static_cast<KeySource>(protectedData[sizeof(kMagic)])) {
      case KeySource::File:
        key = FileKey(false);
        break;
      case KeySource::SecretService:
        key = ServiceKey(false);
        break;
    }
    if (key) return Open(*key, protectedData);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace platform
