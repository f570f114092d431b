// Messages of the gateway's schemas in Protocol Buffers JSON, as stubs
// write them: read with errors that name the place and the field, and the
// canonical form that a stub's "match" is compared with.  Uses only the
// helpers of base/.

#ifndef ZOZURID_BOXSIM_STUBS_PROTO_JSON_H_
#define ZOZURID_BOXSIM_STUBS_PROTO_JSON_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "rapidjson/document.h"

namespace boxsim {

// Whether the JSON form of `type` is not an object of its fields (the
// google.protobuf types: Timestamp, Duration, the wrappers, ...).
bool HasOwnJsonForm(const google::protobuf::Descriptor* type);

// The field of `type` that the JSON key `key` names: its lowerCamel JSON
// name or its schema name; null when none does.
const google::protobuf::FieldDescriptor* FindJsonField(const google::protobuf::Descriptor* type,
                                                       absl::string_view key);

// Checks every key of `v`, at any depth, against the fields of `type`;
// errors begin with `where`:
//   "request: no field \"versionz\" in cloud.zozurid.apis.sys.VersionInfo".
absl::Status CheckJsonKeys(const rapidjson::Value& v, const google::protobuf::Descriptor* type,
                           const std::string& where);

// `v` in Protocol Buffers JSON as a message of `type` into `out`, every key
// at any depth checked as CheckJsonKeys checks it; errors begin with `where`.
absl::Status ReadJsonMessage(const rapidjson::Value& v, const google::protobuf::Descriptor* type,
                             const std::string& where, google::protobuf::Message* out);

// `m` in canonical JSON: every field, zero values included (lowerCamel
// names, enums by name, 64-bit numbers as texts).
std::string CanonicalJson(const google::protobuf::Message& m);

// The request in the canonical JSON form that "match" is compared with.
rapidjson::Document CanonicalRequest(const google::protobuf::Message& request);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_STUBS_PROTO_JSON_H_
