#include "boxsim/stubs/capture.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "boxsim/base/files.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/text.h"
#include "boxsim/stubs/error_details.h"
#include "boxsim/stubs/stubs.h"
#include "boxsim/stubs/template.h"
#include "google/protobuf/util/json_util.h"
#include "rapidjson/prettywriter.h"
#include "rapidjson/stringbuffer.h"

namespace boxsim {

namespace pb = ::google::protobuf;
using Value = rapidjson::Value;
using Allocator = rapidjson::Document::AllocatorType;

namespace {

Value Text(absl::string_view s, Allocator& a) {
  std::string buffer;
  s = JsonSafe(s, &buffer);
  return Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
}

// Every text value in `v`, at any depth, escaped for stub templates.
void EscapeTexts(Value& v, Allocator& a) {
  if (v.IsString()) {
    absl::string_view s(v.GetString(), v.GetStringLength());
    if (s.find("{{") != absl::string_view::npos) v = Text(EscapeTemplate(s), a);
  } else if (v.IsObject()) {
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) EscapeTexts(it->value, a);
  } else if (v.IsArray()) {
    for (Value& e : v.GetArray()) EscapeTexts(e, a);
  }
}

// A reply in Protocol Buffers JSON, its texts escaped.
absl::StatusOr<Value> ReplyValue(const pb::MethodDescriptor& method, const std::string& bytes,
                                 Allocator& a) {
  std::unique_ptr<pb::Message> m(
      pb::MessageFactory::generated_factory()->GetPrototype(method.output_type())->New());
  std::string json;
  if (!m->ParseFromString(bytes) || !pb::util::MessageToJsonString(*m, &json).ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("a reply is not a ", method.output_type()->full_name()));
  }
  rapidjson::Document doc(&a);
  doc.Parse(json.c_str(), json.size());
  Value v;
  v.CopyFrom(doc, a);
  EscapeTexts(v, a);
  return v;
}

// The entries of `md` that a stub can give, texts escaped; an object.
Value MetadataValue(const Metadata& md, Allocator& a) {
  Value out(rapidjson::kObjectType);
  for (const auto& [key, text] : md) {
    if (!StubMetadataEntry(key, text) || out.HasMember(key.c_str())) continue;
    out.AddMember(Text(key, a), Text(EscapeTemplate(text), a), a);
  }
  return out;
}

// The details of `status` as "details" of the stub's `error`, their texts
// escaped: those of a detail type (error_details.h) that decode, in order;
// the others are told of in the error's "comment".
void AddDetails(const absl::Status& status, Value* error, Allocator& a) {
  google::rpc::Status proto;
  const std::string bytes = StatusDetails(status);
  if (bytes.empty() || !proto.ParseFromString(bytes) || proto.details_size() == 0) return;
  Value details(rapidjson::kArrayType);
  std::vector<std::string> left_out;
  for (const google::protobuf::Any& any : proto.details()) {
    std::string json;
    rapidjson::Document doc(&a);
    if (DetailType(any.type_url()) == nullptr ||
        !pb::util::MessageToJsonString(any, &json).ok() ||
        doc.Parse(json.c_str(), json.size()).HasParseError()) {
      left_out.push_back(Quote(any.type_url()));
      continue;
    }
    Value v;
    v.CopyFrom(doc, a);
    EscapeTexts(v, a);
    details.PushBack(v, a);
  }
  if (!details.Empty()) error->AddMember("details", details, a);
  if (!left_out.empty()) {
    error->AddMember(
        "comment",
        Text(absl::StrCat("the box sent ", proto.details_size(), " details; this stub leaves out ",
                          left_out.size(), " that no stub can give: ",
                          absl::StrJoin(left_out, ", ")),
             a),
        a);
  }
}

}  // namespace

absl::StatusOr<std::unique_ptr<Capture>> Capture::Open(
    const std::string& path, absl::string_view registry,
    std::function<void(const absl::Status&)> on_error, std::chrono::milliseconds every) {
  // Only the one who captured may read what came back, secrets included.
  auto file = AtomicFile::Open(path, 0600);
  if (!file.ok()) {
    return absl::Status(file.status().code(),
                        absl::StrCat("--capture ", Quote(path), ": ", file.status().message()));
  }
  std::unique_ptr<Capture> c(new Capture());
  c->file_ = *std::move(file);
  c->on_error_ = std::move(on_error);
  c->every_ = every;
  if (absl::Status s = c->SetRegistry(registry); !s.ok()) return s;
  // Written now, so that a file that cannot be written fails at start.
  if (absl::Status s = c->Write(); !s.ok()) return s;
  c->writer_ = std::thread([c = c.get()] { c->Writer(); });
  return c;
}

Capture::~Capture() {
  if (!writer_.joinable()) return;  // Open failed
  bool unwritten = false;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  writer_.join();
  {
    std::lock_guard lock(mu_);
    unwritten = changed_ || stale_;
  }
  if (unwritten) (void)WriteLatest();
}

absl::Status Capture::SetRegistry(absl::string_view registry) {
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(registry, &doc); !s.ok()) return s;
  if (!doc.IsObject()) return absl::InvalidArgumentError("the registry is not an object");
  std::string compact = json::Write(doc);
  {
    std::lock_guard lock(mu_);
    registry_ = std::make_shared<const std::string>(std::move(compact));
  }
  Changed();
  return absl::OkStatus();
}

absl::StatusOr<bool> Capture::Add(const ProxiedAnswer& answer) {
  const pb::MethodDescriptor& method = *answer.method;
  std::unique_ptr<pb::Message> request(
      pb::MessageFactory::generated_factory()->GetPrototype(method.input_type())->New());
  if (!request->ParseFromString(answer.request)) {
    return absl::InvalidArgumentError(
        absl::StrCat("the request is not a ", method.input_type()->full_name()));
  }
  rapidjson::Document stub(rapidjson::kObjectType);
  Allocator& a = stub.GetAllocator();
  rapidjson::Document match = CanonicalRequest(*request);
  const std::string name = MethodName(method);
  std::string key = absl::StrCat(name, "\n", json::Write(match));
  {
    std::lock_guard lock(mu_);
    if (seen_.count(key) != 0) return false;
  }

  stub.AddMember("method", Text(name, a), a);
  stub.AddMember("match", Value(match, a), a);
  if (method.server_streaming()) {
    Value replies(rapidjson::kArrayType);
    for (const std::string& bytes : answer.replies) {
      absl::StatusOr<Value> v = ReplyValue(method, bytes, a);
      if (!v.ok()) return v.status();
      replies.PushBack(*v, a);
    }
    stub.AddMember("replies", replies, a);
    if (answer.replies_left_out > 0) {
      // What the stub leaves out, said where the registry allows a remark.
      stub.AddMember("comment",
                     Text(absl::StrCat("the box sent ",
                                       answer.replies.size() + answer.replies_left_out,
                                       " replies; this stub keeps the first ",
                                       answer.replies.size()),
                          a),
                     a);
    }
  } else if (answer.status.ok() && !answer.replies.empty()) {
    absl::StatusOr<Value> v = ReplyValue(method, answer.replies.front(), a);
    if (!v.ok()) return v.status();
    stub.AddMember("reply", *v, a);
  }
  if (!answer.status.ok()) {
    Value error(rapidjson::kObjectType);
    error.AddMember("code", Text(absl::StatusCodeToString(answer.status.code()), a), a);
    error.AddMember("message", Text(EscapeTemplate(answer.status.message()), a), a);
    AddDetails(answer.status, &error, a);
    stub.AddMember("error", error, a);
  }
  for (auto [field, md] : {std::pair{"header", &answer.header}, {"trailer", &answer.trailer}}) {
    Value v = MetadataValue(*md, a);
    if (v.MemberCount() > 0) stub.AddMember(rapidjson::StringRef(field), v, a);
  }

  // Checked as the registry will be read, so that the file stays valid.
  std::string text = json::Write(stub);
  if (absl::StatusOr<Stubs> s = Stubs::Parse(absl::StrCat("[", text, "]")); !s.ok()) {
    return s.status();
  }
  {
    std::lock_guard lock(mu_);
    if (!seen_.insert(key).second) return false;
    stubs_.push_back(std::make_shared<const std::string>(std::move(text)));
  }
  Changed();
  return true;
}

absl::Status Capture::Write() { return WriteLatest(); }

size_t Capture::size() const {
  std::lock_guard lock(mu_);
  return stubs_.size();
}

void Capture::Changed() {
  {
    std::lock_guard lock(mu_);
    changed_ = true;
  }
  cv_.notify_all();
}

void Capture::Writer() {
  std::string told;  // the error told last, until a write succeeds
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || changed_; });
    if (stop_) return;
    lock.unlock();
    absl::Status s = WriteLatest();
    if (s.ok()) {
      told.clear();
    } else if (s.message() != told) {
      told = std::string(s.message());
      if (on_error_) on_error_(s);
    }
    lock.lock();
    // What changes meanwhile waits for the next write.
    cv_.wait_for(lock, every_, [this] { return stop_; });
  }
}

absl::Status Capture::WriteLatest() {
  std::lock_guard write_lock(write_mu_);
  // The state as it is now; the file is made from it without holding up
  // Add.
  std::shared_ptr<const std::string> registry;
  std::vector<std::shared_ptr<const std::string>> stubs;
  {
    std::lock_guard lock(mu_);
    registry = registry_;
    stubs = stubs_;
    changed_ = false;
  }
  rapidjson::Document doc;
  doc.Parse(registry->c_str(), registry->size());
  Allocator& a = doc.GetAllocator();
  if (!doc.HasMember("stubs")) doc.AddMember("stubs", Value(rapidjson::kArrayType), a);
  Value& list = doc["stubs"];
  for (const auto& stub : stubs) {
    rapidjson::Document one(&a);
    one.Parse(stub->c_str(), stub->size());
    list.PushBack(Value(one, a), a);
  }
  rapidjson::StringBuffer buf;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
  w.SetIndent(' ', 2);
  doc.Accept(w);
  std::string content(buf.GetString(), buf.GetSize());
  content += '\n';
  absl::Status s = file_->Write(content);
  std::lock_guard lock(mu_);
  // A file that could not be written is tried again at the next change,
  // and at the latest on destruction.
  stale_ = !s.ok();
  return s;
}

}  // namespace boxsim
