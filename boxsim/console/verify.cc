/*
 * Judges whether the calls in the gateway's journal meet an expectation: a count of calls that fit
 * one pattern, or a sequence of patterns met in order. Parse must come first, since it reads the
 * JSON body into patterns_ and sizes known_ to match. Run then reads the journal, has Check judge
 * the calls and waits for the journal to change, until the verdict is settled or the wait ends.
 * CheckCount and CheckSequence both go through Compare, which keeps its result per pattern and
 * call id, so judging again costs little but changes the object. For that reason only finished
 * calls may reach Compare.
 */
#include "boxsim/console/verify.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/text.h"
#include "boxsim/box/device.h"
#include "boxsim/gateway/access.h"
#include "boxsim/stubs/match.h"
#include "boxsim/stubs/pattern.h"
#include "boxsim/stubs/proto_json.h"
#include "google/protobuf/message.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace boxsim {

namespace pb = ::google::protobuf;
using json::Bad;
using json::Value;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

namespace {

// How long Run may wait, at most, as GET /api/calls may.
constexpr int kMaxWaitMs = 60000;
// How many calls a verdict lists as closest, and as matched.
constexpr size_t kClosest = 3;
// Bounds only the "matched" list of a count that failed; a sequence lists each call it matched.
constexpr size_t kMatchedShown = 10;

// "1 call", "2 calls".
std::string Calls(uint64_t n) { return absl::StrCat(n, n == 1 ? " call" : " calls"); }

// The first place in the pattern's own "match" (as written, at any depth)
// whose key names a secret: "match.auth.password"; empty when none does.
std::string SecretPlace(const Value& v, const std::string& at) {
  // Searches depth first in written order and tests a key before looking inside its value, so the
  // outermost secret name is the one reported. From "match", {"auth":{"password":"x"}} goes
  // through "match.auth" and yields "match.auth.password"; list elements add their index, as in
  // "match.keys[0]".
  if (v.IsObject()) {
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      std::string key = absl::StrCat(at, ".", it->name.GetString());
      if (IsSecretName(std::string(it->name.GetString(), it->name.GetStringLength()))) {
        return key;
      }
      if (std::string place = SecretPlace(it->value, key); !place.empty()) return place;
    }
  } else if (v.IsArray()) {
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
      if (std::string place = SecretPlace(v[i], absl::StrCat(at, "[", i, "]")); !place.empty()) {
        return place;
      }
    }
  }
  return "";
}

// The conditions of a canonical match in words, one per value compared:
// "match.id.uid \"alice\"", "match.size unset".
void MatchWords(const Value& v, const std::string& at, std::vector<std::string>* out) {
  // An empty object takes the else branch and is written as a value of its own; descending into it
  // would lose the condition from the words. A list also counts as one value and is written whole.
  if (v.IsObject() && v.MemberCount() > 0) {
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      MatchWords(it->value, absl::StrCat(at, ".", it->name.GetString()), out);
    }
  } else {
    out->push_back(absl::StrCat(at, " ", v.IsNull() ? "unset" : JournalJson(v)));
  }
}

// The journal's JSON of a request without the members that it redacted, so
// that it reads as a message again.
void DropRedacted(Value& v) {
  if (v.IsObject()) {
    for (auto it = v.MemberBegin(); it != v.MemberEnd();) {
      // A member goes by its name alone, with all that it holds. The text that stands in for a
      // secret need not suit the field's type, so leaving it in could make the message unreadable.
      if (IsSecretName(std::string(it->name.GetString(), it->name.GetStringLength()))) {
        // EraseMember returns the iterator to the member after the erased one, so only the other
        // branch steps on; stepping here too would skip a member.
        it = v.EraseMember(it);
      } else {
        DropRedacted(it->value);
        ++it;
      }
    }
  } else if (v.IsArray()) {
    for (Value& e : v.GetArray()) DropRedacted(e);
  }
}

// Puts "[redacted]" into `canon` wherever `journaled` (the journal's form of
// the same request) redacted a member: a match compares with what the
// journal knows, not with the zero value that stands there once read back.
void MarkRedacted(const Value& journaled, Value& canon, rapidjson::Document::AllocatorType& a) {
  // Walks both values side by side and follows `journaled`, since only that one shows what was
  // redacted. Members that `canon` lacks are passed over, and where the two differ in shape
  // `canon` stays as it is.
  if (journaled.IsObject() && canon.IsObject()) {
    for (auto it = journaled.MemberBegin(); it != journaled.MemberEnd(); ++it) {
      auto c = canon.FindMember(it->name);
      if (c == canon.MemberEnd()) continue;
      if (IsSecretName(std::string(it->name.GetString(), it->name.GetStringLength()))) {
        c->value.SetString(kRedacted, a);
      } else {
        MarkRedacted(it->value, c->value, a);
      }
    }
  } else if (journaled.IsArray() && canon.IsArray()) {
    // Elements are paired by index, and the shorter list sets the end, so neither is read past its
    // size.
    for (rapidjson::SizeType i = 0; i < std::min(journaled.Size(), canon.Size()); ++i) {
      MarkRedacted(journaled[i], canon[i], a);
    }
  }
}

// The request of `call`, a call of `method`, in the canonical form that a
// match compares with (its first request, for a method whose requests
// stream); nullopt, with why in `why`, when the journal holds none that
// can be compared, and in `cut` whether the journal cut it short.
std::optional<rapidjson::Document> JournaledRequest(const GatewayCall& call,
                                                    const pb::MethodDescriptor& method,
                                                    std::string* why, bool* cut) {
  *cut = false;
  // Works on the journal's text in a fixed order: tell the unusable forms apart, read the message
  // without its secrets, make it canonical, then mark the secrets again. `cut` is set only for a
  // request that was too long, which lets Compare treat it apart from one that cannot match.
  if (call.request.empty()) {
    *why = "match cannot hold: the call has no request";
    return std::nullopt;
  }
  // A request cut short is kept as a JSON text instead of an object, so its first character tells.
  // This has to be tested before parsing, or the call would be reported as unreadable with `cut`
  // still false.
  if (call.request.front() == '"') {
    *cut = true;
    *why = absl::StrCat("match cannot be verified: the journal keeps the request cut short ",
                        "(it was over ", kJournalTextBytes / 1024, " KiB)");
    return std::nullopt;
  }
  *why = absl::StrCat("match cannot be verified: the journal's request does not read as a ",
                      method.input_type()->full_name());
  // `why` is already filled in for the failures below, so it also holds words when the function
  // succeeds; it means something only with nullopt.
  rapidjson::Document doc;
  if (!json::Parse(call.request, &doc).ok()) return std::nullopt;
  Value* journaled = &doc;
  // A list holds the requests of a streaming method, of which the first is compared. An empty list
  // is the same as no request.
  if (doc.IsArray()) {
    if (doc.Empty()) {
      *why = "match cannot hold: the call has no request";
      return std::nullopt;
    }
    journaled = &doc[0];
  }
  if (!journaled->IsObject()) return std::nullopt;
  // A copy is stripped, because MarkRedacted still needs the original to find where the secrets
  // stood.
  rapidjson::Document readable;
  readable.CopyFrom(*journaled, readable.GetAllocator());
  DropRedacted(readable);
  std::unique_ptr<pb::Message> request(
      pb::MessageFactory::generated_factory()->GetPrototype(method.input_type())->New());
  if (!ReadJsonMessage(readable, method.input_type(), "request", request.get()).ok()) {
    return std::nullopt;
  }
  rapidjson::Document canon = CanonicalRequest(*request);
  MarkRedacted(*journaled, canon, canon.GetAllocator());
  return canon;
}

// How the calls of a pattern's method that did not match are told after
// "got N": "(2 calls of the method did not match; 1 call cannot be
// verified: ...)"; `what` says which calls ("of the method", "of the
// method after it").
std::string Notes(size_t others, size_t unverifiable, size_t in_flight, size_t matched,
                  absl::string_view what) {
  // The result starts with a space so that it can follow "got N" directly. With one other call and
  // two in flight it is " (1 call of the method did not match; 2 calls of the method still in
  // flight)".
  std::vector<std::string> notes;
  if (others > 0) {
    notes.push_back(absl::StrCat(Calls(others), " ", what, " did not match"));
  }
  if (unverifiable > 0) {
    notes.push_back(absl::StrCat(Calls(unverifiable), " ", what,
                                 " cannot be verified: the journal cut ",
                                 unverifiable == 1 ? "its request" : "their requests",
                                 " short (over ", kJournalTextBytes / 1024, " KiB)"));
  }
  if (in_flight > 0) {
    notes.push_back(absl::StrCat(Calls(in_flight), " ", what, " still in flight"));
  }
  // Said only when nothing else explains the result: with matched calls and no notes the text
  // stays empty.
  if (notes.empty() && matched == 0) {
    notes.push_back(absl::StrCat("the journal holds no call ", what));
  }
  return notes.empty() ? "" : absl::StrCat(" (", absl::StrJoin(notes, "; "), ")");
}

void WriteIds(Writer& w, const std::vector<uint64_t>& ids) {
  w.StartArray();
  for (uint64_t id : ids) w.Uint64(id);
  w.EndArray();
}

// The calls in `near` (id, how it compared) that came closest: those whose
// conditions held most, the newest first among equals.
template <typename Compared>
void WriteClosest(Writer& w, std::vector<std::pair<uint64_t, const Compared*>> near) {
  // Calls 4, 7 and 9 with 2, 1 and 2 conditions held come out as 9, 4, 7. The pointers lead into
  // known_, so the results must still be there when this runs.
  std::stable_sort(near.begin(), near.end(), [](const auto& x, const auto& y) {
    return x.second->held != y.second->held ? x.second->held > y.second->held
                                            : x.first > y.first;
  });
  w.StartArray();
  for (size_t i = 0; i < near.size() && i < kClosest; ++i) {
    w.StartObject();
    w.Key("id");
    w.Uint64(near[i].first);
    w.Key("differences");
    w.StartArray();
    for (const std::string& d : near[i].second->differences) WriteJsonString(w, d);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

// Turns one pattern into stub conditions, so that a verification reads "match" and "metadata" as a
// stub does. The caller's uid is first rewritten as a metadata entry in a copy of the pattern.
// After the stub reader has accepted the copy, conditions on things the journal does not keep are
// refused, since they could never be judged. Last, the conditions are put into words for the error
// messages.
absl::StatusOr<Verification::Pattern> Verification::ReadPattern(const Value& v,
                                                                const std::string& where) {
  // A lone pattern is the body itself and has an empty `where`, giving "uid"; inside a sequence
  // the same key becomes "sequence[1].uid".
  auto at = [&](absl::string_view key) {
    return where.empty() ? std::string(key) : absl::StrCat(where, ".", key);
  };
  if (!v.IsObject()) {
    return Bad(where, absl::StrCat("a pattern must be an object, not ", json::TypeName(v)));
  }
  // The stub reader reads the conditions, with the caller as metadata.
  rapidjson::Document conditions;
  // The copy is what gets rewritten; `v` stays as the user wrote it and is read again below for
  // "match" and "deviceId".
  conditions.CopyFrom(v, conditions.GetAllocator());
  auto& a = conditions.GetAllocator();
  for (const char* key : {"uid", "deviceId"}) {
    auto it = v.FindMember(key);
    // "uid" may be a text or an operator object, "deviceId" only a text. The reads of "deviceId"
    // further down rely on this check.
    if (it != v.MemberEnd() && !it->value.IsString() &&
        !(key == std::string("uid") && IsOperatorObject(it->value))) {
      return Bad(at(key), absl::StrCat("must be a text, not ", json::TypeName(it->value)));
    }
  }
  if (auto uid = v.FindMember("uid"); uid != v.MemberEnd()) {
    const bool text = uid->value.IsString();
    if (text && !StubMetadataEntry(kCallerUidKey, std::string(uid->value.GetString(),
                                                              uid->value.GetStringLength()))) {
      return Bad(at("uid"), "must be printable ASCII, as gRPC metadata carries it");
    }
    if (!conditions.HasMember("metadata")) {
      conditions.AddMember("metadata", Value(rapidjson::kObjectType), a);
    }
    // Taken only after "metadata" has been added, as AddMember can move the members of
    // `conditions`. A "metadata" that is not an object is left as it is for the stub reader.
    Value& metadata = conditions["metadata"];
    if (metadata.IsObject()) {
      // Two values for the caller would leave two members of the same name, so the pattern is
      // refused even when they agree.
      if (metadata.HasMember(kCallerUidKey)) {
        return Bad(at("uid"), absl::StrCat("give the caller once: as \"uid\" or as metadata ",
                                           kCallerUidKey));
      }
      metadata.AddMember(Value(kCallerUidKey, a), Value(uid->value, a), a);
    }
    // Only "uid" is taken out. "deviceId", and the count and wait keys of a lone pattern, are
    // still in the copy that ParseStubConditions gets.
    conditions.RemoveMember("uid");
  }
  absl::StatusOr<std::shared_ptr<const Stub>> stub =
      ParseStubConditions(conditions, where, DeviceApiMethods());
  if (!stub.ok()) return stub.status();

  Pattern p;
  p.conditions = *stub;
  const pb::MethodDescriptor& method = *p.conditions->method;
  p.method = MethodName(method);
  // Compares addresses: a method belongs to a device API when its descriptor is one of those in
  // the list.
  const bool device = std::find(DeviceApiMethods().begin(), DeviceApiMethods().end(),
                                &method) != DeviceApiMethods().end();
  if (auto match = v.FindMember("match"); match != v.MemberEnd()) {
    // Searches the pattern as written instead of the parsed stub, so the place named in the error
    // is one the user can find in the body.
    if (std::string place = SecretPlace(match->value, at("match")); !place.empty()) {
      return Bad(place, "cannot be verified: the journal keeps a field with a secret's name "
                        "only as \"[redacted]\"");
    }
  }
  // Literal entries and operator entries are held apart in the stub, so the keys are gathered from
  // both before the check. A "uid" moved in above passes because it carries kCallerUidKey.
  std::vector<std::string> metadata_keys;
  for (const auto& [key, value] : p.conditions->metadata) metadata_keys.push_back(key);
  if (p.conditions->operators != nullptr) {
    for (const ExpectedAt& e : p.conditions->operators->metadata) {
      metadata_keys.push_back(e.path.front());
    }
  }
  for (const std::string& key : metadata_keys) {
    if (key != kCallerUidKey) {
      return Bad(at("metadata.") + key,
                 absl::StrCat("cannot be verified: of a call's metadata the journal keeps only "
                              "the caller (", kCallerUidKey, ", or \"uid\")"));
    }
  }
  if (auto id = v.FindMember("deviceId"); id != v.MemberEnd()) {
    if (!device) {
      return Bad(at("deviceId"), absl::StrCat("only a device API's call has a device; ",
                                              p.method, " is the gateway's"));
    }
    p.device_id.emplace(id->value.GetString(), id->value.GetStringLength());
  }

  // In words, and how many conditions "match" holds when it all holds.
  std::vector<std::string> words;
  if (p.conditions->match != nullptr) {
    // A match of operators alone leaves its literal part empty.
    if (p.conditions->operators == nullptr || p.conditions->match->MemberCount() > 0) {
      MatchWords(*p.conditions->match, "match", &words);
    }
    // Kept for Compare, which credits a call with this number when its request was cut short.
    p.match_conditions = MatchConditions(*p.conditions);
  }
  const StubOperators* operators = p.conditions->operators.get();
  if (operators != nullptr) {
    for (const ExpectedAt& e : operators->match) {
      words.push_back(absl::StrCat(e.at, " ", e.expected.Words(e.at)));
    }
  }
  for (const auto& [key, value] : p.conditions->metadata) {
    words.push_back(absl::StrCat("metadata ", key, " ", Quote(value)));
  }
  if (operators != nullptr) {
    for (const ExpectedAt& e : operators->metadata) {
      words.push_back(absl::StrCat(e.at, " ", e.expected.Words(e.at)));
    }
  }
  if (p.device_id) words.push_back(absl::StrCat("deviceId ", Quote(*p.device_id)));
  // Literal conditions come before operators, "match" before metadata, and the device last. A
  // pattern without conditions reads as the bare method; one for device d1 reads M with deviceId
  // "d1".
  p.words = words.empty() ? p.method : absl::StrCat(p.method, " with ", absl::StrJoin(words, ", "));
  return p;
}

absl::StatusOr<Verification> Verification::Parse(absl::string_view body) {
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(body, &doc); !s.ok()) return s;
  if (!doc.IsObject()) {
    return Bad("", "the body must be a pattern {\"method\": ..., \"match\": {...}, ...} or "
                   "{\"sequence\": [pattern, ...]}");
  }
  Verification v;
  // The presence of "sequence" decides the form of the body and thereby which keys are allowed: a
  // "count" beside it is refused as an unknown key.
  v.sequence_ = doc.HasMember("sequence");
  if (absl::Status s = v.sequence_
                           ? json::OnlyKeys(doc, "", {"sequence", "waitMs", "quietMs"})
                           : json::OnlyKeys(doc, "", {"method", "match", "metadata", "uid",
                                                      "deviceId", "count", "atLeast", "atMost",
                                                      "waitMs", "quietMs"});
      !s.ok()) {
    return s;
  }
  if (auto it = doc.FindMember("waitMs"); it != doc.MemberEnd()) {
    // IsInt comes first because GetInt is only valid on an int; a fraction, a text or a number too
    // large for int is refused here. Both 0 and 60000 are accepted.
    if (!it->value.IsInt() || it->value.GetInt() < 0 || it->value.GetInt() > kMaxWaitMs) {
      return Bad("waitMs", absl::StrCat("must be a whole number of milliseconds from 0 to ",
                                        kMaxWaitMs));
    }
    v.wait_ = std::chrono::milliseconds(it->value.GetInt());
  }
  if (auto it = doc.FindMember("quietMs"); it != doc.MemberEnd()) {
    if (!it->value.IsInt() || it->value.GetInt() < 0 || it->value.GetInt() > kMaxWaitMs) {
      return Bad("quietMs", absl::StrCat("must be a whole number of milliseconds from 0 to ",
                                         kMaxWaitMs));
    }
    // Left empty when the key is absent, which is not the same as 0: Run and Waited test whether
    // it has a value.
    v.quiet_ = std::chrono::milliseconds(it->value.GetInt());
  }
  if (v.sequence_) {
    const Value& list = doc["sequence"];
    if (!list.IsArray() || list.Empty()) {
      return Bad("sequence", absl::StrCat("must be a list of one pattern or more, not ",
                                          list.IsArray() ? "an empty list"
                                                         : json::TypeName(list)));
    }
    for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
      const std::string where = absl::StrCat("sequence[", i, "]");
      // An element that is not an object skips the key check and is refused by ReadPattern, which
      // names its type.
      if (list[i].IsObject()) {
        if (absl::Status s = json::OnlyKeys(list[i], where,
                                            {"method", "match", "metadata", "uid", "deviceId"});
            !s.ok()) {
          return s;
        }
      }
      absl::StatusOr<Pattern> p = ReadPattern(list[i], where);
      if (!p.ok()) return p.status();
      v.patterns_.push_back(*std::move(p));
    }
  } else {
    // Counts the bounds given so that a second is refused. With none, bound_ and n_ keep the
    // values they were made with.
    int given = 0;
    for (auto [key, bound] : {std::pair{"count", Bound::kExactly},
                              {"atLeast", Bound::kAtLeast}, {"atMost", Bound::kAtMost}}) {
      auto it = doc.FindMember(key);
      if (it == doc.MemberEnd()) continue;
      if (++given > 1) {
        return Bad(key, "give one of \"count\", \"atLeast\" and \"atMost\", not two");
      }
      if (!it->value.IsUint64()) {
        return Bad(key, "must be a whole number of calls, 0 or more");
      }
      v.bound_ = bound;
      v.n_ = it->value.GetUint64();
    }
    absl::StatusOr<Pattern> p = ReadPattern(doc, "");
    if (!p.ok()) return p.status();
    v.patterns_.push_back(*std::move(p));
  }
  // One map of results per pattern. It must follow the filling of patterns_, since Compare indexes
  // both with the same number.
  v.known_.resize(v.patterns_.size());
  return v;
}

// Compares a call with pattern `i` once and remembers the result under the call's id for all later
// rounds of Run. The callers collect pointers to results while they go on comparing, so known_
// needs a map whose elements stay in place as it grows.
const Verification::Compared& Verification::Compare(size_t i, const GatewayCall& call) {
  auto& known = known_[i];
  if (auto it = known.find(call.id); it != known.end()) return it->second;
  const Pattern& p = patterns_[i];
  const Stub& stub = *p.conditions;
  Compared c;
  std::optional<rapidjson::Document> request;
  std::string why;
  bool cut = false;
  // The request is read back only when the pattern has a match; a pattern on caller or device
  // alone never fails over an unreadable request.
  if (stub.match != nullptr) request = JournaledRequest(call, *stub.method, &why, &cut);
  c.differences = Differences(stub, request ? &*request : nullptr,
                              {{kCallerUidKey, call.uid}}, &c.held);
  // The device is not part of the stub's conditions, so it is compared here and counts as one more
  // condition held.
  if (p.device_id) {
    if (call.device_id == *p.device_id) {
      ++c.held;
    } else {
      c.differences.push_back(absl::StrCat("deviceId is ", Quote(*p.device_id),
                                           ", the call has ", Quote(call.device_id)));
    }
  }
  if (stub.match != nullptr && !request) {
    // What the journal cannot tell may hold: the call ranks as if it did.
    if (cut) c.held += p.match_conditions;
    // Only a cut request whose other conditions all hold is unverifiable; with the wrong caller or
    // device the call cannot match whatever its request was. If "match" has 3 conditions and the
    // device agrees, the two together add 4 to `held`. The test needs `differences` before `why`
    // is put in front of them.
    c.is = cut && c.differences.empty() ? Compared::Is::kUnverifiable : Compared::Is::kOther;
    c.differences.insert(c.differences.begin(), why);
  } else {
    c.is = c.differences.empty() ? Compared::Is::kMatch : Compared::Is::kOther;
  }
  return known.emplace(call.id, std::move(c)).first->second;
}

Verification::Verdict Verification::CheckCount(const std::vector<GatewayCall>& calls) {
  const Pattern& p = patterns_[0];
  std::vector<uint64_t> matched, unverifiable;
  std::vector<std::pair<uint64_t, const Compared*>> near;
  size_t others = 0, in_flight = 0;
  for (const GatewayCall& call : calls) {
    if (call.method != p.method) continue;
    // A call in flight is counted but not compared, as Compare would keep the result for its id
    // after the call is done.
    if (call.in_flight) {
      ++in_flight;
      continue;
    }
    const Compared& c = Compare(0, call);
    switch (c.is) {
      case Compared::Is::kMatch:
        matched.push_back(call.id);
        break;
      case Compared::Is::kUnverifiable:
        // Listed among the closest calls but not counted in `others`, so that the error tells the
        // two kinds apart.
        unverifiable.push_back(call.id);
        near.emplace_back(call.id, &c);
        break;
      case Compared::Is::kOther:
        ++others;
        near.emplace_back(call.id, &c);
        break;
    }
  }
  const uint64_t n = matched.size(), k = unverifiable.size();
  // Of the k calls that cannot be verified none, some or all may match, so the true count lies
  // from n to n + k, and testing both ends covers what lies between. With n = 2 and k = 1, "at
  // least 2" holds, but "exactly 2" does not, as the count may be 3.
  auto holds = [&](uint64_t x) {
    return bound_ == Bound::kExactly   ? x == n_
           : bound_ == Bound::kAtLeast ? x >= n_
                                       : x <= n_;
  };
  Verdict v;
  // Whatever the calls the journal cannot tell match.
  v.holds = holds(n) && holds(n + k);
  // Further calls can only raise the count. Under "exactly 2" a count of 1 is worth waiting on,
  // while a count of 3 ends the wait in Run.
  v.may_yet_hold = bound_ == Bound::kAtLeast || n <= n_;
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  if (v.holds) {
    w.Key("count");
    w.Uint64(n);
    w.EndObject();
    v.json = buf.GetString();
    return v;
  }
  const bool too_many = bound_ != Bound::kAtLeast && n > n_;
  // "Exactly 0" and "at most 0" both read "no call"; "at least 0" keeps its number.
  const std::string expected =
      n_ == 0 && bound_ != Bound::kAtLeast
          ? "no call"
          : absl::StrCat(bound_ == Bound::kExactly   ? "exactly"
                         : bound_ == Bound::kAtLeast ? "at least"
                                                     : "at most",
                         " ", Calls(n_));
  w.Key("error");
  // For two calls wanted and one found, this gives "expected exactly 2 calls of M within 500 ms,
  // got 1 (1 call of the method did not match)".
  WriteJsonString(w, absl::StrCat("expected ", expected, " of ", p.words, Waited(" "),
                                  ", got ", n, Notes(others, k, in_flight, n, "of the method")));
  w.Key("count");
  w.Uint64(n);
  w.Key("matched");
  // Reversed before it is cut, so the last matches in `calls` are the ones kept: of matches 1 to
  // 12, those shown are 12 down to 3.
  std::vector<uint64_t> shown(matched.rbegin(), matched.rend());
  if (shown.size() > kMatchedShown) shown.resize(kMatchedShown);
  WriteIds(w, shown);
  w.Key("closest");
  // Too many: no near miss is of interest.
  if (too_many) near.clear();
  WriteClosest(w, std::move(near));
  w.EndObject();
  v.json = buf.GetString();
  return v;
}

Verification::Verdict Verification::Check(const std::vector<GatewayCall>& calls) {
  return sequence_ ? CheckSequence(calls) : CheckCount(calls);
}

Verification::Verdict Verification::CheckSequence(const std::vector<GatewayCall>& calls) {
  // Each pattern's first match after the previous one's: if any calls
  // follow the patterns in order, these do.
  std::vector<uint64_t> matched;
  // Runs on from one pattern to the next, so a call serves at most one of them. This needs `calls`
  // in the order in which they happened. For patterns A, B and calls B, A, pattern A takes the
  // second call and nothing is left for B, so the error has index 1.
  size_t at = 0;  // in `calls`, after the previous match
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const Pattern& p = patterns_[i];
    std::vector<std::pair<uint64_t, const Compared*>> near;
    size_t others = 0, unverifiable = 0, in_flight = 0;
    bool found = false;
    // The step of the loop still runs after a match, which leaves `at` just past the matched call.
    for (; at < calls.size() && !found; ++at) {
      const GatewayCall& call = calls[at];
      if (call.method != p.method) continue;
      // Passed over for this round only: each Check starts again from the first call, so the call
      // can take its place once it is done.
      if (call.in_flight) {
        ++in_flight;
        continue;
      }
      const Compared& c = Compare(i, call);
      if (c.is == Compared::Is::kMatch) {
        matched.push_back(call.id);
        found = true;
      } else {
        // A call that cannot be verified never fills a place in the sequence; it only shows up in
        // the notes and among the closest.
        ++(c.is == Compared::Is::kUnverifiable ? unverifiable : others);
        near.emplace_back(call.id, &c);
      }
    }
    if (found) continue;
    rapidjson::StringBuffer buf;
    Writer w(buf);
    w.StartObject();
    w.Key("error");
    // matched.back() exists whenever i is above 0, because each earlier pattern has added one id.
    std::string after =
        i == 0 ? "" : absl::StrCat(", after call ", matched.back(), " (sequence[", i - 1, "])");
    WriteJsonString(
        w, absl::StrCat("expected sequence[", i, "], a call of ", p.words, after,
                        Waited(", "),
                        ", got none",
                        Notes(others, unverifiable, in_flight, 0,
                              i == 0 ? "of the method" : "of the method after it")));
    w.Key("index");
    w.Uint64(i);
    w.Key("matched");
    WriteIds(w, matched);
    w.Key("closest");
    WriteClosest(w, std::move(near));
    w.EndObject();
    // The last member is may_yet_hold: a sequence can still be completed by later calls, so Run
    // goes on waiting.
    return Verdict{false, buf.GetString(), true};
  }
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("matched");
  WriteIds(w, matched);
  w.EndObject();
  return Verdict{true, buf.GetString(), true};
}

// Narrows what is read from the journal to one method when all patterns share it. With M, N, M the
// method is cleared at N and stays empty; the checks then sort the calls by method themselves.
Journal::Filter Verification::Filter() const {
  Journal::Filter f;
  f.method = patterns_[0].method;
  for (const Pattern& p : patterns_) {
    if (p.method != f.method) f.method.clear();
  }
  return f;
}

// `before` joins the words to the sentence and is left out along with them when there was no wait.
// With a wait of 5000 and a quiet time of 300, " " gives " by the time the box was quiet for 300
// ms (at most 5000 ms)".
std::string Verification::Waited(absl::string_view before) const {
  if (wait_.count() == 0) return "";
  if (quiet_) {
    return absl::StrCat(before, "by the time the box was quiet for ", quiet_->count(),
                        " ms (at most ", wait_.count(), " ms)");
  }
  return absl::StrCat(before, "within ", wait_.count(), " ms");
}

Verification::Verdict Verification::Run(const BoxState& state,
                                        const std::function<bool()>& give_up) {
  using Clock = std::chrono::steady_clock;
  const Journal::Filter filter = Filter();
  // Set once, so changes in the journal do not prolong the wait.
  const auto deadline = Clock::now() + wait_;
  // How long the box has yet to stay quiet for the wait to end; none
  // without "quietMs", a slice while a call is in flight.
  auto quiet_left = [&]() -> std::optional<Clock::duration> {
    if (!quiet_) return std::nullopt;
    const Clock::duration quiet = state.JournalQuiet();
    if (quiet == Clock::duration::zero()) return std::chrono::milliseconds(200);
    // With "quietMs" 300 and a box quiet for 120 ms, 180 ms are left; after 350 ms it is zero, not
    // negative, and the wait ends.
    return std::max(Clock::duration::zero(), Clock::duration(*quiet_) - quiet);
  };
  for (;;) {
    // The count of changes first: a call done while the calls are judged
    // makes the wait below end at once.
    const uint64_t seen = state.JournalChanges();
    Verdict v = Check(state.Calls(filter));
    // Judged at least once, even with no time to wait. A verdict that holds is returned at once,
    // without waiting for the deadline.
    if (v.holds || !v.may_yet_hold || Clock::now() >= deadline) return v;
    // Judges again once the journal changes (a call done, the journal
    // emptied), whatever its fill.
    for (;;) {
      std::optional<Clock::duration> left = quiet_left();
      // The quiet time is tested before waiting, so a box that has already been quiet long enough
      // returns its first verdict straight away.
      if (left && *left == Clock::duration::zero()) return v;
      // Waits go in short slices so that give_up is asked several times a second, and a slice is
      // shortened when the quiet time would end sooner.
      Clock::duration slice = std::chrono::milliseconds(200);
      if (left) slice = std::min(slice, *left);
      const auto until = std::min(deadline, Clock::now() + slice);
      if (state.WaitForJournalChange(seen, until)) break;
      // Returns the last verdict, with its error, when the caller no longer wants to wait.
      if (give_up()) return v;
      // Leaves only the inner loop: the calls are judged once more, and that verdict is returned
      // because the deadline has passed.
      if (Clock::now() >= deadline) break;
    }
  }
}

}  // namespace boxsim
