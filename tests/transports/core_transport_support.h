#pragma once
// For the tunnel-core transport's tests: the script of the stand-in program
// (tests/support/programs/scripted_child.cpp, embedded as resource 131), notices
// in the program's form, and receivers that record what the transport hands them.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>

#include "diagnostics/log.h"
#include "platform/window_messages.h"
#include "tests/support/sandbox.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"
#include "transports/manager_callbacks.h"

namespace coretransporttest {

// One notice line: {"data":..., "noticeType":..., "timestamp":...}.
inline std::string Notice(const std::string& type, const std::string& data = "{}") {
  return R"({"data":)" + data + R"(,"noticeType":")" + type + R"(","timestamp":"2024-05-01T10:00:00.000Z"})";
}

// The script the stand-in program follows, in the test's sandbox. Made before
// the transport starts anything, so the environment is set while one thread runs.
class CoreScript {
 public:
  CoreScript() : path_(tovtest::SandboxRoot() / "core-script") {
    setenv("TOV_SCRIPTED_CHILD_SCRIPT", path_.c_str(), 1);
  }
  ~CoreScript() { unsetenv("TOV_SCRIPTED_CHILD_SCRIPT"); }
  CoreScript(const CoreScript&) = delete;
  CoreScript& operator=(const CoreScript&) = delete;

  // The commands of every start (start 0) or of the Nth start only.
  void Write(const std::vector<std::string>& commands, int start = 0) const {
    std::ofstream file(start == 0 ? path_
                                  : std::filesystem::path(path_.string() + "." + std::to_string(start)));
    for (const std::string& command : commands) file << command << "\n";
  }
  // Lets an "await NAME" of the script go on.
  void Release(const std::string& name) const { std::ofstream(path_.parent_path() / name) << "go\n"; }

  // The command line of each start so far.
  std::vector<std::vector<std::string>> Runs() const {
    std::vector<std::vector<std::string>> runs;
    std::ifstream file(path_.string() + ".runs");
    for (std::string line; std::getline(file, line);) {
      std::vector<std::string> arguments;
      std::stringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) arguments.push_back(field);
      runs.push_back(arguments);
    }
    return runs;
  }

 private:
  std::filesystem::path path_;
};

// The notices posted for the page, in order.
class RecordingWindow : public platform::IMainWindow {
 public:
  bool Post(platform::WindowMessage message) override {
    if (message.message != platform::WM_TOV_ADD_NOTICE) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(WStringToUTF8(message.text));
    return true;
  }
  std::vector<std::string> NoticeTypes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> types;
    for (const std::string& notice : notices_) {
      Json::Value value;
      ParseJsonLenient(notice, value);
      types.push_back(value.get("noticeType", "?").asString());
    }
    return types;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
};

class RecordingReceiver : public IReconnectStateReceiver {
 public:
  void NoteReconnecting() override { Add("reconnecting"); }
  void NoteReconnected() override { Add("reconnected"); }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class RecordingPaver : public IUpgradePaver {
 public:
  bool PaveUpgrade(const std::string& bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    paved_.push_back(bytes);
    return accept_;
  }
  void SetAccept(bool accept) {
    std::lock_guard<std::mutex> lock(mutex_);
    accept_ = accept;
  }
  std::vector<std::string> Paved() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paved_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paved_;
  bool accept_ = true;
};

// The diagnostic records with this name added since the mark was taken.
class RecordMark {
 public:
  RecordMark() : start_(GetDiagnosticHistory().size()) {}
  // The types of the notices kept for diagnostics, but for the test's own
  // "Sentinel", whose record may come just after the test has seen it posted.
  std::vector<std::string> KeptNoticeTypes() const {
    std::vector<std::string> types;
    for (const Json::Value& data : Data("CoreNotice")) {
      if (data["noticeType"].asString() != "Sentinel") types.push_back(data["noticeType"].asString());
    }
    return types;
  }

  std::vector<Json::Value> Data(const std::string& name) const {
    const Json::Value all = GetDiagnosticHistory();
    std::vector<Json::Value> data;
    for (Json::ArrayIndex i = start_; i < all.size(); ++i) {
      if (all[i]["msg"].asString() == name) data.push_back(all[i]["data"]);
    }
    return data;
  }

 private:
  Json::ArrayIndex start_;
};

}  // namespace coretransporttest
