/*
 * Builds each notice as a JSON object and sends it out as a single string; the shorthands only
 * fill in the data and go through Notice, the one place that takes the lock and touches the
 * output.
 */
#include "helpers/tunnel-core/notice_writer.h"

#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace tunnelcore {

void NoticeWriter::Notice(const std::string& noticeType, const Json::Value& data) {
  Json::Value notice(Json::objectValue);
  notice["noticeType"] = noticeType;
  notice["timestamp"] = WStringToUTF8(GetISO8601DatetimeString());
  // Anything but an object, a null value included, becomes an empty object.
  notice["data"] = data.isObject() ? data : Json::Value(Json::objectValue);
  const std::string line = WriteCompactJson(notice);
  // Taken only once the text is ready, so threads hold each other up just for the write and flush.
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), output_);
  std::fflush(output_);
}

void NoticeWriter::Info(const std::string& message) {
  Json::Value data;
  data["message"] = message;
  Notice("Info", data);
}

void NoticeWriter::Error(const std::string& message) {
  Json::Value data;
  data["message"] = message;
  Notice("Error", data);
}

void NoticeWriter::Port(const std::string& noticeType, int port) {
  Json::Value data;
  data["port"] = port;
  Notice(noticeType, data);
}

}  // namespace tunnelcore
