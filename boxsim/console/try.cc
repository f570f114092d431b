// The gateway's methods and calls tried on them: GET /api/methods and POST
// /api/try, a call sent through the box's gateway as a client's is.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/text.h"
#include "boxsim/box/emulator.h"
#include "boxsim/box/registry.h"
#include "boxsim/console/console_impl.h"
#include "boxsim/console/json_writers.h"
#include "boxsim/gateway/methods.h"
#include "boxsim/gateway/service.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/proto_json.h"
#include "google/protobuf/message.h"
#include "rapidjson/document.h"

namespace boxsim {
namespace {

namespace pb = ::google::protobuf;

// Waits for the next step of the one call on `cq` (whose context is `ctx`)
// to complete; false when it failed (the end of a stream, say).  Cancels
// the call once `give_up` says so, which ends every step at once.
bool Next(grpc::CompletionQueue& cq, grpc::ClientContext& ctx,
          const std::function<bool()>& give_up) {
  void* tag = nullptr;
  bool ok = false;
  for (;;) {
    auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(200);
    switch (cq.AsyncNext(&tag, &ok, until)) {
      case grpc::CompletionQueue::GOT_EVENT:
        return ok;
      case grpc::CompletionQueue::SHUTDOWN:
        return false;
      case grpc::CompletionQueue::TIMEOUT:
        if (give_up()) ctx.TryCancel();
        break;
    }
  }
}

void WriteMetadata(Writer& w, const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  w.StartObject();
  for (const auto& [key, value] : md) {
    std::string k(key.data(), key.size());
    if (k == kJournalIdKey || absl::EndsWith(k, "-bin")) continue;
    w.Key(k.c_str());
    Text(w, std::string(value.data(), value.size()));
  }
  w.EndObject();
}

// A call that POST /api/try asks the gateway for.
struct Try {
  const pb::MethodDescriptor* method = nullptr;
  std::vector<std::string> requests;  // encoded, in order
  std::optional<std::string> caller;
  Metadata metadata;  // further entries the call carries
  int timeout_ms = 30000;  // the call's deadline
};

// The body's "metadata", an object of entries that gRPC can send as they
// are: a key of lower case letters, digits, "-", "_" and "." that is not
// gRPC's own ("grpc-...") nor binary ("...-bin") nor the caller's (given
// as "caller"), and a value of printable ASCII.  gRPC ends the process on
// metadata it cannot send.
absl::StatusOr<Metadata> ParseTryMetadata(const rapidjson::Value& v) {
  if (!v.IsObject()) {
    return absl::InvalidArgumentError(
        absl::StrCat("\"metadata\" must be an object of texts, not ", json::TypeName(v)));
  }
  Metadata out;
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
    const std::string key(it->name.GetString(), it->name.GetStringLength());
    const std::string where = absl::StrCat("metadata ", Quote(key));
    const bool valid = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return absl::ascii_islower(c) || absl::ascii_isdigit(c) || c == '-' || c == '_' || c == '.';
    });
    if (!valid) {
      return absl::InvalidArgumentError(absl::StrCat(
          where, ": a key is lower case letters, digits, \"-\", \"_\" and \".\""));
    }
    if (absl::StartsWith(key, "grpc-") || absl::EndsWith(key, "-bin") || key == kCallerUidKey) {
      return absl::InvalidArgumentError(absl::StrCat(
          where, ": cannot be given (gRPC's own entries and binary ones cannot; the caller is "
                 "\"caller\")"));
    }
    if (!it->value.IsString()) {
      return absl::InvalidArgumentError(
          absl::StrCat(where, ": must be a text, not ", json::TypeName(it->value)));
    }
    std::string value(it->value.GetString(), it->value.GetStringLength());
    if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; })) {
      return absl::InvalidArgumentError(
          absl::StrCat(where, ": gRPC metadata carries printable ASCII only"));
    }
    out.emplace_back(key, std::move(value));
  }
  return out;
}

// The body's "request": one message, or a list of them for a method whose
// requests stream; each checked against the request type and encoded.
absl::StatusOr<std::vector<std::string>> ParseTryRequests(const rapidjson::Document& doc,
                                                          const pb::MethodDescriptor& method) {
  std::vector<std::string> requests;
  const rapidjson::Value empty(rapidjson::kObjectType);
  auto it = doc.FindMember("request");
  const rapidjson::Value& given = it == doc.MemberEnd() ? empty : it->value;
  if (method.client_streaming() && !given.IsArray()) {
    return absl::InvalidArgumentError(
        "request: this method's requests stream: give a list of them");
  }
  const rapidjson::Value* list = method.client_streaming() ? &given : nullptr;
  for (rapidjson::SizeType i = 0; i < (list ? list->Size() : 1); ++i) {
    const rapidjson::Value& v = list ? (*list)[i] : given;
    std::unique_ptr<pb::Message> m(
        pb::MessageFactory::generated_factory()->GetPrototype(method.input_type())->New());
    std::string where = list ? absl::StrCat("request[", i, "]") : "request";
    if (absl::Status s = ReadJsonMessage(v, method.input_type(), where, m.get()); !s.ok()) {
      return s;
    }
    requests.push_back(m->SerializeAsString());
  }
  return requests;
}

// The call that a POST /api/try body asks for; an error whose message says
// what is wrong with the body when it asks for none.
absl::StatusOr<Try> ParseTry(absl::string_view body) {
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(body, &doc); !s.ok()) return s;
  if (!doc.IsObject()) {
    return absl::InvalidArgumentError("the body must be {\"method\": ..., \"request\": {...}}");
  }
  if (absl::Status s = json::OnlyKeys(
          doc, "", {"method", "request", "caller", "metadata", "deadlineMs", "timeoutMs"});
      !s.ok()) {
    return s;
  }
  Try t;
  std::string name;
  if (absl::Status s = json::GetText(doc, "method", "", &name); !s.ok()) return s;
  t.method = FindGatewayMethod(name);
  if (t.method == nullptr) {
    const pb::MethodDescriptor* near = NearestGatewayMethod(name);
    return absl::InvalidArgumentError(absl::StrCat(
        "the gateway serves no method ", Quote(name),
        near ? absl::StrCat("; did you mean ", Quote(MethodName(*near)), "?") : ""));
  }
  absl::StatusOr<std::vector<std::string>> requests = ParseTryRequests(doc, *t.method);
  if (!requests.ok()) return requests.status();
  t.requests = *std::move(requests);
  if (auto c = doc.FindMember("caller"); c != doc.MemberEnd() && !c->value.IsNull()) {
    if (!c->value.IsString()) return absl::InvalidArgumentError("\"caller\" must be a uid or null");
    t.caller = std::string(c->value.GetString(), c->value.GetStringLength());
    // gRPC ends the process on metadata it cannot send.
    if (!CanBeCaller(*t.caller)) {
      return absl::InvalidArgumentError(absl::StrCat("\"caller\": ", Quote(*t.caller),
                                                     " cannot be sent: gRPC metadata "
                                                     "(x-zdlapi-uid) carries printable ASCII "
                                                     "only"));
    }
  }
  if (auto it = doc.FindMember("metadata"); it != doc.MemberEnd()) {
    absl::StatusOr<Metadata> metadata = ParseTryMetadata(it->value);
    if (!metadata.ok()) return metadata.status();
    t.metadata = *std::move(metadata);
  }
  // "deadlineMs", or "timeoutMs" as it was called first.
  if (doc.HasMember("deadlineMs") && doc.HasMember("timeoutMs")) {
    return absl::InvalidArgumentError("give \"deadlineMs\" or \"timeoutMs\", not both");
  }
  for (const char* key : {"deadlineMs", "timeoutMs"}) {
    auto it = doc.FindMember(key);
    if (it == doc.MemberEnd()) continue;
    if (!it->value.IsInt() || it->value.GetInt() < 1 || it->value.GetInt() > kMaxWaitMs) {
      return absl::InvalidArgumentError(absl::StrCat(Quote(key), " must be from 1 to ",
                                                     kMaxWaitMs));
    }
    t.timeout_ms = it->value.GetInt();
  }
  return t;
}

// The answer to a try of `method` that ended with `status`, after `replies`
// (as the journal shows them), with the metadata in `ctx` and the journal's
// entry of the call (null when there is none).
std::string TryJson(const pb::MethodDescriptor& method, const grpc::Status& status,
                    const std::vector<std::string>& replies, const grpc::ClientContext& ctx,
                    const std::optional<GatewayCall>& journaled) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("code");
  Text(w, absl::StatusCodeToString(static_cast<absl::StatusCode>(status.error_code())));
  w.Key("message");
  Text(w, status.error_message());
  w.Key(method.server_streaming() ? "replies" : "reply");
  if (method.server_streaming()) w.StartArray();
  for (const std::string& r : replies) w.RawValue(r.data(), r.size(), rapidjson::kObjectType);
  if (method.server_streaming()) {
    w.EndArray();
  } else if (replies.empty()) {
    w.Null();
  }
  w.Key("header");
  WriteMetadata(w, ctx.GetServerInitialMetadata());
  w.Key("trailer");
  WriteMetadata(w, ctx.GetServerTrailingMetadata());
  w.Key("call");
  if (journaled) {
    std::string json = CallJson(*journaled);
    w.RawValue(json.data(), json.size(), rapidjson::kObjectType);
  } else {
    w.Null();
  }
  w.EndObject();
  return buf.GetString();
}

}  // namespace

void GetMethods(Console::Impl&, Emulator*, const httplib::Request&, httplib::Response& res) {
  static const std::string* methods = new std::string(MethodsJson());
  Answer(res, 200, *methods);
}

void PostTry(Console::Impl& console, Emulator* box, const httplib::Request& req,
             httplib::Response& res) {
  absl::StatusOr<Try> t = ParseTry(req.body);
  if (!t.ok()) return Refuse(res, 400, t.status().message());
  const pb::MethodDescriptor* method = t->method;
  std::shared_ptr<grpc::Channel> channel = box->gateway().InProcessChannel();
  if (channel == nullptr) {
    std::optional<OutageState> outage = box->gateway().outage();
    if (outage && !outage->error.empty()) {
      return Refuse(res, 503, absl::StrCat("the gateway is down past its outage: ", outage->error,
                                           " (DELETE /api/outage tries again)"));
    }
    return Refuse(res, 503, "the gateway is down (outage): DELETE /api/outage ends it");
  }
  if (!console.Hold()) return RefuseBusy(res);

  // The call goes through the gateway's own server, as any client's does.
  // It is cancelled when the console stops or its client goes away.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(t->timeout_ms));
  if (t->caller) ctx.AddMetadata(kCallerUidKey, *t->caller);
  for (const auto& [key, value] : t->metadata) ctx.AddMetadata(key, value);
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  bool gave_up = false;
  auto give_up = [&console, &gave_up] { return gave_up = gave_up || console.GiveUp(); };
  auto call = stub.PrepareCall(&ctx, "/" + MethodName(*method), &cq);
  call->StartCall(nullptr);
  bool open = Next(cq, ctx, give_up);
  for (size_t i = 0; open && i < t->requests.size(); ++i) {
    if (i + 1 == t->requests.size()) {
      call->WriteLast(ToBuffer(t->requests[i]), grpc::WriteOptions(), nullptr);
    } else {
      call->Write(ToBuffer(t->requests[i]), nullptr);
    }
    open = Next(cq, ctx, give_up);
  }
  if (open && t->requests.empty()) {
    call->WritesDone(nullptr);
    Next(cq, ctx, give_up);
  }
  std::vector<std::string> replies;
  const pb::Message* prototype =
      pb::MessageFactory::generated_factory()->GetPrototype(method->output_type());
  for (;;) {
    grpc::ByteBuffer in;
    call->Read(&in, nullptr);
    if (!Next(cq, ctx, give_up)) break;
    std::unique_ptr<pb::Message> m(prototype->New());
    if (m->ParseFromString(FromBuffer(in))) replies.push_back(JournalJson(*m));
  }
  grpc::Status status;
  call->Finish(&status, nullptr);
  Next(cq, ctx, give_up);
  cq.Shutdown();
  for (void* tag; cq.Next(&tag, &open);) {
  }
  console.Release();

  std::optional<GatewayCall> journaled;
  // The call's place in the journal: from the trailer, or, for a call that
  // ended at its deadline on this side, from the header, when one came.
  auto journal_id_in = [](const std::multimap<grpc::string_ref, grpc::string_ref>& md,
                          uint64_t* id) {
    auto it = md.find(kJournalIdKey);
    return it != md.end() &&
           absl::SimpleAtoi(absl::string_view(it->second.data(), it->second.size()), id);
  };
  uint64_t journal_id = 0;
  if (!gave_up && (journal_id_in(ctx.GetServerTrailingMetadata(), &journal_id) ||
                   journal_id_in(ctx.GetServerInitialMetadata(), &journal_id))) {
    // Journaled as done once gRPC is done with the call, just after the
    // client has seen its end.
    journaled = box->state().WaitForCall(
        journal_id, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  Answer(res, 200, TryJson(*method, status, replies, ctx, journaled));
}

}  // namespace boxsim
