/*
 * Keeps phone-book entries as JSON text in the registry and runs a table of links around a driver
 * that does the actual connecting. A dial reads the entry and its key, puts a link with its own
 * notifier thread in the table and starts the driver; the driver then reports back through the
 * private event methods, which update the link and queue notifications for the receiver. One mutex
 * guards the table, and no driver call is made while it is held, because the driver may report on
 * the calling thread. A link leaves the table only after it was hung up, the driver reported its
 * end and its notifier thread returned.
 */
#include "platform/ras_service.h"

#include "platform/ras_simulated.h"

#include <json/reader.h>
#include <json/writer.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/data_protection.h"
#include "platform/random.h"
#include "platform/registry.h"

namespace platform::ras {
namespace {

// The phone book lives in the user's registry store, the pre-shared keys beside
// it in protected form.
constexpr const char* kPhoneBookKey = "Software\\Remote Access\\Phone Book";
constexpr const char* kCredentialsKey = "Software\\Remote Access\\Credentials";
// Counted in bytes, not characters; a name of exactly 256 bytes is still accepted.
constexpr size_t kMaxEntryNameLength = 256;

bool IsValidEntryName(const std::string& name) {
  if (name.empty() || name.size() > kMaxEntryNameLength || name.front() == '.') return false;
  // The bytes are taken as unsigned, since with a signed char those from 0x80 up would be negative
  // and fail the test against 0x20. Names with non-ASCII text therefore pass.
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The member names must match those in EntryFromJson, which rejects an entry that lacks even one
// of them. A field added to both as required makes the entries already stored unreadable.
std::string EntryToJson(const PhoneBookEntry& entry) {
  Json::Value value(Json::objectValue);
  value["server"] = entry.serverAddress;
  value["options"] = entry.options;
  value["options2"] = entry.options2;
  value["netProtocols"] = entry.netProtocols;
  value["framing"] = entry.framingProtocol;
  value["deviceType"] = entry.deviceType;
  value["encryption"] = entry.encryptionType;
  value["vpnStrategy"] = entry.vpnStrategy;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool EntryFromJson(const std::string& text, PhoneBookEntry& entry) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  // The object check has to come before the lookups below, because indexing another kind of JSON
  // value by name is an error in the library.
  if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr) || !value.isObject())
    return false;
  for (const char* number : {"options", "options2", "netProtocols", "framing", "encryption", "vpnStrategy"}) {
    // Looking up a missing member yields a null value, which is not an unsigned integer, so
    // absent, negative and textual numbers all end here. The output is assigned only after every
    // check, so a failed read leaves the caller's entry as it was.
    if (!value[number].isUInt()) return false;
  }
  if (!value["server"].isString() || !value["deviceType"].isString()) return false;
  entry.serverAddress = value["server"].asString();
  entry.options = value["options"].asUInt();
  entry.options2 = value["options2"].asUInt();
  entry.netProtocols = value["netProtocols"].asUInt();
  entry.framingProtocol = value["framing"].asUInt();
  entry.deviceType = value["deviceType"].asString();
  entry.encryptionType = value["encryption"].asUInt();
  entry.vpnStrategy = value["vpnStrategy"].asUInt();
  return true;
}

// An entry whose text does not parse is reported just like a missing one. ValidateEntryName
// therefore accepts its name as free, and SetEntryProperties can write over it. Other registry
// errors pass through unchanged.
std::uint32_t ReadEntry(const std::string& name, PhoneBookEntry& entry) {
  RegistryValue value;
  long code = RegistryQueryValue(Hive::CurrentUser, kPhoneBookKey, name, &value);
  if (code == ERROR_FILE_NOT_FOUND) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
  if (code != ERROR_SUCCESS) return static_cast<std::uint32_t>(code);
  return EntryFromJson(value.data, entry) ? RAS_SUCCESS : ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
}

std::string KnownErrorText(std::uint32_t code) {
  switch (code) {
    case ERROR_INVALID_HANDLE:
      return "The connection handle is not valid.";
    case ERROR_INVALID_NAME:
      return "The entry name is not valid.";
    case ERROR_ALREADY_EXISTS:
      return "The phone-book entry already exists.";
    case ERROR_CANNOT_FIND_PHONEBOOK_ENTRY:
      return "The phone-book entry could not be found.";
    case ERROR_PORT_DISCONNECTED:
      return "The connection was ended by the remote computer or the network.";
    case ERROR_NO_CONNECTION:
      return "There is no such connection.";
    case ERROR_AUTHENTICATION_FAILURE:
      return "The server did not accept the user name, password or pre-shared key.";
    case ERROR_VPN_FAILED:
      return "The VPN connection could not be established: the server may be unreachable, or the security "
             "negotiation with it failed.";
    case ERROR_VPN_TIMEOUT:
      return "The VPN server did not respond in time.";
    default:
      return {};
  }
}

// Connected ends the notifications although the link lives on: a later drop is told through the
// disconnection events, not through the receiver.
bool IsTerminal(const DialProgress& progress) {
  return progress.error != 0 || progress.state == RasConnectionState::Connected;
}

// Delivers one dial's notifications in order on a thread of its own, so that the
// receiver may block (it waits there for the link to drop) without holding up
// the driver or the service.
class DialNotifier {
 public:
  explicit DialNotifier(DialNotification notify)
      : notify_(std::move(notify)), thread_([this] { Deliver(); }) {}
  DialNotifier(const DialNotifier&) = delete;
  DialNotifier& operator=(const DialNotifier&) = delete;
  // Waits for a notification in progress, so it must not run on the notifier's own thread, nor
  // under a lock that the receiver may need in order to return.
  ~DialNotifier() {
    Cancel();
    thread_.Wait();
  }

  void Post(const DialProgress& progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    queue_.push_back(progress);
    // Closing here refuses later posts but still delivers this one, because Deliver looks at the
    // queue before it gives up. With Connected queued and closed_ set, the thread wakes, finds one
    // item, delivers it and then returns.
    if (IsTerminal(progress)) closed_ = true;
    wake_.notify_one();
  }

  // Drops what is not delivered yet; the notification running now finishes.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    queue_.clear();
    wake_.notify_one();
  }

  // True once the thread has returned from its last call of the receiver.
  bool Finished() const { return thread_.HasEnded(); }

 private:
  void Deliver() {
    for (;;) {
      DialProgress progress;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty() || closed_; });
        // The wait ends with an empty queue only if the notifier was closed, so there is nothing
        // more to come.
        if (queue_.empty()) return;
        progress = queue_.front();
        queue_.pop_front();
      }
      // The receiver runs with mutex_ released, so it may hang up its own link, which calls Cancel
      // and takes that mutex. A false result stops delivery as a terminal notification does, and
      // Cancel makes later posts do nothing.
      if (!notify_(progress) || IsTerminal(progress)) {
        Cancel();
        return;
      }
    }
  }

  DialNotification notify_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<DialProgress> queue_;
  bool closed_ = false;
  // Last, so that it starts once the members it uses exist.
  Thread thread_;
};

// One row of the table, guarded by the service's mutex. The driver's side sets ended and the
// caller's side sets hungUp, in either order, so a link that dropped keeps its handle and its
// error readable until the caller hangs up.
struct Link {
  std::string entryName;
  ConnectStatus status;
  // Stays empty until the driver reports the link connected, and so for a left-over link as well.
  std::string clientAddress;
  bool ended = false;
  bool hungUp = false;
  std::vector<std::shared_ptr<Event>> disconnectionEvents;
  // None for a left-over link, which nobody dialled here.
  std::unique_ptr<DialNotifier> notifier;

  void SignalDisconnection() {
    for (auto& event : disconnectionEvents) event->Set();
    // Emptying the list means that each registration is signalled once, even when a hang-up is
    // followed by the driver's report of the end.
    disconnectionEvents.clear();
  }
  // The notifier must have finished because erasing the link destroys it, which waits for its
  // thread. Doing that under the service's mutex while the receiver calls into the service would
  // deadlock. A receiver that hangs up its own link thus leaves the row in place until a later
  // lookup.
  bool Gone() const { return hungUp && ended && (notifier == nullptr || notifier->Finished()); }
};

class Service final : public IRemoteAccess, private LinkEvents {
 public:
  explicit Service(std::unique_ptr<LinkDriver> driver) : driver_(std::move(driver)) {
    driver_->Attach(*this);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Receivers blocked on a link's drop are released before their threads are
  // waited for; the links themselves stay up, as the system's would.
  ~Service() override {
    std::map<RasConnectionHandle, Link> links;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [handle, link] : links_) {
        link.SignalDisconnection();
        if (link.notifier) link.notifier->Cancel();
      }
      // The links are moved out so that the wait for their threads happens without the mutex,
      // which a receiver may need on its way out. Calls and driver reports arriving meanwhile find
      // no link and change nothing.
      links.swap(links_);
    }
    links.clear();
    // Reset by hand while the mutex and the table still exist, as the driver's threads may report
    // until it is gone. Left to member order, driver_ would be destroyed last, after both of them.
    driver_.reset();
  }

  std::uint32_t ValidateEntryName(const std::string& entryName) override {
    if (!IsValidEntryName(entryName)) return ERROR_INVALID_NAME;
    PhoneBookEntry entry;
    std::uint32_t code = ReadEntry(entryName, entry);
    if (code == RAS_SUCCESS) return ERROR_ALREADY_EXISTS;
    // The lookup result is turned round: an entry that is not found means the name can be used.
    return code == ERROR_CANNOT_FIND_PHONEBOOK_ENTRY ? RAS_SUCCESS : code;
  }

  std::uint32_t SetEntryProperties(const std::string& entryName, const PhoneBookEntry& entry) override {
    if (!IsValidEntryName(entryName)) return ERROR_INVALID_NAME;
    return static_cast<std::uint32_t>(RegistrySetValue(Hive::CurrentUser, kPhoneBookKey, entryName,
                                                       {RegistryType::String, EntryToJson(entry)}));
  }

  std::uint32_t GetEntryProperties(const std::string& entryName, PhoneBookEntry& entry) override {
    return ReadEntry(entryName, entry);
  }

  std::uint32_t SetPreSharedKey(const std::string& entryName, const std::string& key) override {
    PhoneBookEntry entry;
    // The entry has to be saved before its key. A nonzero code counts as failure here, which
    // relies on RAS_SUCCESS being zero.
    if (std::uint32_t code = ReadEntry(entryName, entry)) return code;
    std::optional<std::string> sealed = ProtectData(key);
    if (!sealed) return ERROR_ACCESS_DENIED;
    return static_cast<std::uint32_t>(
        RegistrySetValue(Hive::CurrentUser, kCredentialsKey, entryName, {RegistryType::String, *sealed}));
  }

  std::uint32_t DeleteEntry(const std::string& entryName) override {
    long code = RegistryDeleteValue(Hive::CurrentUser, kPhoneBookKey, entryName);
    if (code == ERROR_FILE_NOT_FOUND) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    if (code != ERROR_SUCCESS) return static_cast<std::uint32_t>(code);
    // The key goes with the entry, so that a new entry of the same name does not pick it up. The
    // result is not checked, since an entry need not have a key.
    RegistryDeleteValue(Hive::CurrentUser, kCredentialsKey, entryName);
    driver_->EntryDeleted(entryName);
    return RAS_SUCCESS;
  }

  std::uint32_t EnumEntries(std::vector<std::string>& names) override {
    long code = RegistryEnumValues(Hive::CurrentUser, kPhoneBookKey, &names);
    // No phone-book key in the registry means that nothing was saved yet, which is an empty list
    // and not an error.
    if (code == ERROR_FILE_NOT_FOUND) {
      names.clear();
      return RAS_SUCCESS;
    }
    return static_cast<std::uint32_t>(code);
  }

  // Success means only that the dial was started; how it turns out reaches the receiver later. An
  // error is returned only when the entry cannot be read, and then no handle is set and the
  // receiver is not called.
  std::uint32_t Dial(const DialParameters& parameters, DialNotification notify,
                     RasConnectionHandle* connection) override {
    LinkRequest request;
    if (std::uint32_t code = ReadEntry(parameters.entryName, request.entry)) return code;
    request.preSharedKey = ReadPreSharedKey(parameters.entryName);
    request.parameters = parameters;
    request.connection = NewHandle();
    {
      // The link must be in the table before the driver starts, or its first reports would find no
      // link and be lost.
      std::lock_guard<std::mutex> lock(mutex_);
      Link& link = links_[request.connection];
      link.entryName = parameters.entryName;
      link.notifier = std::make_unique<DialNotifier>(std::move(notify));
    }
    *connection = request.connection;
    // By now the caller's handle is set and the mutex released: the driver may report from within
    // Start, and those methods lock the mutex themselves.
    driver_->Start(request);
    return RAS_SUCCESS;
  }

  std::uint32_t NotifyOnDisconnection(RasConnectionHandle connection, std::shared_ptr<Event> event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Link* link = Find(connection);
    if (link == nullptr) return ERROR_INVALID_HANDLE;
    // A link already down or hung up sets the event at once; stored instead, it would wait for a
    // signal that has already been given.
    if (link->ended || link->hungUp) {
      event->Set();
    } else {
      link->disconnectionEvents.push_back(std::move(event));
    }
    return RAS_SUCCESS;
  }

  std::uint32_t HangUp(RasConnectionHandle connection) override {
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Link* link = Find(connection);
      if (link == nullptr || link->hungUp) return ERROR_NO_CONNECTION;
      // Set before the driver is told to stop, so that Ended sees a wanted hang-up and leaves an
      // error of 0 as it is. A second hang-up of the same handle gets ERROR_NO_CONNECTION.
      link->hungUp = true;
      if (link->notifier) link->notifier->Cancel();
      link->SignalDisconnection();
      // A link that already ended has nothing left to take down. Hanging it up then only releases
      // the handle, and the row goes once its notifier has finished.
      stop = !link->ended;
    }
    if (stop) driver_->Stop(connection);
    return RAS_SUCCESS;
  }

  std::uint32_t GetConnectStatus(RasConnectionHandle connection, ConnectStatus& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Link* link = Find(connection);
    if (link == nullptr) return ERROR_INVALID_HANDLE;
    status = link->status;
    return RAS_SUCCESS;
  }

  std::uint32_t EnumConnections(std::vector<ActiveConnection>& connections) override {
    // Asked before the mutex is taken, as the driver may use a lock of its own. Left-over links
    // enter the table only here, so their handles are unknown to the other calls until connections
    // have been enumerated.
    std::vector<ActiveConnection> leftOver = driver_->LeftOverLinks();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ActiveConnection& found : leftOver) {
      // A link already in the table keeps its state, so a left-over found again by a second
      // enumeration is not reset to connected.
      if (links_.count(found.connection) != 0) continue;
      Link& link = links_[found.connection];
      link.entryName = found.entryName;
      link.status.state = RasConnectionState::Connected;
    }
    connections.clear();
    for (auto it = links_.begin(); it != links_.end();) {
      // Links that dropped but were not hung up are still listed, since Gone needs both.
      if (it->second.Gone()) {
        it = links_.erase(it);
        continue;
      }
      connections.push_back({it->first, it->second.entryName});
      ++it;
    }
    return RAS_SUCCESS;
  }

  std::uint32_t GetClientAddress(RasConnectionHandle connection, std::string& address) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Link* link = Find(connection);
    if (link == nullptr) return ERROR_INVALID_HANDLE;
    if (link->ended || link->status.state != RasConnectionState::Connected) return ERROR_NO_CONNECTION;
    address = link->clientAddress;
    return RAS_SUCCESS;
  }

  std::string ErrorText(std::uint32_t code) override {
    // This text depends on the driver's latest reason, so it should be fetched before another
    // dial. Codes without a known text give an empty string.
    if (code == ERROR_VPN_NOT_AVAILABLE) return kNotAvailablePrefix + driver_->NotAvailableReason();
    return KnownErrorText(code);
  }

 private:
  void Progress(RasConnectionHandle connection, RasConnectionState state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Link* link = Find(connection);
    // Reports after the end are ignored. After a hang-up the state still follows the driver, but
    // the cancelled notifier drops the post.
    if (link == nullptr || link->ended) return;
    link->status.state = state;
    if (link->notifier) link->notifier->Post({connection, state, 0, 0});
  }

  void Connected(RasConnectionHandle connection, const std::string& clientAddress) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Link* link = Find(connection);
    if (link == nullptr || link->ended) return;
    link->status.state = RasConnectionState::Connected;
    link->clientAddress = clientAddress;
    if (link->notifier) link->notifier->Post({connection, RasConnectionState::Connected, 0, 0});
  }

  void Ended(RasConnectionHandle connection, std::uint32_t error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Link* link = Find(connection);
    if (link == nullptr || link->ended) return;
    // Taken before the state is overwritten below, since it decides whether this is a failed dial
    // or the drop of a working link.
    const bool wasUp = link->status.state == RasConnectionState::Connected;
    link->ended = true;
    // A link that ends before it is up has failed, whatever the driver says.
    if (!wasUp && error == 0 && !link->hungUp) error = ERROR_PORT_DISCONNECTED;
    link->status.error = error;
    // Posted before the state becomes Disconnected, so the receiver learns how far the dial got,
    // for example Authenticate with the error. The nonzero error makes it terminal; after a
    // hang-up the error may be 0, but the notifier is already cancelled then.
    if (!wasUp && link->notifier) link->notifier->Post({connection, link->status.state, error, 0});
    link->status.state = RasConnectionState::Disconnected;
    link->SignalDisconnection();
  }

  // The link of a handle, once gone links are dropped from the table. Called
  // with the lock held.
  Link* Find(RasConnectionHandle connection) {
    auto it = links_.find(connection);
    if (it == links_.end()) return nullptr;
    // Erasing under the lock does not block here, because Gone requires the notifier's thread to
    // have returned. The pointer returned below is good only while the caller holds the lock.
    if (it->second.Gone()) {
      links_.erase(it);
      return nullptr;
    }
    return &it->second;
  }

  // Random, so that links of other processes (left-overs among them) never share
  // a handle with one of ours.
  static RasConnectionHandle NewHandle() {
    for (;;) {
      std::string bytes = StrongRandomBytes(sizeof(RasConnectionHandle));
      RasConnectionHandle handle = 0;
      // Joins the bytes with the first as the highest: 0x01 then 0x02 gives 0x0102, which the
      // shift below halves to 0x81. A raw value of 0 or 1 ends as 0 and is drawn again, so 0 never
      // names a link.
      for (unsigned char b : bytes) handle = (handle << 8) | b;
      handle >>= 1;  // fits a signed 64-bit number where one is stored
      if (handle != 0) return handle;
    }
  }

  std::unique_ptr<LinkDriver> driver_;
  std::mutex mutex_;
  std::map<RasConnectionHandle, Link> links_;
};

}  // namespace

std::string ReadPreSharedKey(const std::string& entryName) {
  RegistryValue value;
  if (RegistryQueryValue(Hive::CurrentUser, kCredentialsKey, entryName, &value) != ERROR_SUCCESS) return {};
  // A key that cannot be unprotected comes back empty, just like a missing one, so Dial goes on
  // with an empty key in both cases.
  return UnprotectData(value.data).value_or("");
}

std::unique_ptr<IRemoteAccess> MakeService(std::unique_ptr<LinkDriver> driver) {
  return std::make_unique<Service>(std::move(driver));
}

}  // namespace platform::ras

namespace platform {

std::string SimulatedPreSharedKey(const std::string& entryName) { return ras::ReadPreSharedKey(entryName); }

}  // namespace platform
