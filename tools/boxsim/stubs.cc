/*
 * Turns a JSON list into checked stubs and decides whether a stub applies to a call. Parse hands
 * each element to ParseStub, which finds the method first because the types of the match and the
 * replies follow from it, then stores the replies already encoded, so a bad entry fails on reading
 * and not during a call. A match is parsed into a request, printed by CanonicalRequest and cut
 * back to the keys that were written; Applies expects the live request in that same canonical
 * form. WhyNot repeats the comparison to put the first difference into words.
 */
#include "boxsim/stubs.h"

#include <algorithm>
#include <map>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "boxsim/call_log.h"
#include "boxsim/gateway_schema.h"
#include "boxsim/json_fields.h"
#include "boxsim/text.h"
#include "google/protobuf/util/json_util.h"

namespace boxsim {

namespace pb = ::google::protobuf;
using json::Bad;
using json::Value;

namespace {

// gRPC's default limit on a message that a client receives
// (GRPC_DEFAULT_MAX_RECV_MESSAGE_LENGTH): a larger reply would fail in the
// client with RESOURCE_EXHAUSTED while the box says it answered.
constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

// Messages whose JSON form is not an object of their fields.
bool HasOwnJsonForm(const pb::Descriptor* type) {
  // Timestamp, for example, is written as a text and Struct takes arbitrary keys, so checking
  // their keys against the descriptor's fields would refuse valid JSON.
  return absl::StartsWith(type->full_name(), "google.protobuf.");
}

// Takes both spellings, as the protobuf JSON reader does: "fileName" and "file_name" find the same
// field.
const pb::FieldDescriptor* FindJsonField(const pb::Descriptor* type, absl::string_view key) {
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    if (f->json_name() == key || f->name() == key) return f;
  }
  return nullptr;
}

// Checks every key of `v`, at any depth, against the fields of `type`; the
// library's own reader says only "Cannot find field" without the type.
absl::Status CheckKeys(const Value& v, const pb::Descriptor* type, const std::string& where) {
  // A value of the wrong kind passes here on purpose: this check is about keys, and the library's
  // reader reports the rest afterwards.
  if (!v.IsObject() || HasOwnJsonForm(type)) return absl::OkStatus();
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
    absl::string_view key(it->name.GetString(), it->name.GetStringLength());
    const pb::FieldDescriptor* f = FindJsonField(type, key);
    if (f == nullptr) {
      return Bad(where, absl::StrCat("no field ", Quote(key), " in ", type->full_name()));
    }
    if (f->message_type() == nullptr) continue;
    std::string at = absl::StrCat(where, ".", key);
    const Value& fv = it->value;
    // Maps must be tested before the other cases. A map field's message type is a synthetic entry
    // with the fields "key" and "value", so the last branch would look up the user's own map keys
    // there and refuse them. Only maps with message values have anything further to check.
    if (f->is_map()) {
      const pb::FieldDescriptor* value_field = f->message_type()->map_value();
      if (value_field->message_type() == nullptr || !fv.IsObject()) continue;
      for (auto e = fv.MemberBegin(); e != fv.MemberEnd(); ++e) {
        std::string entry = absl::StrCat(at, ".", e->name.GetString());
        if (absl::Status s = CheckKeys(e->value, value_field->message_type(), entry); !s.ok()) {
          return s;
        }
      }
    } else if (f->is_repeated() && fv.IsArray()) {
      for (rapidjson::SizeType i = 0; i < fv.Size(); ++i) {
        if (absl::Status s = CheckKeys(fv[i], f->message_type(), absl::StrCat(at, "[", i, "]"));
            !s.ok()) {
          return s;
        }
      }
    } else if (absl::Status s = CheckKeys(fv, f->message_type(), at); !s.ok()) {
      return s;
    }
  }
  return absl::OkStatus();
}

// `v` as a message of `type` into `out`.
absl::Status ReadMessage(const Value& v, const pb::Descriptor* type, const std::string& where,
                         pb::Message* out) {
  if (!v.IsObject() && !HasOwnJsonForm(type)) {
    return Bad(where, absl::StrCat("must be an object (a ", type->full_name(), "), not ",
                                   json::TypeName(v)));
  }
  // Runs before the library's reader so that an unknown key is reported with its path and type.
  if (absl::Status s = CheckKeys(v, type, where); !s.ok()) return s;
  auto s = pb::util::JsonStringToMessage(json::Write(v), out);
  if (!s.ok()) {
    return Bad(where, absl::StrCat("not a ", type->full_name(), ": ", s.message().as_string()));
  }
  return absl::OkStatus();
}

// The request in canonical JSON: every field, zero values included.
std::string CanonicalJson(const pb::Message& m) {
  pb::util::JsonPrintOptions o;
  // Without this the printer drops scalar fields at zero, and a match on a zero value would find
  // no such key in the request. Message fields that are unset are left out even so, which is why
  // Canonicalise and Matches deal with absent keys.
  o.always_print_primitive_fields = true;
  std::string out;
  (void)pb::util::MessageToJsonString(m, &out, o);
  return out;
}

// The keys of `match` (as the stub wrote them) with their values taken from
// `canon`, the canonical JSON of the request that `match` parsed into.
void Canonicalise(const Value& match, const Value& canon, const pb::Descriptor* type,
                  Value* out, rapidjson::Document::AllocatorType& a) {
  out->SetObject();
  for (auto it = match.MemberBegin(); it != match.MemberEnd(); ++it) {
    // The result is used without a null test, so the keys of `match` must have been through
    // ReadMessage first. The output always takes the JSON name: "file_name" becomes "fileName",
    // the spelling the printed request uses.
    const pb::FieldDescriptor* f =
        FindJsonField(type, absl::string_view(it->name.GetString(), it->name.GetStringLength()));
    Value key(f->json_name().c_str(), a);
    Value value;  // null: the field is unset
    auto c = canon.FindMember(f->json_name().c_str());
    if (c != canon.MemberEnd()) {
      // Only a single nested message is cut down to the written keys; otherwise its other fields,
      // printed as zeros, would become conditions too. Lists and maps are copied whole from the
      // canonical form. An empty object stays {} and asks only that the field be set, while null
      // asks that it be unset.
      if (f->message_type() != nullptr && !f->is_repeated() &&
          !HasOwnJsonForm(f->message_type()) && it->value.IsObject() && c->value.IsObject()) {
        Canonicalise(it->value, c->value, f->message_type(), &value, a);
      } else {
        value.CopyFrom(c->value, a);
      }
    }
    out->AddMember(key, value, a);
  }
}

// `want` is a subset of `got`: {"id": "t1"} matches {"id": "t1", "size": 0}, and {} matches any
// object. A null in `want` holds when the key is absent or null. Lists need the same length and
// order, though objects inside them are again compared as subsets. Both sides must be canonical,
// since scalars are compared as they stand.
bool Matches(const Value& want, const Value& got) {
  if (want.IsObject()) {
    if (!got.IsObject()) return false;
    for (auto it = want.MemberBegin(); it != want.MemberEnd(); ++it) {
      auto g = got.FindMember(it->name);
      if (it->value.IsNull()) {
        if (g != got.MemberEnd() && !g->value.IsNull()) return false;
      } else if (g == got.MemberEnd() || !Matches(it->value, g->value)) {
        return false;
      }
    }
    return true;
  }
  if (want.IsArray()) {
    if (!got.IsArray() || got.Size() != want.Size()) return false;
    for (rapidjson::SizeType i = 0; i < want.Size(); ++i) {
      if (!Matches(want[i], got[i])) return false;
    }
    return true;
  }
  return want == got;
}

// The first place where `got` differs from `want` (a subset of it, as
// Matches compares), as "match.id is \"t2\", the request has \"t3\"";
// counts in `held` the keys that were equal before it.
std::string FirstDifference(const Value& want, const Value& got, const std::string& at,
                            int* held) {
  if (want.IsObject() && got.IsObject()) {
    for (auto it = want.MemberBegin(); it != want.MemberEnd(); ++it) {
      std::string key = absl::StrCat(at, ".", it->name.GetString());
      auto g = got.FindMember(it->name);
      if (it->value.IsNull()) {
        if (g != got.MemberEnd() && !g->value.IsNull()) {
          return absl::StrCat(key, " is unset, the request has ", json::Write(g->value));
        }
      } else if (g == got.MemberEnd() || g->value.IsNull()) {
        return absl::StrCat(key, " is ", json::Write(it->value), ", the request leaves it unset");
      } else if (std::string why = FirstDifference(it->value, g->value, key, held);
                 !why.empty()) {
        return why;
      }
      // Nested keys count as well as the key that holds them. For {"a": {"x": 1, "y": 2}, "b": 3}
      // where only b differs, x, y and then a are counted, so `held` has risen by 3 when b is
      // reported.
      ++*held;
    }
    return "";
  }
  // Lists and scalars are reported whole, without the index of the differing element. An empty
  // result means no difference, which the recursion above relies on.
  if (Matches(want, got)) return "";
  return absl::StrCat(at, " is ", json::Write(want), ", the request has ", json::Write(got));
}

bool StreamsReplies(const pb::MethodDescriptor& m) { return m.server_streaming(); }

// A metadata key gRPC can carry as text: lower-case letters, digits, "-",
// "_" and "."; not one of gRPC's own ("grpc-..."), not binary ("...-bin").
bool GoodMetadataKey(absl::string_view key) {
  if (key.empty() || absl::StartsWith(key, "grpc-") || absl::EndsWith(key, "-bin")) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

// {"key": "text", ...} into `out`.
absl::Status ParseMetadata(const Value& v, const std::string& where, Metadata* out) {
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
    if (!text.IsString()) {
      return Bad(absl::StrCat(where, ".", key),
                 absl::StrCat("must be a text, not ", json::TypeName(text)));
    }
    absl::string_view value(text.GetString(), text.GetStringLength());
    // Bytes of non-ASCII text fail whether char is signed or not: they are either negative, below
    // 0x20, or above 0x7f. An empty text passes.
    if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
      return Bad(absl::StrCat(where, ".", key), "must be printable ASCII");
    }
    out->emplace_back(std::string(key), std::string(value));
  }
  return absl::OkStatus();
}

// `where`, such as "stubs[2]", becomes the stub's name and the start of the error paths. On an
// error the stub may be partly filled, so the caller has to drop it, as Parse does.
absl::Status ParseStub(const Value& v, const std::string& where, Stub* stub) {
  if (!v.IsObject()) return Bad(where, absl::StrCat("must be an object, not ", json::TypeName(v)));
  if (absl::Status s = json::OnlyKeys(v, where, {"method", "match", "metadata", "times", "reply",
                                                 "replies", "error", "header", "trailer",
                                                 "delayMs"});
      !s.ok()) {
    return s;
  }
  stub->name = where;
  stub->json = json::Write(v);
  std::string method;
  if (absl::Status s = json::GetText(v, "method", where, &method); !s.ok()) return s;
  if (method.empty()) return Bad(where, "\"method\" is missing or empty");
  stub->method = FindGatewayMethod(method);
  if (stub->method == nullptr) {
    const pb::MethodDescriptor* near = NearestGatewayMethod(method);
    return Bad(where + ".method",
               absl::StrCat("the gateway serves no method ", Quote(method),
                            near != nullptr
                                ? absl::StrCat("; did you mean ", Quote(MethodName(*near)), "?")
                                : " (write \"package.Service/Rpc\", for example "
                                  "\"cloud.zozurid.apis.sys.VersionInfoService/Get\")"));
  }
  const pb::MethodDescriptor& m = *stub->method;
  const std::string full = MethodName(m);
  // The method is known only at run time, so messages are made from descriptors. The factory keeps
  // the prototypes; what New() returns belongs to the caller, hence the unique_ptrs below.
  pb::MessageFactory* factory = pb::MessageFactory::generated_factory();

  if (auto it = v.FindMember("match"); it != v.MemberEnd()) {
    if (!it->value.IsObject()) {
      return Bad(where + ".match", absl::StrCat("must be an object (a ", m.input_type()->full_name(),
                                                "), not ", json::TypeName(it->value)));
    }
    std::unique_ptr<pb::Message> request(factory->GetPrototype(m.input_type())->New());
    if (absl::Status s = ReadMessage(it->value, m.input_type(), where + ".match", request.get());
        !s.ok()) {
      return s;
    }
    // The round trip through a message evens out the ways to write a value: a 64-bit field given
    // as 5 comes back as "5", and an enum given by number comes back by name. Without a "match"
    // key, stub->match stays null and any request will do.
    rapidjson::Document canon = CanonicalRequest(*request);
    auto match = std::make_shared<rapidjson::Document>();
    Canonicalise(it->value, canon, m.input_type(), match.get(), match->GetAllocator());
    stub->match = std::move(match);
  }
  if (auto it = v.FindMember("metadata"); it != v.MemberEnd()) {
    if (absl::Status s = ParseMetadata(it->value, where + ".metadata", &stub->metadata); !s.ok()) {
      return s;
    }
  }
  if (auto it = v.FindMember("times"); it != v.MemberEnd()) {
    // IsInt refuses 2.0 as well as texts. Zero is refused because StubTable::Choose takes a count
    // of 0 as no limit.
    if (!it->value.IsInt() || it->value.GetInt() < 1) {
      return Bad(where + ".times", "must be a whole number of calls, 1 or more");
    }
    stub->times = it->value.GetInt();
  }
  for (auto [key, out] : {std::pair{"header", &stub->header}, {"trailer", &stub->trailer}}) {
    if (auto it = v.FindMember(key); it != v.MemberEnd()) {
      if (absl::Status s = ParseMetadata(it->value, absl::StrCat(where, ".", key), out); !s.ok()) {
        return s;
      }
    }
  }

  const bool has_reply = v.HasMember("reply"), has_replies = v.HasMember("replies");
  if (StreamsReplies(m) && has_reply) {
    return Bad(where + ".reply", absl::StrCat(full, " streams its replies: give them as "
                                              "\"replies\", a list"));
  }
  if (!StreamsReplies(m) && has_replies) {
    return Bad(where + ".replies", absl::StrCat(full, " answers with one message: give it as "
                                                "\"reply\""));
  }
  if (auto it = v.FindMember("error"); it != v.MemberEnd()) {
    if (absl::Status s = json::ParseStatus(it->value, where + ".error", "stubbed error",
                                           &stub->error);
        !s.ok()) {
      return s;
    }
    // A "reply" seen here belongs to a method with a single answer, since a streaming method was
    // turned away above. "replies" together with "error" stays allowed: the stream sends them and
    // then fails.
    if (has_reply) {
      return Bad(where, "a method that answers with one message takes a \"reply\" or an "
                        "\"error\", not both");
    }
  }
  const pb::Message* prototype = factory->GetPrototype(m.output_type());
  // Grows replies and reply_json together, so the same index in both means the same message. The
  // size checked is that of the encoded message, not of its JSON: 4194304 bytes pass and 4194305
  // do not.
  auto add_reply = [&](const Value& r, const std::string& at) {
    std::unique_ptr<pb::Message> reply(prototype->New());
    if (absl::Status s = ReadMessage(r, m.output_type(), at, reply.get()); !s.ok()) return s;
    if (size_t size = reply->ByteSizeLong(); size > kMaxReplyBytes) {
      return Bad(at, absl::StrCat("encodes to ", size, " bytes, more than the ", kMaxReplyBytes,
                                  " bytes that a gRPC client accepts by default"));
    }
    stub->replies.push_back(reply->SerializeAsString());
    stub->reply_json.push_back(JournalJson(*reply));
    return absl::OkStatus();
  };
  if (has_reply) {
    if (absl::Status s = add_reply(v["reply"], where + ".reply"); !s.ok()) return s;
  } else if (has_replies) {
    const Value& list = v["replies"];
    if (!list.IsArray()) {
      return Bad(where + ".replies", absl::StrCat("must be a list, not ", json::TypeName(list)));
    }
    for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
      if (absl::Status s = add_reply(list[i], absl::StrCat(where, ".replies[", i, "]")); !s.ok()) {
        return s;
      }
    }
  } else if (!StreamsReplies(m) && !stub->error) {
    stub->replies.push_back("");  // the empty reply message
    stub->reply_json.push_back("{}");
  }

  if (auto it = v.FindMember("delayMs"); it != v.MemberEnd()) {
    // The range is checked on the 64-bit value, so a number too large for an int gets this same
    // message.
    if (!it->value.IsInt64() || it->value.GetInt64() < 0 || it->value.GetInt64() > 600000) {
      return Bad(where + ".delayMs", "must be a whole number of milliseconds from 0 to 600000");
    }
    stub->delay = std::chrono::milliseconds(it->value.GetInt64());
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<Stubs> Stubs::Parse(absl::string_view text) {
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(text, &doc); !s.ok()) return s;
  // The name given here is what error paths start with, as in "stubs[3].reply".
  return Parse(doc, "stubs");
}

absl::StatusOr<Stubs> Stubs::Parse(const Value& list, const std::string& name) {
  if (!list.IsArray()) {
    return Bad(name, absl::StrCat("must be a list, not ", json::TypeName(list)));
  }
  Stubs out;
  out.stubs_.reserve(list.Size());
  for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
    auto stub = std::make_shared<Stub>();
    // The first bad entry fails the whole list, so a caller never gets some of the stubs without
    // the rest.
    if (absl::Status s = ParseStub(list[i], absl::StrCat(name, "[", i, "]"), stub.get());
        !s.ok()) {
      return s;
    }
    out.stubs_.push_back(std::move(stub));
  }
  return out;
}

rapidjson::Document CanonicalRequest(const pb::Message& request) {
  rapidjson::Document doc;
  // Parse copies the texts into the document, so the temporary string may go away at the end of
  // this statement.
  doc.Parse(CanonicalJson(request).c_str());
  return doc;
}

bool Applies(const Stub& stub, const Value* request, const Metadata& metadata) {
  // Every pair the stub names must be in the call; further metadata is ignored. A key may occur
  // more than once in a call, and one entry with the right value is enough: a call with x=1 and
  // x=2 satisfies a stub that asks for x=2.
  for (const auto& [key, value] : stub.metadata) {
    auto it = std::find_if(metadata.begin(), metadata.end(), [&](const auto& e) {
      return e.first == key && e.second == value;
    });
    if (it == metadata.end()) return false;
  }
  // A null request fails a stub that has a match, and makes no difference to one without. That
  // lets StubTable::Choose skip the canonical form when no stub of the method needs it.
  return stub.match == nullptr || (request != nullptr && Matches(*stub.match, *request));
}

std::string WhyNot(const Stub& stub, const Value* request, const Metadata& metadata,
                   int* held) {
  *held = 0;
  // The request is compared before the metadata, and a difference in it returns at once. So `held`
  // includes metadata only when the whole match held: two equal match keys and the first of two
  // metadata pairs give 3, which StubTable::Choose uses to rank the near misses. With a null
  // request the match is passed over, so the caller has to leave out such stubs itself.
  if (stub.match != nullptr && request != nullptr) {
    std::string why = FirstDifference(*stub.match, *request, "match", held);
    if (!why.empty()) return why;
  }
  for (const auto& [key, value] : stub.metadata) {
    // Gathers each value the call has under this key, so that the message can show them all, as in
    // "1" and "2".
    std::vector<std::string> got;
    for (const auto& [k, v] : metadata) {
      if (k == key) got.push_back(Quote(v));
    }
    if (std::find(got.begin(), got.end(), Quote(value)) == got.end()) {
      return absl::StrCat("metadata ", key, " is ", Quote(value), ", the call has ",
                          got.empty() ? "none" : absl::StrJoin(got, " and "));
    }
    ++*held;
  }
  return "it applies";
}

// Gives code outside this unit the same checks and error wording that stubs get, as ReadMessage
// itself is local to it.
absl::Status ReadJsonMessage(const Value& v, const pb::Descriptor* type, const std::string& where,
                             pb::Message* out) {
  return ReadMessage(v, type, where, out);
}

}  // namespace boxsim
