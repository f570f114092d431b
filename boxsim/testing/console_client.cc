/*
 * Sends one HTTP request per call and turns the answer into a JSON document or an absl status.
 * Request keeps no connection or state between calls, and reads the console's error through Text.
 * Json and Quote build JSON for callers.
 */
#include "console_client.h"

#include <chrono>
#include <string>

#include <httplib.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace zozurid::boxsim::internal {

absl::StatusOr<rapidjson::Document> Request(const std::string& base, const std::string& verb,
                                            const std::string& path, const std::string& body,
                                            int want, const std::string& step,
                                            rapidjson::Document* refusal) {
  httplib::Client http(base);
  // Waits take up to 60 s.
  http.set_read_timeout(std::chrono::seconds(70));
  http.set_connection_timeout(std::chrono::seconds(5));
  // A request's head and body go in separate writes.
  http.set_tcp_nodelay(true);
  // A verb other than these three is sent as GET, and `body` is then ignored.
  httplib::Result res = verb == "POST"     ? http.Post(path, body, "application/json")
                        : verb == "PUT"    ? http.Put(path, body, "application/json")
                        : verb == "DELETE" ? http.Delete(path)
                                           : http.Get(path);
  // False only when no HTTP answer came at all; an error status still counts as an answer.
  if (!res) {
    return absl::UnavailableError(absl::StrCat(step, ": console ", base, " did not answer: ",
                                               httplib::to_string(res.error())));
  }
  rapidjson::Document doc;
  // An empty or malformed body becomes {}, so a call with the wanted status succeeds even if its
  // body was not JSON.
  bool parsed = !res->body.empty() && !doc.Parse(res->body.c_str()).HasParseError();
  if (!parsed) doc.SetObject();
  if (res->status == want) return doc;
  // Falls back to the raw body when the answer has no "error" member.
  std::string error = doc.IsObject() && doc.HasMember("error") ? Text(doc, "error") : res->body;
  std::string message = absl::StrCat(step, ": ", error);
  // Swapped only after the error was read from doc, and for any unwanted status, not just 409.
  if (refusal != nullptr) refusal->Swap(doc);
  switch (res->status) {
    case 400: return absl::InvalidArgumentError(message);
    case 404: return absl::NotFoundError(message);
    case 409: return absl::FailedPreconditionError(message);
    case 429: return absl::ResourceExhaustedError(message);
    default:
      return absl::InternalError(absl::StrCat(step, ": console answered ", res->status, ": ", error));
  }
}

std::string Text(const rapidjson::Value& v, const char* key) {
  // IsObject must come first, as HasMember asserts on other types.
  if (!v.IsObject() || !v.HasMember(key) || !v[key].IsString()) return "";
  return v[key].GetString();
}

std::string Json(const rapidjson::Value& v) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  v.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string Quote(const std::string& text) {
  // Refers to the bytes of `text` without copying; the explicit length keeps embedded NULs.
  rapidjson::Value v(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return Json(v);
}

}  // namespace zozurid::boxsim::internal
