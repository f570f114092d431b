// Templates in a stub's answer: texts of "reply", "replies",
// "error.message", "error.details", "header" and "trailer" that take values
// from the call they answer (the format is in stubs.h):
//
//   {"method": "cloud.zozurid.apis.common.UserManager/QueryUserInfo",
//    "reply": {"uid": "{{request.uid}}", "nickname": "User {{request.uid}}"}}
//
// Everything is read and checked once, with the stub: each placeholder's
// path against the method's request type, whether its value can fit the
// place it fills, and each templated reply as a message of the reply type
// with a sample value in each templated place.  A call copies that message
// and fills in each place by reflection; no JSON is read per call.  A
// stub's parts without placeholders are encoded once, as for any stub.

#ifndef ZOZURID_BOXSIM_STUBS_TEMPLATE_H_
#define ZOZURID_BOXSIM_STUBS_TEMPLATE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "boxsim/base/grpc_util.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "rapidjson/document.h"

namespace boxsim {

namespace templating {
struct TemplateText;
struct TemplatedMessage;
}  // namespace templating

// gRPC's default limit on a message that a client receives
// (GRPC_DEFAULT_MAX_RECV_MESSAGE_LENGTH): a larger reply would fail in the
// client with RESOURCE_EXHAUSTED while the box says it answered.  It bounds
// every reply a stub gives, as read and as rendered, and each rendered text
// outside the replies too.
inline constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

// Whether `v`, at any depth, holds a text with "{{": a text that is read as
// a template.
bool HasTemplateText(const rapidjson::Value& v);

// `text` as a template text that gives back `text` itself: each "{{"
// written as {{"{{"}}.
std::string EscapeTemplate(absl::string_view text);

class StubTemplate {
 public:
  explicit StubTemplate(const google::protobuf::MethodDescriptor& method);
  ~StubTemplate();
  StubTemplate(const StubTemplate&) = delete;
  StubTemplate& operator=(const StubTemplate&) = delete;

  // Reads reply number `index` of the stub, `v`, checked as
  // ReadJsonMessage checks a reply, into `bytes`, encoded: as written when
  // it holds no placeholder (each {{"{{"}} made "{{"), else with a sample
  // value in each templated place, and then kept to render per call.
  // Errors (INVALID_ARGUMENT) begin with `where` and the place in it:
  //   stubs[0].reply.nickname: {{request.uidd}}: no field "uidd" in ...
  absl::Status ReadReply(size_t index, const rapidjson::Value& v, const std::string& where,
                         std::string* bytes);

  // Reads detail number `index` of the stub's error (error_details.h), `v`,
  // the fields of a message of `type` (its "@type" taken out), as ReadReply
  // reads a reply.
  absl::Status ReadDetail(size_t index, const google::protobuf::Descriptor* type,
                          const rapidjson::Value& v, const std::string& where,
                          std::string* bytes);

  // A text of the answer outside its messages: the error's message, or the
  // value of header or trailer entry `index`.  `text` becomes its literal
  // form when it holds no placeholder; else it is kept to render.
  enum class Place { kErrorMessage, kHeader, kTrailer };
  absl::Status ReadText(Place place, size_t index, std::string* text, const std::string& where);

  // Whether nothing is rendered per call (the stub's texts had escapes at
  // most).
  bool empty() const;

  // One call's answer.
  struct Answer {
    std::vector<std::string> replies;     // encoded, in order
    std::vector<std::string> reply_json;  // as the journal shows them
    std::optional<absl::Status> error;
    Metadata header;
    Metadata trailer;
  };

  // A stub's answer as read, with sample values in its templated places,
  // which Render starts from; Stub::TemplateBase (stubs.h) gives it.  It
  // refers to the stub, which must outlive it.
  struct Base {
    const std::string& name;                     // "stubs[0]": what errors begin with
    const std::vector<std::string>& replies;     // encoded
    const std::vector<std::string>& reply_json;  // as the journal shows them
    const std::optional<absl::Status>& error;
    const Metadata& header;
    const Metadata& trailer;
  };

  // The answer of `stub` (whose template this is) to a call with `request`
  // and `metadata`.  A value that does not fit its place, or a header or
  // trailer value that is not printable ASCII, is an INTERNAL error that
  // names the stub, the place and the value ("[redacted]" when the place
  // or a placeholder's source names a secret, call_log.h's IsSecretPath):
  //   stubs[0].reply.role: {{request.uid}} gives "abc": not a value of ...
  // So is a reply that would encode to more than the 4 MiB a gRPC client
  // accepts by default, or a text that would be longer: rendering stops as
  // soon as the place it fills would pass the limit, and names it:
  //   stubs[0].reply.nickname: rendered, the reply would take more than ...
  // and error details that would take more of the trailer than a gRPC
  // client accepts by default (error_details.h).  The error carries its
  // details with the rendered message.
  absl::StatusOr<Answer> Render(const Base& stub, const google::protobuf::Message& request,
                                const Metadata& metadata) const;

 private:
  const google::protobuf::MethodDescriptor& method_;
  // By index; null when not templated.
  std::vector<std::unique_ptr<templating::TemplatedMessage>> replies_;
  std::vector<std::unique_ptr<templating::TemplatedMessage>> details_;  // the error's
  std::unique_ptr<templating::TemplateText> error_message_;  // null when not templated
  // Entry, text.
  std::vector<std::pair<size_t, std::unique_ptr<templating::TemplateText>>> header_, trailer_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_STUBS_TEMPLATE_H_
