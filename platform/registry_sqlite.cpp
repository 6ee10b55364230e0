#include "platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/error_text.h"
#include "platform/paths.h"

namespace platform {
namespace {

constexpr size_t kDefaultValueLimit = 1024 * 1024;
// Several processes may write at once; a writer waits this long for the others.
constexpr int kBusyTimeoutMs = 30000;
// SQLite answers "busy" without waiting in a few cases (a hot journal being
// rolled back by another process), so the whole operation is tried again.
constexpr int kBusyAttempts = 3;
constexpr const char* kDefaultMachineStore = "/var/lib/tovrane3/machine-registry.db";

// A failure of the store, carried out of the helpers to the public function.
struct StoreError {
  long code;
  // The system's error behind it (errno), 0 when there is none.
  int systemError = 0;
  bool busy = false;
  // The file is no database, or a damaged one: nothing in it can be read again.
  bool damaged = false;
};

bool IsAccessErrno(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// A store the process may not write is access denied, as a registry key opened
// for writing without the right would be; any other failure of the file is I/O.
StoreError FileError(int error) {
  return {IsAccessErrno(error) ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED, error};
}

[[noreturn]] void Fail(sqlite3* db, int rc) {
  const int error = db != nullptr ? sqlite3_system_errno(db) : 0;
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      throw StoreError{ERROR_REGISTRY_IO_FAILED, error, true};
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      throw StoreError{ERROR_REGISTRY_IO_FAILED, error, false, true};
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      throw StoreError{ERROR_ACCESS_DENIED, error};
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
      throw FileError(error);
    case SQLITE_FULL:
      // SQLite keeps no system error for a short write to a full disk.
      throw StoreError{ERROR_REGISTRY_IO_FAILED, error != 0 ? error : ENOSPC};
    default:
      throw StoreError{ERROR_REGISTRY_IO_FAILED, error};
  }
}

// Key paths and value names match like Windows ones: ASCII letters without case.
std::string Fold(const std::string& text) {
  std::string folded = text;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

size_t ValueLimit() {
  const char* text = std::getenv("TOVRANE3_REGISTRY_VALUE_LIMIT");
  if (text == nullptr || *text == '\0') return kDefaultValueLimit;
  char* end = nullptr;
  errno = 0;
  unsigned long long limit = std::strtoull(text, &end, 10);
  return (errno != 0 || *end != '\0') ? kDefaultValueLimit : static_cast<size_t>(limit);
}

class Connection {
 public:
  Connection(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK) {
      int error = db ? sqlite3_system_errno(db) : 0;
      if (!(flags & SQLITE_OPEN_CREATE) && (rc & 0xFF) == SQLITE_CANTOPEN && error == ENOENT) {
        throw StoreError{ERROR_FILE_NOT_FOUND, error};
      }
      throw FileError(error);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    Exec("PRAGMA synchronous=FULL");
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Exec(const char* sql) {
    int rc = sqlite3_exec(Handle(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Fail(Handle(), rc);
  }
  int Changes() const { return sqlite3_changes(Handle()); }
  sqlite3* Handle() const { return db_.get(); }

 private:
  // Held so that a constructor that throws still closes the handle.
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

// A prepared statement whose parameters are always bound, never spliced into the text.
class Statement {
 public:
  Statement(Connection& connection, const char* sql) : db_(connection.Handle()) {
    int rc = sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr);
    if (rc != SQLITE_OK) Fail(db_, rc);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(statement_); }

  Statement& Bind(int index, const std::string& bytes) {
    Check(sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Bind(int index, sqlite3_int64 number) {
    Check(sqlite3_bind_int64(statement_, index, number));
    return *this;
  }
  // True while a row is available.
  bool Step() {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(db_, rc);
  }
  void Run() {
    while (Step()) {
    }
  }
  void Reset() { sqlite3_reset(statement_); }
  std::string Blob(int column) const {
    auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    return std::string(bytes ? bytes : "", sqlite3_column_bytes(statement_, column));
  }
  sqlite3_int64 Integer(int column) const { return sqlite3_column_int64(statement_, column); }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail(db_, rc);
  }

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE takes the write lock at the start, so two writers never both
// hold a read lock and deadlock on the upgrade; the busy timeout covers the wait.
class WriteTransaction {
 public:
  explicit WriteTransaction(Connection& connection) : connection_(connection) {
    connection_.Exec("BEGIN IMMEDIATE");
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() {
    if (open_) sqlite3_exec(connection_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    connection_.Exec("COMMIT");
    open_ = false;
  }

 private:
  Connection& connection_;
  bool open_ = true;
};

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, fold BLOB NOT NULL UNIQUE, path BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY, key_id INTEGER NOT NULL, fold BLOB NOT NULL,"
    " name BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key_id, fold));";

bool HasSchema(Connection& connection) {
  Statement query(connection, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vals'");
  return query.Step();
}

// The user's store is made 0600 before SQLite sees it (its journal takes the same
// mode), and refused when it is not a plain file of the user's.
void PrepareUserStoreFile(const std::filesystem::path& path) {
  if (!EnsurePrivateDirectory(path.parent_path())) throw StoreError{ERROR_ACCESS_DENIED, errno};
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    throw error == ELOOP ? StoreError{ERROR_ACCESS_DENIED, error} : FileError(error);
  }
  struct stat info {};
  // A file refused for its kind or owner has no system error of its own.
  errno = 0;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
            ((info.st_mode & 07777) == 0600 || fchmod(fd, 0600) == 0);
  const int error = ok ? 0 : errno;
  close(fd);
  if (!ok) throw StoreError{ERROR_ACCESS_DENIED, error};
}

void PrepareMachineStoreFolder(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) throw FileError(error.value());
}

enum class Access { Read, Write };

// Opens the hive's store. A read of a store that does not exist yet finds
// nothing (ERROR_FILE_NOT_FOUND) and creates nothing. Readers open it read-write
// where they may, so that one of them can roll back what a killed writer left.
std::unique_ptr<Connection> OpenStore(Hive hive, Access access) {
  std::filesystem::path path = RegistryStorePath(hive);
  int flags = SQLITE_OPEN_READWRITE;
  if (access == Access::Write) {
    if (hive == Hive::CurrentUser) {
      PrepareUserStoreFile(path);
    } else {
      PrepareMachineStoreFolder(path);
    }
    flags |= SQLITE_OPEN_CREATE;
  }
  auto connection = std::make_unique<Connection>(path.string(), flags);
  if (access == Access::Read && !HasSchema(*connection)) throw StoreError{ERROR_FILE_NOT_FOUND};
  return connection;
}

// A user's store that is damaged beyond reading would fail every read and write
// for good, so it is set aside under a name of its own (kept for a look, replacing
// one set aside before) and the next open starts a new store.
bool SetAsideDamagedUserStore(Hive hive) {
  if (hive != Hive::CurrentUser) return false;
  const std::string path = RegistryStorePath(hive);
  return std::rename(path.c_str(), (path + ".damaged").c_str()) == 0;
}

// The result, with errno set to the system's error behind a failure (0 for a
// failure that has none, such as a missing value), after the connection has
// been closed, so that nothing changes it on the way out.
long Finish(long code, int systemError) {
  if (code != ERROR_SUCCESS) errno = systemError;
  return code;
}

// Runs the operation on a fresh connection, and again when the store was busy or
// a damaged one was set aside. Opening per call keeps nothing that a fork or a
// change of HOME could invalidate.
template <typename Operation>
long WithStore(Hive hive, Access access, Operation operation) {
  bool setAside = false;
  for (int attempt = 1;; ++attempt) {
    long result = ERROR_SUCCESS;
    try {
      auto connection = OpenStore(hive, access);
      if (access == Access::Read) {
        result = operation(*connection);
      } else {
        WriteTransaction transaction(*connection);
        connection->Exec(kSchema);
        result = operation(*connection);
        if (result == ERROR_SUCCESS) transaction.Commit();
      }
    } catch (const StoreError& error) {
      if (error.damaged && !setAside) {
        setAside = SetAsideDamagedUserStore(hive);
        if (setAside) continue;
      }
      if (!error.busy || attempt == kBusyAttempts) return Finish(error.code, error.systemError);
      continue;
    }
    return Finish(result, 0);
  }
}

std::optional<sqlite3_int64> FindKey(Connection& connection, const std::string& keyPath) {
  Statement query(connection, "SELECT id FROM keys WHERE fold = ?1");
  query.Bind(1, Fold(keyPath));
  if (!query.Step()) return std::nullopt;
  return query.Integer(0);
}

// Creates the key and each missing key above it, keeping the spelling first given.
sqlite3_int64 EnsureKey(Connection& connection, const std::string& keyPath) {
  Statement insert(connection, "INSERT INTO keys(fold, path) VALUES(?1, ?2) ON CONFLICT(fold) DO NOTHING");
  for (size_t end = keyPath.find('\\', 1); end != std::string::npos; end = keyPath.find('\\', end + 1)) {
    std::string ancestor = keyPath.substr(0, end);
    insert.Bind(1, Fold(ancestor)).Bind(2, ancestor).Run();
    insert.Reset();
  }
  insert.Bind(1, Fold(keyPath)).Bind(2, keyPath).Run();
  return *FindKey(connection, keyPath);
}

}  // namespace

RegistryValue DwordValue(std::uint32_t number) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return {RegistryType::Dword, data};
}

std::optional<std::uint32_t> DwordFromValue(const RegistryValue& value) {
  if (value.type != RegistryType::Dword || value.data.size() != 4) return std::nullopt;
  std::uint32_t number = 0;
  for (int i = 0; i < 4; ++i)
    number |= static_cast<std::uint32_t>(static_cast<unsigned char>(value.data[i])) << (8 * i);
  return number;
}

std::string RegistryStorePath(Hive hive) {
  if (hive == Hive::CurrentUser) return (ConfigDirectory() / "registry.db").string();
  const char* machine = std::getenv("TOVRANE3_MACHINE_REGISTRY");
  return (machine != nullptr && *machine != '\0') ? machine : kDefaultMachineStore;
}

std::string RegistryFailureText(Hive hive, long code, int systemError) {
  std::string text;
  switch (code) {
    case ERROR_SUCCESS:
      return "done";
    case ERROR_FILE_NOT_FOUND:
      return "not found";
    case ERROR_INVALID_DATA:
      return "the text has no UTF-8 form";
    case ERROR_MORE_DATA:
      return "the value is larger than the room given for it";
    case ERROR_NO_SYSTEM_RESOURCES:
      return "the value is too large for the settings store";
    case ERROR_ACCESS_DENIED:
      text = "access denied";
      break;
    case ERROR_REGISTRY_IO_FAILED:
      text = "the settings store could not be read or written";
      break;
    default:
      text = "error " + std::to_string(code);
      break;
  }
  if (code == ERROR_ACCESS_DENIED || code == ERROR_REGISTRY_IO_FAILED) {
    text += ": " + PathForLog(RegistryStorePath(hive));
  }
  if (systemError != 0) text += ": " + SystemErrorText(systemError);
  return text;
}

long RegistryCreateKey(Hive hive, const std::string& keyPath) {
  return WithStore(hive, Access::Write, [&](Connection& connection) {
    EnsureKey(connection, keyPath);
    return ERROR_SUCCESS;
  });
}

long RegistryOpenKey(Hive hive, const std::string& keyPath) {
  return WithStore(hive, Access::Read, [&](Connection& connection) {
    return FindKey(connection, keyPath) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

long RegistryOpenKeyForWriting(Hive hive, const std::string& keyPath) {
  return WithStore(hive, Access::Write, [&](Connection& connection) {
    // SQLite opens a store it may not write read-only, without an error.
    if (sqlite3_db_readonly(connection.Handle(), "main") == 1) return ERROR_ACCESS_DENIED;
    return FindKey(connection, keyPath) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

long RegistrySetValue(Hive hive, const std::string& keyPath, const std::string& name,
                      const RegistryValue& value) {
  if (value.data.size() > ValueLimit()) return Finish(ERROR_NO_SYSTEM_RESOURCES, 0);
  return WithStore(hive, Access::Write, [&](Connection& connection) {
    sqlite3_int64 key = EnsureKey(connection, keyPath);
    Statement upsert(connection,
                     "INSERT INTO vals(key_id, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                     " ON CONFLICT(key_id, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    upsert.Bind(1, key).Bind(2, Fold(name)).Bind(3, name);
    upsert.Bind(4, static_cast<sqlite3_int64>(value.type)).Bind(5, value.data).Run();
    return ERROR_SUCCESS;
  });
}

long RegistryQueryValue(Hive hive, const std::string& keyPath, const std::string& name, RegistryValue* value,
                        std::optional<size_t> maxBytes, size_t* requiredBytes) {
  return WithStore(hive, Access::Read, [&](Connection& connection) {
    Statement query(connection,
                    "SELECT v.type, v.data FROM vals v JOIN keys k ON v.key_id = k.id"
                    " WHERE k.fold = ?1 AND v.fold = ?2");
    query.Bind(1, Fold(keyPath)).Bind(2, Fold(name));
    if (!query.Step()) return ERROR_FILE_NOT_FOUND;
    std::string data = query.Blob(1);
    if (requiredBytes != nullptr) *requiredBytes = data.size();
    if (value == nullptr) return ERROR_SUCCESS;
    value->type = static_cast<RegistryType>(query.Integer(0));
    if (maxBytes && data.size() > *maxBytes) return ERROR_MORE_DATA;
    value->data = std::move(data);
    return ERROR_SUCCESS;
  });
}

long RegistryDeleteValue(Hive hive, const std::string& keyPath, const std::string& name) {
  return WithStore(hive, Access::Write, [&](Connection& connection) {
    Statement remove(connection,
                     "DELETE FROM vals WHERE fold = ?2 AND key_id = (SELECT id FROM keys WHERE fold = ?1)");
    remove.Bind(1, Fold(keyPath)).Bind(2, Fold(name)).Run();
    return connection.Changes() > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

long RegistryDeleteKey(Hive hive, const std::string& keyPath) {
  return WithStore(hive, Access::Write, [&](Connection& connection) {
    // The key itself and every key whose path continues it after a backslash
    // (']' is the byte after '\\', so the range holds exactly those).
    const std::string folded = Fold(keyPath);
    Statement values(connection,
                     "DELETE FROM vals WHERE key_id IN"
                     " (SELECT id FROM keys WHERE fold = ?1 OR (fold >= ?2 AND fold < ?3))");
    values.Bind(1, folded).Bind(2, folded + "\\").Bind(3, folded + "]").Run();
    Statement keys(connection, "DELETE FROM keys WHERE fold = ?1 OR (fold >= ?2 AND fold < ?3)");
    keys.Bind(1, folded).Bind(2, folded + "\\").Bind(3, folded + "]").Run();
    return connection.Changes() > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

long RegistryEnumValues(Hive hive, const std::string& keyPath, std::vector<std::string>* names) {
  return WithStore(hive, Access::Read, [&](Connection& connection) {
    auto key = FindKey(connection, keyPath);
    if (!key) return ERROR_FILE_NOT_FOUND;
    Statement query(connection, "SELECT name FROM vals WHERE key_id = ?1 ORDER BY id");
    query.Bind(1, *key);
    names->clear();
    while (query.Step()) names->push_back(query.Blob(0));
    return ERROR_SUCCESS;
  });
}

}  // namespace platform
