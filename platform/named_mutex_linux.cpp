#include "platform/named_mutex.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/paths.h"

namespace platform {
namespace {

// File names stay well below NAME_MAX even with a suffix; longer names keep a
// readable prefix and gain a digest of the whole name.
constexpr size_t kMaxEncodedName = 160;

std::string Sha256Hex(const std::string& text) {
  std::string digest;
  CryptoPP::SHA256 hash;
  CryptoPP::StringSource source(
      text, true, new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest))));
  return digest;
}

// Every byte outside [A-Za-z0-9._-] is percent-encoded, so no name can hold a
// path separator; with the suffix added, no file name can be "." or "..".
std::string FileNameStem(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-';
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  if (encoded.size() > kMaxEncodedName) encoded = encoded.substr(0, 64) + "%%" + Sha256Hex(name);
  return encoded;
}

class LockFile {
 public:
  explicit LockFile(const std::filesystem::path& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("NamedMutex: cannot open " + path.string());
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { close(fd_); }

  // False when the lock is held elsewhere and `wait` is false.
  bool Flock(int operation, bool wait = true) {
    int rc;
    do {
      rc = flock(fd_, operation | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (!wait && errno == EWOULDBLOCK) return false;
    throw std::system_error(errno, std::generic_category(), "NamedMutex: flock");
  }

  // Releasing cannot fail on a valid descriptor, and an unlock must not throw.
  void Release() { flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

// The state of one name in this process, shared by all its NamedMutex objects:
// one descriptor per file, so that the objects exclude each other through the
// process-local lock and flock is taken once by the owning thread.
struct NameState {
  explicit NameState(const std::filesystem::path& stem)
      : lock(stem.string() + ".lock"), existence(stem.string() + ".exists") {}

  // Holds a shared lock on the existence file for as long as the name is open in
  // this process; true when another process already held one.
  bool OpenExistence(const std::filesystem::path& stem) {
    // The gate makes the try-exclusive-then-shared step atomic between
    // processes: flock converts a lock by releasing it first.
    LockFile gate(stem.string() + ".gate");
    gate.Flock(LOCK_EX);
    bool first = existence.Flock(LOCK_EX, false);
    existence.Flock(LOCK_SH);
    return !first;
  }

  LockFile lock;
  LockFile existence;
  std::recursive_mutex local;
  int depth = 0;  // touched only by the thread that holds `local`
  int users = 0;  // guarded by NameTableLock()
};

std::mutex& NameTableLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, std::unique_ptr<NameState>>& NameTable() {
  static std::map<std::string, std::unique_ptr<NameState>> table;
  return table;
}

}  // namespace

struct NamedMutex::Impl {
  std::string name;
  NameState* state = nullptr;
  bool alreadyExisted = false;
};

NamedMutex::NamedMutex(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->name = name;
  std::lock_guard<std::mutex> guard(NameTableLock());
  auto& slot = NameTable()[name];
  if (slot) {
    impl_->alreadyExisted = true;
  } else {
    try {
      auto folder = PrivateRuntimeDirectory();
      if (!folder) throw std::runtime_error("NamedMutex: no private runtime folder");
      auto stem = *folder / FileNameStem(name);
      auto state = std::make_unique<NameState>(stem);
      impl_->alreadyExisted = state->OpenExistence(stem);
      slot = std::move(state);
    } catch (...) {
      NameTable().erase(name);
      throw;
    }
  }
  slot->users++;
  impl_->state = slot.get();
}

NamedMutex::~NamedMutex() {
  std::lock_guard<std::mutex> guard(NameTableLock());
  if (--impl_->state->users == 0) NameTable().erase(impl_->name);
}

bool NamedMutex::AlreadyExisted() const { return impl_->alreadyExisted; }

void NamedMutex::Lock() {
  NameState& state = *impl_->state;
  state.local.lock();
  if (state.depth == 0) {
    try {
      state.lock.Flock(LOCK_EX);
    } catch (...) {
      state.local.unlock();
      throw;
    }
  }
  state.depth++;
}

void NamedMutex::Unlock() {
  NameState& state = *impl_->state;
  if (--state.depth == 0) state.lock.Release();
  state.local.unlock();
}

}  // namespace platform
