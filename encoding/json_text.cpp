#include "encoding/json_text.h"

#include <memory>

#include <json/reader.h>
#include <json/writer.h>

bool ParseJsonLenient(std::string_view text, Json::Value& value, std::string* errors) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["strictRoot"] = false;
  builder["collectComments"] = false;
  // Our documents nest a few levels; a deep one from outside must not exhaust
  // the stack of a worker thread.
  builder["stackLimit"] = 100;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string messages;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &value, &messages);
  } catch (const std::exception& error) {
    // The reader throws instead of reporting for input nested too deeply.
    messages = error.what();
  }
  if (errors) *errors = messages;
  return parsed;
}

std::string WriteCompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}
