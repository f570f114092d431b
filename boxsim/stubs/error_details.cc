/*
 * Reads the detail messages of a stub's error, attaches them to a status and measures the trailer
 * that results. ReadDetailType finds the message type and separates its fields from "@type";
 * WithDetails puts the assembled google.rpc.Status into the absl::Status as a payload.
 * TrailerBytes takes the details from the status it is given, so they count only once WithDetails
 * has run. The accepted types come from the descriptor of error_details.proto, not from a list
 * kept here.
 */
#include "boxsim/stubs/error_details.h"

#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/text.h"
#include "google/rpc/error_details.pb.h"

namespace boxsim {

namespace pb = ::google::protobuf;
using json::Bad;
using json::Value;

namespace {

// The detail types, by full name: the messages of error_details.proto.
const pb::Descriptor* TypeNamed(absl::string_view name) {
  // ErrorInfo serves only to reach its file. The loop sees top-level messages, so a nested one
  // such as BadRequest.FieldViolation is not found.
  const pb::FileDescriptor* file = google::rpc::ErrorInfo::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    if (file->message_type(i)->full_name() == name) return file->message_type(i);
  }
  return nullptr;
}

std::string TypeNames() {
  const pb::FileDescriptor* file = google::rpc::ErrorInfo::descriptor()->file();
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) {
    names.push_back(file->message_type(i)->full_name());
  }
  return absl::StrJoin(names, ", ");
}

}  // namespace

const pb::Descriptor* DetailType(absl::string_view type_url) {
  if (!absl::ConsumePrefix(&type_url, kTypeUrlPrefix)) return nullptr;
  return TypeNamed(type_url);
}

absl::StatusOr<const pb::Descriptor*> ReadDetailType(const Value& v, const std::string& where,
                                                     rapidjson::Document* fields) {
  if (!v.IsObject()) {
    return Bad(where, absl::StrCat("must be an object, a detail message with its \"@type\", "
                                   "not ", json::TypeName(v)));
  }
  auto type = v.FindMember("@type");
  if (type == v.MemberEnd()) {
    return Bad(where, absl::StrCat("\"@type\" is missing: it names the detail's type, e.g. ",
                                   Quote(absl::StrCat(kTypeUrlPrefix, "google.rpc.RetryInfo"))));
  }
  if (!type->value.IsString()) {
    return Bad(where, absl::StrCat("\"@type\" must be a text, not ", json::TypeName(type->value)));
  }
  absl::string_view url(type->value.GetString(), type->value.GetStringLength());
  const pb::Descriptor* d = DetailType(url);
  if (d == nullptr) {
    // DetailType stripped its own copy, so `url` is still the whole text; a bare type name is
    // found here, and the error can spell out the URL to write.
    if (TypeNamed(url) != nullptr) {
      return Bad(where, absl::StrCat("\"@type\" ", Quote(url), " is not a type URL: write ",
                                     Quote(absl::StrCat(kTypeUrlPrefix, url))));
    }
    return Bad(where, absl::StrCat("\"@type\" ", Quote(url),
                                   " is not a detail of gRPC's error model: write ",
                                   Quote(kTypeUrlPrefix), " and one of ", TypeNames()));
  }
  // Drops whatever `fields` held before.
  fields->SetObject();
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
    if (it == type) continue;
    // Copied with the allocator of `fields`, because a rapidjson value must use its own document's
    // allocator, and AddMember would otherwise move from `v`.
    fields->AddMember(Value(it->name, fields->GetAllocator()),
                      Value(it->value, fields->GetAllocator()), fields->GetAllocator());
  }
  return d;
}

absl::Status WithDetails(const absl::Status& status, google::rpc::Status details) {
  details.set_code(static_cast<int>(status.code()));
  details.set_message(std::string(status.message()));
  // Built anew, so other payloads of `status` are not carried over. SetPayload does nothing on an
  // OK status, hence the need for an error.
  absl::Status out(status.code(), status.message());
  out.SetPayload(kStatusDetailsPayload, absl::Cord(details.SerializeAsString()));
  return out;
}

size_t TrailerBytes(const absl::Status& status, const Metadata& trailer) {
  auto entry = [](absl::string_view key, size_t value) { return key.size() + value + 32; };
  // gRPC writes each byte of the message outside printable ASCII, and "%",
  // as "%XX".
  size_t message = 0;
  // "50%" counts 2 + 3 = 5 bytes, and a two-byte UTF-8 letter 6.
  for (char c : status.message()) message += c >= 0x20 && c < 0x7f && c != '%' ? 1 : 3;
  size_t bytes = entry(":status", 3) + entry("content-type", sizeof("application/grpc") - 1) +
                 entry("grpc-status", status.code() >= absl::StatusCode::kInvalidArgument ? 2 : 1) +
                 entry("grpc-message", message);
  // Without details the whole entry is absent, key included; 100 bytes of them add 23 + 100 + 32 =
  // 155.
  if (std::string details = StatusDetails(status); !details.empty()) {
    bytes += entry("grpc-status-details-bin", details.size());
  }
  for (const auto& [key, value] : trailer) bytes += entry(key, value.size());
  return bytes;
}

std::string TrailerTooLarge(size_t size) {
  return absl::StrCat("with the status and the trailer, they take ", size,
                      " bytes of metadata, more than the ", kMaxTrailerBytes,
                      " bytes that a gRPC client accepts by default");
}

}  // namespace boxsim
