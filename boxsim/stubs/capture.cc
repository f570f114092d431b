#include "boxsim/stubs/capture.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "boxsim/base/files.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/sync.h"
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

// The field of `type` that stubs call `name` (its JSON name; its name in
// the schema is taken too).
const pb::FieldDescriptor* FieldNamed(const pb::Descriptor& type, absl::string_view name) {
  for (int i = 0; i < type.field_count(); ++i) {
    const pb::FieldDescriptor* f = type.field(i);
    if (f->json_name() == name || f->name() == name) return f;
  }
  return nullptr;
}

// A field called `name` in `type` or a message within it, at any depth.
const pb::FieldDescriptor* FieldWithin(const pb::Descriptor& type, absl::string_view name,
                                       std::set<const pb::Descriptor*>& seen) {
  if (!seen.insert(&type).second) return nullptr;
  if (const pb::FieldDescriptor* f = FieldNamed(type, name)) return f;
  for (int i = 0; i < type.field_count(); ++i) {
    const pb::Descriptor* inner = type.field(i)->message_type();
    if (inner == nullptr) continue;
    if (const pb::FieldDescriptor* f = FieldWithin(*inner, name, seen)) return f;
  }
  return nullptr;
}

// Copies the value at `path` (from its `i`th name on) in `from` to the same
// place in `to`; nothing when `from` has none there.
void CopyPath(const Value& from, const std::vector<std::string>& path, size_t i, Value& to,
              Allocator& a) {
  if (!from.IsObject() || !to.IsObject()) return;
  auto m = from.FindMember(path[i].c_str());
  if (m == from.MemberEnd()) return;
  auto t = to.FindMember(path[i].c_str());
  if (i + 1 == path.size()) {
    if (t == to.MemberEnd()) to.AddMember(Value(path[i].c_str(), a), Value(m->value, a), a);
    return;
  }
  if (!m->value.IsObject()) return;
  if (t == to.MemberEnd()) {
    to.AddMember(Value(path[i].c_str(), a), Value(rapidjson::kObjectType), a);
    t = to.FindMember(path[i].c_str());
  }
  CopyPath(m->value, path, i + 1, t->value, a);
}

// Removes the members called `name` from `v` and the objects within it.
// Lists stay whole: a list in "match" is compared whole, so one with
// fields taken out of its items would never match again.
void RemoveMembers(Value& v, const std::string& name) {
  if (!v.IsObject()) return;
  v.RemoveMember(name.c_str());
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) RemoveMembers(it->value, name);
}

// The key under which `seen_` knows a stub: its method and its match.
std::string StubKey(absl::string_view method, const Value& match) {
  if (absl::StartsWith(method, "/")) method.remove_prefix(1);
  return absl::StrCat(method, "\n", json::Write(match));
}

// The users (objects) and the stubs of the registry `text` (none when it is
// empty), each as compact JSON, and the keys of the stubs with a method and
// a match; an error when `text` holds no registry.
absl::Status EarlierRegistry(const std::string& text, std::vector<std::string>* users,
                             std::vector<std::string>* stubs, std::set<std::string>* keys) {
  if (text.empty()) return absl::OkStatus();
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(text, &doc); !s.ok()) return s;
  if (!doc.IsObject()) return absl::InvalidArgumentError("it is no JSON object");
  if (auto u = doc.FindMember("users"); u != doc.MemberEnd() && u->value.IsArray()) {
    for (const Value& user : u->value.GetArray()) {
      if (user.IsObject()) users->push_back(json::Write(user));
    }
  }
  auto list = doc.FindMember("stubs");
  if (list == doc.MemberEnd()) return absl::OkStatus();
  if (!list->value.IsArray()) return absl::InvalidArgumentError("its \"stubs\" is no list");
  for (const Value& stub : list->value.GetArray()) {
    stubs->push_back(json::Write(stub));
    if (!stub.IsObject()) continue;
    auto method = stub.FindMember("method");
    auto match = stub.FindMember("match");
    if (method != stub.MemberEnd() && method->value.IsString() && match != stub.MemberEnd()) {
      keys->insert(StubKey(method->value.GetString(), match->value));
    }
  }
  return absl::OkStatus();
}

// The member `key` of `obj`, an array, added empty when `obj` has none;
// null when `obj` has one of another kind.
Value* ArrayMember(Value& obj, const char* key, Allocator& a) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) {
    obj.AddMember(rapidjson::StringRef(key), Value(rapidjson::kArrayType), a);
    it = obj.FindMember(key);
  }
  return it->value.IsArray() ? &it->value : nullptr;
}

// The text member `key` of `v`; empty when there is none.
absl::string_view TextMember(const Value& v, const char* key) {
  if (!v.IsObject()) return "";
  auto it = v.FindMember(key);
  if (it == v.MemberEnd() || !it->value.IsString()) return "";
  return absl::string_view(it->value.GetString(), it->value.GetStringLength());
}

// Adds `user` (a registry user, compact JSON) to the registry's `users`:
// whole when no user there has its uid, else the devices that user lacks.
void MergeUser(Value& users, const std::string& user, Allocator& a) {
  rapidjson::Document doc(&a);
  doc.Parse(user.c_str(), user.size());
  const absl::string_view uid = TextMember(doc, "uid");
  for (Value& mine : users.GetArray()) {
    if (TextMember(mine, "uid") != uid) continue;
    auto theirs = doc.FindMember("devices");
    if (theirs == doc.MemberEnd() || !theirs->value.IsArray()) return;
    for (Value& device : theirs->value.GetArray()) {
      Value* devices = ArrayMember(mine, "devices", a);
      if (devices == nullptr) return;
      const absl::string_view id = TextMember(device, "id");
      const auto list = devices->GetArray();
      if (std::none_of(list.begin(), list.end(),
                       [&](const Value& d) { return TextMember(d, "id") == id; })) {
        devices->PushBack(Value(device, a), a);
      }
    }
    return;
  }
  users.PushBack(Value(doc, a), a);
}

}  // namespace

absl::Status CaptureMatch::Resolve() {
  for (std::string& name : ignore) {
    const pb::FieldDescriptor* found = nullptr;
    std::set<const pb::Descriptor*> seen;
    for (const pb::ServiceDescriptor* service : GatewayServices()) {
      for (int i = 0; found == nullptr && i < service->method_count(); ++i) {
        found = FieldWithin(*service->method(i)->input_type(), name, seen);
      }
    }
    if (found == nullptr) {
      return absl::InvalidArgumentError(
          absl::StrCat("--capture-ignore: no request of the gateway has a field ", Quote(name)));
    }
    name = found->json_name();
  }
  std::map<std::string, std::vector<std::string>> resolved;
  for (auto& [name, paths] : only) {
    const pb::MethodDescriptor* method = FindGatewayMethod(name);
    if (method == nullptr) {
      const pb::MethodDescriptor* near = NearestGatewayMethod(name);
      return absl::InvalidArgumentError(absl::StrCat(
          "--capture-match: the gateway has no method ", Quote(name),
          near ? absl::StrCat(" (did you mean ", Quote(MethodName(*near)), "?)") : ""));
    }
    const std::string where = absl::StrCat("--capture-match ", MethodName(*method));
    if (paths.empty()) return absl::InvalidArgumentError(absl::StrCat(where, ": no field given"));
    std::vector<std::string>& out = resolved[MethodName(*method)];
    for (const std::string& path : paths) {
      const pb::Descriptor* type = method->input_type();
      std::vector<std::string> names;
      for (absl::string_view part : absl::StrSplit(path, '.')) {
        const pb::FieldDescriptor* f = type == nullptr ? nullptr : FieldNamed(*type, part);
        if (f == nullptr) {
          return absl::InvalidArgumentError(absl::StrCat(
              where, ": no field ", Quote(part),
              type == nullptr ? absl::StrCat(" within ", Quote(absl::StrJoin(names, ".")))
                              : absl::StrCat(" in ", type->full_name())));
        }
        names.push_back(f->json_name());
        // Only a single message has fields of its own that a match can
        // narrow to; a list or a map is matched whole.
        type = f->is_repeated() ? nullptr : f->message_type();
      }
      out.push_back(absl::StrJoin(names, "."));
    }
  }
  only = std::move(resolved);
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<Capture>> Capture::Open(
    const std::string& path, absl::string_view registry, CaptureMatch match,
    std::function<void(const absl::Status&)> on_error, std::chrono::milliseconds every) {
  if (absl::Status s = match.Resolve(); !s.ok()) return s;
  // A registry there already is added to; anything else is left alone.
  std::vector<std::string> earlier, earlier_users;
  std::set<std::string> earlier_keys;
  if (std::error_code ec; std::filesystem::exists(path, ec)) {
    absl::StatusOr<std::string> text = ReadWholeFile(path);
    if (!text.ok()) {
      return absl::Status(text.status().code(),
                          absl::StrCat("--capture ", Quote(path), ": ", text.status().message()));
    }
    absl::Status s = EarlierRegistry(*text, &earlier_users, &earlier, &earlier_keys);
    if (!s.ok()) {
      return absl::FailedPreconditionError(absl::StrCat(
          "--capture ", Quote(path), ": the file is there and holds no registry to add to (",
          s.message(), "): give another file"));
    }
  }
  // Only the one who captured may read what came back, secrets included.
  auto file = AtomicFile::Open(path, 0600);
  if (!file.ok()) {
    return absl::Status(file.status().code(),
                        absl::StrCat("--capture ", Quote(path), ": ", file.status().message()));
  }
  std::unique_ptr<Capture> c(new Capture());
  {
    // Not shared yet: the locks are for the lock checker.
    MutexLock write_lock(&c->write_mu_);
    MutexLock lock(&c->mu_);
    c->file_ = *std::move(file);
    c->seen_ = std::move(earlier_keys);
  }
  c->match_ = std::move(match);
  c->earlier_ = std::move(earlier);
  c->earlier_users_ = std::move(earlier_users);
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
    MutexLock lock(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  writer_.join();
  {
    MutexLock lock(&mu_);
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
    MutexLock lock(&mu_);
    registry_ = std::make_shared<const std::string>(std::move(compact));
  }
  Changed();
  return absl::OkStatus();
}

absl::StatusOr<bool> Capture::Add(const ProxiedAnswer& answer) {
  // The caller got what the box made of the answer, which a replay makes
  // again (AddDevice).
  if (answer.rewritten) return false;
  const pb::MethodDescriptor& method = *answer.method;
  std::unique_ptr<pb::Message> request(
      pb::MessageFactory::generated_factory()->GetPrototype(method.input_type())->New());
  if (!request->ParseFromString(answer.request)) {
    return absl::InvalidArgumentError(
        absl::StrCat("the request is not a ", method.input_type()->full_name()));
  }
  rapidjson::Document stub(rapidjson::kObjectType);
  Allocator& a = stub.GetAllocator();
  const std::string name = MethodName(method);
  rapidjson::Document match = Narrowed(*request, name);
  std::string key = StubKey(name, match);
  {
    MutexLock lock(&mu_);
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
    MutexLock lock(&mu_);
    if (!seen_.insert(key).second) return false;
    stubs_.push_back(std::make_shared<const std::string>(std::move(text)));
  }
  Changed();
  return true;
}

absl::StatusOr<bool> Capture::AddDevice(const std::string& uid, absl::string_view device) {
  rapidjson::Document doc(rapidjson::kObjectType);
  Allocator& a = doc.GetAllocator();
  rapidjson::Document d(&a);
  if (absl::Status s = json::Parse(device, &d); !s.ok()) return s;
  const std::string id(TextMember(d, "id"));
  if (id.empty()) return absl::InvalidArgumentError("a device needs an \"id\"");
  {
    MutexLock lock(&mu_);
    if (device_ids_.count({uid, id}) != 0) return false;
  }
  // Kept as a user with that one device, as MergeUser adds it.
  doc.AddMember("uid", Text(uid, a), a);
  Value devices(rapidjson::kArrayType);
  devices.PushBack(Value(d, a), a);
  doc.AddMember("devices", devices, a);
  std::string text = json::Write(doc);
  {
    MutexLock lock(&mu_);
    if (!device_ids_.insert({uid, id}).second) return false;
    devices_.push_back(std::move(text));
  }
  Changed();
  return true;
}

rapidjson::Document Capture::Narrowed(const pb::Message& request,
                                      const std::string& method) const {
  rapidjson::Document match = CanonicalRequest(request);
  if (auto only = match_.only.find(method); only != match_.only.end()) {
    rapidjson::Document kept(rapidjson::kObjectType);
    for (const std::string& path : only->second) {
      CopyPath(match, absl::StrSplit(path, '.'), 0, kept, kept.GetAllocator());
    }
    match.Swap(kept);
  }
  for (const std::string& name : match_.ignore) RemoveMembers(match, name);
  return match;
}

absl::Status Capture::Write() { return WriteLatest(); }

size_t Capture::size() const {
  MutexLock lock(&mu_);
  return stubs_.size();
}

size_t Capture::devices() const {
  MutexLock lock(&mu_);
  return devices_.size();
}

void Capture::Changed() {
  {
    MutexLock lock(&mu_);
    changed_ = true;
  }
  cv_.SignalAll();
}

void Capture::Writer() {
  std::string told;  // the error told last, until a write succeeds
  MutexLock lock(&mu_);
  for (;;) {
    WaitFor(cv_, mu_, [this] {
      mu_.AssertHeld();
      return stop_ || changed_;
    });
    if (stop_) return;
    mu_.Unlock();
    absl::Status s = WriteLatest();
    if (s.ok()) {
      told.clear();
    } else if (s.message() != told) {
      told = std::string(s.message());
      if (on_error_) on_error_(s);
    }
    mu_.Lock();
    // What changes meanwhile waits for the next write.
    WaitUntil(cv_, mu_, std::chrono::steady_clock::now() + every_, [this] {
      mu_.AssertHeld();
      return stop_;
    });
  }
}

absl::Status Capture::WriteLatest() {
  MutexLock write_lock(&write_mu_);
  // The state as it is now; the file is made from it without holding up
  // Add.
  std::shared_ptr<const std::string> registry;
  std::vector<std::shared_ptr<const std::string>> stubs;
  std::vector<std::string> devices;
  {
    MutexLock lock(&mu_);
    registry = registry_;
    stubs = stubs_;
    devices = devices_;
    changed_ = false;
  }
  rapidjson::Document doc;
  doc.Parse(registry->c_str(), registry->size());
  Allocator& a = doc.GetAllocator();
  // The file's earlier users, then the devices kept, into the registry's.
  if (Value* users = ArrayMember(doc, "users", a)) {
    for (const std::string& user : earlier_users_) MergeUser(*users, user, a);
    for (const std::string& user : devices) MergeUser(*users, user, a);
  }
  if (!doc.HasMember("stubs")) doc.AddMember("stubs", Value(rapidjson::kArrayType), a);
  Value& list = doc["stubs"];
  // The file's earlier stubs after the registry's, each once.
  std::set<std::string> written;
  for (const Value& stub : list.GetArray()) written.insert(json::Write(stub));
  for (const std::string& stub : earlier_) {
    if (!written.insert(stub).second) continue;
    rapidjson::Document one(&a);
    one.Parse(stub.c_str(), stub.size());
    list.PushBack(Value(one, a), a);
  }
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
  MutexLock lock(&mu_);
  // A file that could not be written is tried again at the next change,
  // and at the latest on destruction.
  stale_ = !s.ok();
  return s;
}

}  // namespace boxsim
