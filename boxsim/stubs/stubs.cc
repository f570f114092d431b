/*
 * Turns a JSON list of stub entries into Stub objects, stopping at the first entry that is wrong.
 * Stubs::Parse shares one memory pool and one batch of messages read ahead among the entries, and
 * a StubReader fills each stub key by key, in an order where later steps lean on earlier ones.
 * Replies are stored encoded and matches in canonical form, while operators and placeholders are
 * kept apart in objects of their own. ParseStubConditions runs the condition steps alone, and
 * ReplyJson turns the encoded replies back into JSON on first use.
 */
#include "boxsim/stubs/stubs.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/text.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/error_details.h"
#include "boxsim/stubs/match.h"
#include "boxsim/stubs/prepared_messages.h"
#include "boxsim/stubs/template.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/dynamic_message.h"
#include "google/protobuf/util/json_util.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace boxsim {

namespace pb = ::google::protobuf;
using json::Bad;
using json::Value;

namespace {

using Pool = rapidjson::MemoryPoolAllocator<>;

bool StreamsReplies(const pb::MethodDescriptor& m) { return m.server_streaming(); }

// A metadata key gRPC can carry as text: lower-case letters, digits, "-",
// "_" and "."; not one of gRPC's own ("grpc-..."), not binary ("...-bin").
bool GoodMetadataKey(absl::string_view key) {
  if (key.empty() || absl::StartsWith(key, "grpc-") || absl::EndsWith(key, "-bin")) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

bool GoodMetadataText(absl::string_view text) {
  // Bytes outside ASCII fail whichever way char is signed: they are either negative, so below
  // 0x20, or 0x80 and more. An empty text passes.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// {"key": "text", ...} into `out`, and the entries whose values are
// operator objects (pattern.h) into `operators` (null: none may be).
absl::Status ParseMetadata(const Value& v, const std::string& where, Metadata* out,
                           std::vector<ExpectedAt>* operators) {
  if (!v.IsObject()) {
    return Bad(where, absl::StrCat("must be an object of texts, not ", json::TypeName(v)));
  }
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
    absl::string_view key(it->name.GetString(), it->name.GetStringLength());
    if (!GoodMetadataKey(key)) {
      return Bad(where, absl::StrCat("key ", Quote(key), " is not a metadata key gRPC carries as "
                                     "text (lower-case letters, digits, \"-\", \"_\", \".\"; "
                                     "not \"grpc-...\" or \"...-bin\")"));
    }
    const Value& text = it->value;
    // With `operators` null an object falls through to the IsString test below and is refused as
    // not a text; this is how "header" and "trailer" are read.
    if (text.IsObject() && operators != nullptr) {
      absl::StatusOr<Expected> e =
          Expected::Read(text, Place(), absl::StrCat(where, ".", key));
      if (!e.ok()) return e.status();
      operators->push_back({{std::string(key)}, absl::StrCat("metadata ", key), *std::move(e)});
      continue;
    }
    if (!text.IsString()) {
      return Bad(absl::StrCat(where, ".", key),
                 absl::StrCat("must be a text, not ", json::TypeName(text)));
    }
    absl::string_view value(text.GetString(), text.GetStringLength());
    if (!GoodMetadataText(value)) {
      return Bad(absl::StrCat(where, ".", key), "must be printable ASCII");
    }
    // Appending keeps the written order, and ReadHeaderAndTrailer uses the position in this list
    // to tell the template which text it is reading.
    out->emplace_back(std::string(key), std::string(value));
  }
  return absl::OkStatus();
}

// The first top-level key of the canonical `match` that can index the stub:
// a single field of a text, boolean, enum or whole-number type (a float
// would compare -0 and 0 equal) with a value.
void ChooseIndexKey(const Value& match, const pb::Descriptor* type, Stub* stub) {
  for (auto it = match.MemberBegin(); it != match.MemberEnd(); ++it) {
    const pb::FieldDescriptor* f = FindJsonField(
        type, absl::string_view(it->name.GetString(), it->name.GetStringLength()));
    // Skipping a field costs nothing in correctness, as the key only indexes the stub and the
    // whole match is kept. With a repeated field first, a double second and a text field third,
    // the text field is the first one tried.
    if (f == nullptr || f->is_repeated() || f->message_type() != nullptr ||
        f->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT ||
        f->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE) {
      continue;
    }
    if (IndexValue(it->value, &stub->index_value)) {
      stub->index_key.assign(it->name.GetString(), it->name.GetStringLength());
      return;
    }
  }
  // No key qualified. A failed IndexValue was handed index_value to write to, so it is emptied
  // here to agree with the index_key that was never set.
  stub->index_value.clear();
}

// Reads one entry of a "stubs" list into a Stub, key by key; the texts of
// the answer that hold placeholders gather in one template.
class StubReader {
 public:
  // `v` is the entry, named `where` in errors; `prepared` (may be null) is
  // what a batch read of it ahead; `also` the methods it may name besides
  // the gateway's.
  StubReader(const Value& v, const std::string& where, PreparedMessages::Of* prepared, Stub* stub,
             absl::Span<const pb::MethodDescriptor* const> also = {})
      : v_(v), where_(where), prepared_(prepared), stub_(stub), also_(also) {}

  // Reads the whole entry; the matches keep their canonical forms in `pool`.
  absl::Status Read(const std::shared_ptr<Pool>& pool) {
    if (!v_.IsObject()) {
      return Bad(where_, absl::StrCat("must be an object, not ", json::TypeName(v_)));
    }
    // The readers below look their keys up by name and take an absent one as left out, so a
    // misspelt key has to be caught here or it would go unnoticed. A key added to the format must
    // join this list as well.
    if (absl::Status s = json::OnlyKeys(v_, where_, {"method", "match", "metadata", "times",
                                                     "priority", "reply", "replies", "error", "header",
                                                     "trailer", "delayMs", "chance", "breakAfter",
                                                     "messageDelayMs", "quota", "scenario",
                                                     "state", "newState", "hold"});
        !s.ok()) {
      return s;
    }
    stub_->name = where_;
    stub_->json = json::Write(v_);
    // Has to come first: the steps that follow call method(), which dereferences the pointer set
    // here.
    if (absl::Status s = ReadMethod(); !s.ok()) return s;
    if (absl::Status s = ReadMatch(pool); !s.ok()) return s;
    if (absl::Status s = ReadCallMetadata(); !s.ok()) return s;
    if (absl::Status s = ReadTimes(); !s.ok()) return s;
    if (absl::Status s = ReadPriority(); !s.ok()) return s;
    // Comes before ReadError, which adds the trailer to the size of the error details when it
    // checks them against kMaxTrailerBytes.
    if (absl::Status s = ReadHeaderAndTrailer(); !s.ok()) return s;
    if (absl::Status s = CheckReplyForm(); !s.ok()) return s;
    // Comes before ReadReplies, which supplies an empty reply only if no error was set.
    if (absl::Status s = ReadError(); !s.ok()) return s;
    if (absl::Status s = ReadReplies(); !s.ok()) return s;
    if (absl::Status s = ReadDelay(); !s.ok()) return s;
    // Comes after ReadReplies, because "breakAfter" is checked against the number of replies read.
    if (absl::Status s = ReadFaults(); !s.ok()) return s;
    if (absl::Status s = ReadStubScenario(v_, where_, &stub_->scenario); !s.ok()) return s;
    // Comes after ReadError and ReadFaults, since a held stream is refused when either has set an
    // error or a break.
    if (absl::Status s = ReadHold(); !s.ok()) return s;
    // A text with "{{" creates the template, but it may turn out to hold no placeholder; the stub
    // then goes without one.
    if (templ_ != nullptr && !templ_->empty()) stub_->templ = std::move(templ_);
    KeepOperators();
    return absl::OkStatus();
  }

  // Reads the conditions alone: "method", "match" and "metadata".
  absl::Status ReadConditions(const std::shared_ptr<Pool>& pool) {
    if (!v_.IsObject()) {
      return Bad(where_, absl::StrCat("must be an object, not ", json::TypeName(v_)));
    }
    stub_->name = where_;
    // The other keys of the entry are neither read nor refused on this path. The order still
    // matters, as ReadMatch needs the method's request type.
    if (absl::Status s = ReadMethod(); !s.ok()) return s;
    if (absl::Status s = ReadMatch(pool); !s.ok()) return s;
    if (absl::Status s = ReadCallMetadata(); !s.ok()) return s;
    KeepOperators();
    return absl::OkStatus();
  }

 private:
  // The operators read, on the stub when there are any.
  void KeepOperators() {
    if (!operators_.match.empty() || !operators_.metadata.empty()) {
      // Moves operators_ away, so this must run once, after both the match and the metadata have
      // been read. A stub without operators keeps a null pointer.
      stub_->operators = std::make_shared<const StubOperators>(std::move(operators_));
    }
  }

  // The place of the entry's `key` in errors: "stubs[2].match", or "match"
  // for an entry without a name.
  std::string At(absl::string_view key) const {
    return where_.empty() ? std::string(key) : absl::StrCat(where_, ".", key);
  }

  // The method called `name` among `also_`, letter case aside unless
  // `exact`.
  const pb::MethodDescriptor* FindAlso(absl::string_view name, bool exact) const {
    // Lets a name be written the way gRPC puts it on the wire: "/package.Service/Rpc" finds
    // "package.Service/Rpc".
    absl::ConsumePrefix(&name, "/");
    for (const pb::MethodDescriptor* m : also_) {
      if (exact ? MethodName(*m) == name : absl::EqualsIgnoreCase(MethodName(*m), name)) {
        return m;
      }
    }
    return nullptr;
  }

  // "method": a method the gateway serves, or one of `also_`.
  absl::Status ReadMethod() {
    std::string method;
    if (absl::Status s = json::GetText(v_, "method", where_, &method); !s.ok()) return s;
    if (method.empty()) return Bad(where_, "\"method\" is missing or empty");
    stub_->method = FindGatewayMethod(method);
    // The gateway's own methods win; `also_` is searched only for a name the gateway does not
    // know.
    if (stub_->method == nullptr) stub_->method = FindAlso(method, true);
    if (stub_->method == nullptr) {
      // A name in `also_` that differs only in letter case is a closer guess than the gateway's
      // nearest, so it is suggested first. Such a name is still refused: the exact spelling is
      // required.
      const pb::MethodDescriptor* near = FindAlso(method, false);
      if (near == nullptr) near = NearestGatewayMethod(method);
      return Bad(At("method"),
                 absl::StrCat("the gateway serves no method ", Quote(method),
                              also_.empty() ? "" : ", nor does a device API",
                              near != nullptr
                                  ? absl::StrCat("; did you mean ", Quote(MethodName(*near)), "?")
                                  : " (write \"package.Service/Rpc\", for example "
                                    "\"cloud.zozurid.apis.sys.VersionInfoService/Get\")"));
    }
    return absl::OkStatus();
  }

  // "match": a request, kept in its canonical form (in `pool`) with the key
  // that indexes the stub; its operators apart (pattern.h).
  absl::Status ReadMatch(const std::shared_ptr<Pool>& pool) {
    auto it = v_.FindMember("match");
    // Without "match" the stub's match stays null and no index key is chosen.
    if (it == v_.MemberEnd()) return absl::OkStatus();
    const pb::Descriptor* type = method().input_type();
    if (!it->value.IsObject()) {
      return Bad(At("match"), absl::StrCat("must be an object (a ", type->full_name(), "), not ",
                                           json::TypeName(it->value)));
    }
    const Value* written = &it->value;
    // Holds the members of `plain`, which `written` may point at until Canonicalise has run. It is
    // declared first so that it is destroyed last.
    Pool scratch(1024);
    Value plain;
    // An operator object stands where the request type expects a plain value, so the operators are
    // read out with their places first, and only the remainder is treated as a request message.
    if (HasOperators(*written)) {
      if (absl::Status s = ReadOperatorPlaces(*written, type, At("match"), &operators_.match);
          !s.ok()) {
        return s;
      }
      WithoutOperators(*written, &plain, scratch);
      written = &plain;
    }
    // Declared outside the branches because `canon` may point at the document it holds, and
    // `canon` is still used after them.
    std::optional<rapidjson::Document> own;
    const Value* canon;
    if (prepared_ != nullptr && prepared_->canonical != nullptr) {
      // The batch has already done the conversion, but the keys are checked here so that a wrong
      // one is reported under this entry's own place.
      if (absl::Status s = CheckJsonKeys(*written, type, At("match")); !s.ok()) return s;
      canon = prepared_->canonical;
    } else {
      // The generated factory knows only message types compiled into the program, so the types of
      // the methods named by stubs must be linked in.
      std::unique_ptr<pb::Message> request(
          pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
      if (absl::Status s = ReadJsonMessage(*written, type, At("match"), request.get());
          !s.ok()) {
        return s;
      }
      canon = &own.emplace(CanonicalRequest(*request));
    }
    // In the batch's pool: a document of its own would take a 64 KiB chunk.
    auto* match = new (pool->Malloc(sizeof(Value))) Value();
    // The result outlives `own` and `scratch`, so whatever it holds must be allocated in `pool`.
    Canonicalise(*written, *canon, type, match, *pool);
    // Works on the canonical form, not the written one, so it must follow Canonicalise.
    ChooseIndexKey(*match, type, stub_);
    // This shares ownership of the pool while pointing at the value inside it. No destructor runs
    // for the value; its memory goes with the pool. So one stub with a match keeps the matches of
    // its whole batch in memory.
    stub_->match = std::shared_ptr<const Value>(pool, match);
    return absl::OkStatus();
  }

  // "metadata": the entries a call must carry.
  absl::Status ReadCallMetadata() {
    auto it = v_.FindMember("metadata");
    if (it == v_.MemberEnd()) return absl::OkStatus();
    return ParseMetadata(it->value, At("metadata"), &stub_->metadata, &operators_.metadata);
  }

  // "times": how many calls the stub answers.
  absl::Status ReadTimes() {
    auto it = v_.FindMember("times");
    if (it == v_.MemberEnd()) return absl::OkStatus();
    // IsInt has to be asked before GetInt, which is valid only for a number that fits an int. So
    // 0, -1, 2.5 and 3000000000 are all refused.
    if (!it->value.IsInt() || it->value.GetInt() < 1) {
      return Bad(where_ + ".times", "must be a whole number of calls, 1 or more");
    }
    stub_->times = it->value.GetInt();
    return absl::OkStatus();
  }

  // "priority": where the stub stands among its method's, higher first.
  absl::Status ReadPriority() {
    auto it = v_.FindMember("priority");
    if (it == v_.MemberEnd()) return absl::OkStatus();
    if (!it->value.IsInt()) {
      return Bad(where_ + ".priority",
                 "must be a whole number from -2147483648 to 2147483647 (higher is tried first)");
    }
    stub_->priority = it->value.GetInt();
    return absl::OkStatus();
  }

  // "header" and "trailer": the answer's metadata, whose texts may hold
  // placeholders.
  absl::Status ReadHeaderAndTrailer() {
    for (auto [key, out, place] :
         {std::tuple{"header", &stub_->header, StubTemplate::Place::kHeader},
          {"trailer", &stub_->trailer, StubTemplate::Place::kTrailer}}) {
      auto it = v_.FindMember(key);
      if (it == v_.MemberEnd()) continue;
      if (absl::Status s = ParseMetadata(it->value, absl::StrCat(where_, ".", key), out, nullptr);
          !s.ok()) {
        return s;
      }
      for (size_t i = 0; i < out->size(); ++i) {
        auto& [name, text] = (*out)[i];
        // Texts without "{{" never reach Template(), so a stub of plain texts creates no template
        // at all.
        if (!absl::StrContains(text, "{{")) continue;
        // The place and the index together identify the text: the first header and the first
        // trailer both have index 0.
        if (absl::Status s =
                Template().ReadText(place, i, &text, absl::StrCat(where_, ".", key, ".", name));
            !s.ok()) {
          return s;
        }
      }
    }
    return absl::OkStatus();
  }

  // Whether the entry gives its replies as the method sends them: "reply"
  // for one message, "replies" for a stream.
  absl::Status CheckReplyForm() {
    const std::string full = MethodName(method());
    // Once this has passed, the readers that follow can take "reply" to mean a method with one
    // message and "replies" a stream. Neither key is required.
    if (StreamsReplies(method()) && v_.HasMember("reply")) {
      return Bad(where_ + ".reply", absl::StrCat(full, " streams its replies: give them as "
                                                 "\"replies\", a list"));
    }
    if (!StreamsReplies(method()) && v_.HasMember("replies")) {
      return Bad(where_ + ".replies", absl::StrCat(full, " answers with one message: give it as "
                                                   "\"reply\""));
    }
    return absl::OkStatus();
  }

  // "error": how the call ends, whose message may hold placeholders, with
  // its details.
  absl::Status ReadError() {
    auto it = v_.FindMember("error");
    if (it == v_.MemberEnd()) return absl::OkStatus();
    if (absl::Status s = json::ParseStatus(it->value, where_ + ".error", "stubbed error",
                                           &stub_->error, {"details"});
        !s.ok()) {
      return s;
    }
    // Only "reply" clashes with an error. A stream may have both "replies" and "error".
    if (v_.HasMember("reply")) {
      return Bad(where_, "a method that answers with one message takes a \"reply\" or an "
                         "\"error\", not both");
    }
    // A status gives out its message read-only, so the template reader works on a copy, which then
    // goes into a new status with the same code.
    if (std::string message(stub_->error->message()); absl::StrContains(message, "{{")) {
      if (absl::Status s = Template().ReadText(StubTemplate::Place::kErrorMessage, 0, &message,
                                               where_ + ".error.message");
          !s.ok()) {
        return s;
      }
      stub_->error = absl::Status(stub_->error->code(), message);
    }
    // Details are attached after the message is final, because building a new status above would
    // drop them.
    if (auto details = it->value.FindMember("details"); details != it->value.MemberEnd()) {
      return ReadDetails(details->value, where_ + ".error.details");
    }
    return absl::OkStatus();
  }

  // "error.details": messages of gRPC's error model that the error carries
  // (error_details.h), whose texts may hold placeholders.
  absl::Status ReadDetails(const Value& list, const std::string& where) {
    if (!list.IsArray()) {
      return Bad(where, absl::StrCat("must be a list of detail messages, not ",
                                     json::TypeName(list)));
    }
    // An empty list leaves the error exactly as it was, with no details attached.
    if (list.Empty()) return absl::OkStatus();
    google::rpc::Status details;
    for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
      const std::string at = absl::StrCat(where, "[", i, "]");
      rapidjson::Document fields;
      absl::StatusOr<const pb::Descriptor*> type = ReadDetailType(list[i], at, &fields);
      if (!type.ok()) return type.status();
      std::string bytes;
      // Each pass adds exactly one detail, so `i` is both the place in the JSON list and the place
      // in `details`, and the template can use it to find its message.
      if (HasTemplateText(fields)) {
        if (absl::Status s = Template().ReadDetail(i, *type, fields, at, &bytes); !s.ok()) {
          return s;
        }
      } else {
        std::unique_ptr<pb::Message> m(
            pb::MessageFactory::generated_factory()->GetPrototype(*type)->New());
        if (absl::Status s = ReadJsonMessage(fields, *type, at, m.get()); !s.ok()) return s;
        bytes = m->SerializeAsString();
      }
      google::protobuf::Any* any = details.add_details();
      any->set_type_url(absl::StrCat(kTypeUrlPrefix, (*type)->full_name()));
      any->set_value(std::move(bytes));
    }
    stub_->error = WithDetails(*stub_->error, std::move(details));
    // Measured on the finished error together with the trailer, since both travel in the same
    // block of metadata at the end of the call.
    if (size_t size = TrailerBytes(*stub_->error, stub_->trailer); size > kMaxTrailerBytes) {
      return Bad(where, TrailerTooLarge(size));
    }
    return absl::OkStatus();
  }

  // "reply" or "replies", encoded; the empty message for a method that
  // answers with one message and is given neither a reply nor an error.
  absl::Status ReadReplies() {
    if (auto it = v_.FindMember("reply"); it != v_.MemberEnd()) {
      return ReadReply(it->value, where_ + ".reply");
    }
    if (auto it = v_.FindMember("replies"); it != v_.MemberEnd()) {
      const Value& list = it->value;
      if (!list.IsArray()) {
        return Bad(where_ + ".replies", absl::StrCat("must be a list, not ", json::TypeName(list)));
      }
      // An empty list is accepted and leaves the stub with no replies: a stream may end without
      // sending a message.
      for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
        if (absl::Status s = ReadReply(list[i], absl::StrCat(where_, ".replies[", i, "]"));
            !s.ok()) {
          return s;
        }
      }
      return absl::OkStatus();
    }
    // A call with one reply must end in a message or an error. Zero bytes are the valid encoding
    // of a message with no field set. A stream given no "replies" gets nothing here.
    if (!StreamsReplies(method()) && !stub_->error) {
      stub_->replies.push_back("");  // the empty reply message
    }
    return absl::OkStatus();
  }

  // One reply `r`, named `at`, encoded: with its template when it holds
  // placeholders, else as a batch read it ahead or read on its own.
  absl::Status ReadReply(const Value& r, const std::string& at) {
    const pb::Descriptor* type = method().output_type();
    std::string bytes;
    if (HasTemplateText(r)) {
      // The reply is pushed only at the end, so the current size is the index of this reply: 0 for
      // the first, 1 for the second.
      if (absl::Status s = Template().ReadReply(stub_->replies.size(), r, at, &bytes); !s.ok()) {
        return s;
      }
    } else if (const size_t k = stub_->replies.size();
               prepared_ != nullptr && k < prepared_->replies.size()) {
      // prepared_->replies is looked up by the same index, so the batch must keep its replies in
      // the order of the entry's list. The keys are checked here to report a wrong one at its
      // place.
      if (absl::Status s = CheckJsonKeys(r, type, at); !s.ok()) return s;
      // Moving is possible because the index grows with each reply, so no prepared reply is asked
      // for twice.
      bytes = std::move(prepared_->replies[k]);
    } else {
      std::unique_ptr<pb::Message> reply(
          pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
      if (absl::Status s = ReadJsonMessage(r, type, at, reply.get()); !s.ok()) return s;
      bytes = reply->SerializeAsString();
    }
    // Stands after the branches so that the limit covers replies from all three sources.
    if (size_t size = bytes.size(); size > kMaxReplyBytes) {
      return Bad(at, absl::StrCat("encodes to ", size, " bytes, more than the ", kMaxReplyBytes,
                                  " bytes that a gRPC client accepts by default"));
    }
    stub_->replies.push_back(std::move(bytes));
    return absl::OkStatus();
  }

  // "delayMs": how long the answer waits.
  absl::Status ReadDelay() {
    auto it = v_.FindMember("delayMs");
    if (it == v_.MemberEnd()) return absl::OkStatus();
    absl::StatusOr<DelaySpec> d = ParseDelay(it->value, where_ + ".delayMs");
    if (!d.ok()) return d.status();
    stub_->delay_spec = *d;
    stub_->delay = std::chrono::milliseconds(d->fixed_ms);
    return absl::OkStatus();
  }

  // "chance", "breakAfter", "messageDelayMs" and "quota" (draw.h, quota.h).
  absl::Status ReadFaults() {
    if (auto it = v_.FindMember("chance"); it != v_.MemberEnd()) {
      absl::StatusOr<double> chance = ParseChance(it->value, where_ + ".chance");
      if (!chance.ok()) return chance.status();
      stub_->chance = *chance;
    }
    const bool streams = StreamsReplies(method());
    if (auto it = v_.FindMember("breakAfter"); it != v_.MemberEnd()) {
      const std::string at = where_ + ".breakAfter";
      if (!streams) return Bad(at, "applies only to a method that streams its replies");
      // Three replies allow 0 to 3, and 4 is refused; with no replies only 0 passes.
      const auto n = static_cast<int64_t>(stub_->replies.size());
      // The range is tested in 64 bits before the cast to int, so 4294967297 is refused here and
      // not cut down to 1.
      if (!it->value.IsInt64() || it->value.GetInt64() < 0 || it->value.GetInt64() > n) {
        return Bad(at, absl::StrCat("must be a whole number of replies from 0 to ", n,
                                    ", the stub's replies"));
      }
      stub_->break_after = static_cast<int>(it->value.GetInt64());
    }
    if (auto it = v_.FindMember("messageDelayMs"); it != v_.MemberEnd()) {
      const std::string at = where_ + ".messageDelayMs";
      if (!streams) return Bad(at, "applies only to a method that streams its replies");
      if (!it->value.IsInt64() || it->value.GetInt64() < 0 ||
          it->value.GetInt64() > kMaxDelayMs) {
        return Bad(at, absl::StrCat("must be a whole number of milliseconds from 0 to ",
                                    kMaxDelayMs));
      }
      stub_->message_delay = std::chrono::milliseconds(it->value.GetInt64());
    }
    if (auto it = v_.FindMember("quota"); it != v_.MemberEnd()) {
      absl::StatusOr<QuotaSpec> quota = ParseQuota(it->value, where_ + ".quota");
      if (!quota.ok()) return quota.status();
      stub_->quota = *quota;
    }
    return absl::OkStatus();
  }

  // "hold": the stream stays open after its replies, until the test (or
  // its client, or the box) ends it.
  absl::Status ReadHold() {
    if (absl::Status s = json::GetBool(v_, "hold", where_, &stub_->hold); !s.ok()) return s;
    if (!stub_->hold) return absl::OkStatus();
    if (!StreamsReplies(method())) {
      return Bad(where_ + ".hold", absl::StrCat(MethodName(method()), " answers with one "
                                                "message: only a stream is held open"));
    }
    // 0 is a real "breakAfter", so the test is `>= 0`, which relies on break_after being negative
    // until it is set.
    for (const auto& [key, given] : {std::pair{"error", stub_->error.has_value()},
                                     std::pair{"breakAfter", stub_->break_after >= 0}}) {
      if (given) {
        return Bad(where_ + ".hold", absl::StrCat("a stream held open ends as the test ends "
                                                  "it: give no \"", key, "\""));
      }
    }
    return absl::OkStatus();
  }

  // Valid only after ReadMethod has succeeded.
  const pb::MethodDescriptor& method() const { return *stub_->method; }

  // Created when a text of the answer holds "{{"; kept when it holds a
  // placeholder.
  StubTemplate& Template() {
    // Headers, the error message, details and replies all go into this one template, which needs
    // the method for its message types.
    if (templ_ == nullptr) templ_ = std::make_shared<StubTemplate>(method());
    return *templ_;
  }

  // A reference, so the JSON entry must outlive the reader.
  const Value& v_;
  const std::string where_;
  // Not owned, and used up by reading: ReadReply moves the encoded replies out of it.
  PreparedMessages::Of* prepared_;
  // Filled by ReadMatch and ReadCallMetadata, then handed to the stub by KeepOperators.
  StubOperators operators_;
  Stub* stub_;
  absl::Span<const pb::MethodDescriptor* const> also_;
  std::shared_ptr<StubTemplate> templ_;
};

absl::Status ParseStub(const Value& v, const std::string& where, PreparedMessages::Of* prepared,
                       const std::shared_ptr<Pool>& pool, Stub* stub) {
  return StubReader(v, where, prepared, stub).Read(pool);
}

}  // namespace

absl::StatusOr<Stubs> Stubs::Parse(absl::string_view text) {
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(text, &doc); !s.ok()) return s;
  // `doc` ends with this call, so a Stub must not point into the list; its own JSON is kept as
  // text and its match lives in the pool.
  return Parse(doc, "stubs");
}

absl::StatusOr<Stubs> Stubs::Parse(const Value& list, const std::string& name) {
  if (!list.IsArray()) {
    return Bad(name, absl::StrCat("must be a list, not ", json::TypeName(list)));
  }
  // All or nothing: an error in any entry returns before this is handed out, and the stubs read so
  // far are dropped.
  Stubs out;
  out.stubs_.reserve(list.Size());
  // One pool for the whole list. Each stub with a match shares in its ownership, so it lives on
  // after this call for as long as one of them does.
  auto pool = std::make_shared<Pool>(4096);
  PreparedMessages prepared(list);
  for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
    auto stub = std::make_shared<Stub>();
    if (absl::Status s = ParseStub(list[i], absl::StrCat(name, "[", i, "]"), prepared.For(i),
                                   pool, stub.get());
        !s.ok()) {
      return s;
    }
    out.stubs_.push_back(std::move(stub));
  }
  return out;
}

absl::StatusOr<std::shared_ptr<const Stub>> ParseStubConditions(
    const Value& v, const std::string& where,
    absl::Span<const pb::MethodDescriptor* const> also) {
  auto stub = std::make_shared<Stub>();
  auto pool = std::make_shared<Pool>(1024);
  // There is no batch here, so null is passed and ReadMatch converts the request itself.
  if (absl::Status s = StubReader(v, where, nullptr, stub.get(), also).ReadConditions(pool);
      !s.ok()) {
    return s;
  }
  return stub;
}

bool StubMetadataEntry(absl::string_view key, absl::string_view text) {
  return GoodMetadataKey(key) && GoodMetadataText(text);
}

const std::vector<std::string>& Stub::ReplyJson() const {
  // Lets several threads call this const method at once: one does the conversion and the others
  // wait for it. The result is never rebuilt, so `replies` must not change after the first call.
  std::call_once(reply_json_once_, [this] {
    const pb::Message* prototype =
        pb::MessageFactory::generated_factory()->GetPrototype(method->output_type());
    std::unique_ptr<pb::Message> reply(prototype->New());
    for (const std::string& bytes : replies) {
      reply->Clear();
      // Bytes that do not parse give "{}" in place of being skipped, so that entry i here still
      // belongs to reply i.
      reply_json_.push_back(reply->ParseFromString(bytes) ? JournalJson(*reply) : "{}");
    }
  });
  return reply_json_;
}

}  // namespace boxsim
