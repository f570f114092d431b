// Method: stubs and patterns built in steps, and messages to and from
// Protocol Buffers JSON.
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "absl/strings/str_cat.h"
#include "console_client.h"
#include "zozurid/boxsim/testing.h"

namespace zozurid::boxsim {

namespace {

// `m` in Protocol Buffers JSON, or why not.
absl::StatusOr<std::string> ToJson(const google::protobuf::Message& m) {
  std::string out;
  auto s = google::protobuf::util::MessageToJsonString(m, &out);
  if (!s.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat(m.GetTypeName(), " to JSON: ", std::string(s.message())));
  }
  return out;
}

}  // namespace

namespace internal {

absl::Status ParseJson(const std::string& json, const char* what,
                       google::protobuf::Message* m) {
  if (json.empty()) return absl::NotFoundError(absl::StrCat("the call has no ", what));
  auto s = google::protobuf::util::JsonStringToMessage(json, m);
  if (!s.ok()) {
    return absl::InvalidArgumentError(absl::StrCat(what, " as ", m->GetTypeName(), ": ",
                                                   std::string(s.message())));
  }
  return absl::OkStatus();
}

}  // namespace internal

Method::Method(std::string name) : name_(std::move(name)) {}

void Method::Set(const std::string& key, std::string json) {
  for (auto& [k, v] : fields_) {
    if (k == key) {
      v = std::move(json);
      return;
    }
  }
  fields_.emplace_back(key, std::move(json));
}

Method& Method::Match(const google::protobuf::Message& request) {
  absl::StatusOr<std::string> json = ToJson(request);
  if (!json.ok() && bad_.ok()) bad_ = json.status();
  if (json.ok()) Set("match", *std::move(json));
  return *this;
}

Method& Method::MatchJson(std::string json_object) {
  Set("match", std::move(json_object));
  return *this;
}

Method& Method::Metadata(std::string key, std::string value) {
  metadata_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Method& Method::Uid(std::string uid) { return Metadata("x-zdlapi-uid", std::move(uid)); }

Method& Method::DeviceId(std::string device_id) {
  Set("deviceId", internal::Quote(device_id));
  return *this;
}

Method& Method::Reply(const google::protobuf::Message& reply) {
  absl::StatusOr<std::string> json = ToJson(reply);
  if (!json.ok() && bad_.ok()) bad_ = json.status();
  if (json.ok()) Set("reply", *std::move(json));
  return *this;
}

Method& Method::Replies(const std::vector<const google::protobuf::Message*>& replies) {
  std::string list = "[";
  for (const google::protobuf::Message* r : replies) {
    absl::StatusOr<std::string> json = ToJson(*r);
    if (!json.ok()) {
      if (bad_.ok()) bad_ = json.status();
      return *this;
    }
    absl::StrAppend(&list, list.size() > 1 ? "," : "", *json);
  }
  Set("replies", list + "]");
  return *this;
}

Method& Method::ReplyJson(std::string json) {
  Set("reply", std::move(json));
  return *this;
}

Method& Method::Error(absl::StatusCode code, std::string message) {
  Set("error", absl::StrCat("{\"code\":", internal::Quote(absl::StatusCodeToString(code)),
                            ",\"message\":", internal::Quote(message), "}"));
  return *this;
}

Method& Method::Times(int n) {
  Set("times", std::to_string(n));
  return *this;
}

Method& Method::Priority(int priority) {
  Set("priority", std::to_string(priority));
  return *this;
}

Method& Method::Delay(absl::Duration delay) {
  Set("delayMs", std::to_string(absl::ToInt64Milliseconds(delay)));
  return *this;
}

absl::StatusOr<std::string> Method::Json() const {
  if (!bad_.ok()) return bad_;
  std::string out = absl::StrCat("{\"method\":", internal::Quote(name_));
  for (const auto& [key, value] : fields_) absl::StrAppend(&out, ",\"", key, "\":", value);
  if (!metadata_.empty()) {
    absl::StrAppend(&out, ",\"metadata\":{");
    for (size_t i = 0; i < metadata_.size(); ++i) {
      absl::StrAppend(&out, i ? "," : "", internal::Quote(metadata_[i].first), ":",
                      internal::Quote(metadata_[i].second));
    }
    absl::StrAppend(&out, "}");
  }
  return out + "}";
}

}  // namespace zozurid::boxsim
