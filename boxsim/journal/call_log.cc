/*
 * Turns gateway calls into the text that the journal keeps and shows. Values under secret names
 * are blanked in parsed JSON, so JournalJson has to run before JournalText, which turns a long
 * text into one quoted string with no members left to judge. That opening quote is also the mark
 * by which IsCut and CallJson tell a cut text from a whole one. AddReply and BoundCall limit what
 * a call holds, CallBytes estimates its size, and CallLine and CallJson write it out.
 */
#include "boxsim/journal/call_log.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/sync.h"
#include "boxsim/base/text.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/util/json_util.h"
#include "google/rpc/status.pb.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace boxsim {

namespace pb = ::google::protobuf;

namespace {

double Millis(std::chrono::microseconds d) { return static_cast<double>(d.count()) / 1000.0; }

// Whether `type` has, at any depth, a field with a secret's name.
bool HasSecrets(const pb::Descriptor* type, std::vector<const pb::Descriptor*>* seen) {
  for (const pb::Descriptor* s : *seen) {
    // A type met before adds nothing, because its own visit reports what it holds. This also ends
    // the search for a type that contains itself.
    if (s == type) return false;
  }
  seen->push_back(type);
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    // A map field counts as well, since its entry type has a field named "key". That costs only
    // the second pass: Redact judges the names that stand in the JSON.
    if (IsSecretName(f->name())) return true;
    if (f->message_type() != nullptr && HasSecrets(f->message_type(), seen)) return true;
  }
  return false;
}

// The same, remembered per type: most messages carry none, and are then
// printed without a second pass.
bool HasSecrets(const pb::Descriptor* type) {
  static Mutex mu;
  // Never freed, so it stays usable while the program exits. It is keyed by address, so a
  // descriptor has to live as long as the program goes on asking about types.
  static auto* known = new std::unordered_map<const pb::Descriptor*, bool>;
  MutexLock lock(&mu);
  auto it = known->find(type);
  if (it != known->end()) return it->second;
  std::vector<const pb::Descriptor*> seen;
  // Only the outermost type is remembered. For a nested one, false may just mean that this search
  // had already met it, which would be wrong as an answer of its own.
  return (*known)[type] = HasSecrets(type, &seen);
}

// Walks objects and arrays at every depth. A value under a secret name is replaced whole, whatever
// its kind, so an object there loses all its members and is not walked.
void Redact(rapidjson::Value& v, rapidjson::Document::AllocatorType& a) {
  if (v.IsObject()) {
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      if (IsSecretName(std::string(it->name.GetString(), it->name.GetStringLength()))) {
        it->value.SetString("[redacted]", a);
      } else {
        Redact(it->value, a);
      }
    }
  } else if (v.IsArray()) {
    for (auto& e : v.GetArray()) Redact(e, a);
  }
}

}  // namespace

// Compares whole words, not parts of them: "api_key" and "apiKey" both split into "api" and "key"
// and match, while "monkey" stays one word and does not.
bool IsSecretName(const std::string& name) {
  // The name's words: split at "_" and "-" and before each capital letter.
  static const char* const kSecretWords[] = {
      "password", "passwd", "pwd", "passphrase", "token", "secret", "key", "keys",
      "sign", "signature", "sig", "credential", "credentials", "cookie", "pin", "otp",
      "authorization"};
  std::vector<std::string> words(1);
  for (char c : name) {
    if (c == '_' || c == '-' || absl::ascii_isupper(c)) {
      // A new word starts only when the last one has letters, so "x-Token", with a hyphen and a
      // capital in a row, gives "x" and "token" with no empty word between them.
      if (!words.back().empty()) words.emplace_back();
      if (c == '_' || c == '-') continue;
    }
    words.back() += absl::ascii_tolower(c);
  }
  for (const std::string& w : words) {
    for (const char* secret : kSecretWords) {
      if (w == secret) return true;
    }
  }
  return false;
}

bool IsSecretPath(absl::string_view path) {
  std::string name;
  for (size_t i = 0; i <= path.size(); ++i) {
    // A dot is supplied past the end so that the last name is judged like the others: in
    // "user.apiKey", "user" is judged at the real dot and "apiKey" at the added one.
    const char c = i < path.size() ? path[i] : '.';
    if (absl::ascii_isalnum(c) || c == '_' || c == '-') {
      name += c;
    } else if (!name.empty()) {
      if (IsSecretName(name)) return true;
      name.clear();
    }
  }
  return false;
}

std::string JournalJson(const rapidjson::Value& value) {
  rapidjson::Document doc;
  // Redaction works on a deep copy, so the caller's value keeps its secrets.
  doc.CopyFrom(value, doc.GetAllocator());
  Redact(doc, doc.GetAllocator());
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  doc.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

absl::string_view TransportName(CallTransport transport) {
  switch (transport) {
    case CallTransport::kUnix:
      return "unix";
    case CallTransport::kTcp:
      return "tcp";
    case CallTransport::kConsole:
      return "console";
    case CallTransport::kDevice:
      return "device";
  }
  return "";
}

std::string CallAnswerer::Name() const {
  switch (kind) {
    case Kind::kNone:
      return "";
    case Kind::kStub:
    case Kind::kQuota:
      return id;
    case Kind::kBuiltIn:
      return "built-in";
    case Kind::kProxy:
      return "proxy";
  }
  return "";
}

std::string DelayText(std::chrono::microseconds delay) {
  const int64_t us = delay.count();
  if (us % 1000 == 0) return absl::StrCat(us / 1000);
  // For 1050 microseconds this gives "1.050", trimmed to "1.05". The trimming cannot reach the
  // point, because whole milliseconds have returned above and so one digit after it is not zero.
  std::string text = absl::StrFormat("%d.%03d", us / 1000, us % 1000);
  while (text.back() == '0') text.pop_back();
  return text;
}

// Four significant digits: 0.123456 becomes "0.1235". A very small draw comes out with an
// exponent, which JSON accepts as a number too.
std::string DrawText(double draw) { return absl::StrFormat("%.4g", draw); }

std::string DrawsJson(const CallDraws& draws) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  // Numbers as they are shown elsewhere (DrawText, DelayText).
  auto number = [&w](const std::string& text) {
    // RawValue copies the text unchecked, so it must already be a valid JSON number.
    w.RawValue(text.data(), text.size(), rapidjson::kNumberType);
  };
  w.StartObject();
  if (draws.chance) {
    w.Key("chance");
    number(DrawText(*draws.chance));
  }
  if (draws.delay) {
    w.Key("delayMs");
    number(DelayText(*draws.delay));
  }
  if (!draws.skipped.empty()) {
    w.Key("skipped");
    w.StartObject();
    for (const auto& [id, draw] : draws.skipped) {
      // Inside an object the writer takes values by turns as name and value, so this string
      // becomes the member's name.
      WriteJsonString(w, id);
      number(DrawText(draw));
    }
    w.EndObject();
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

// Returns a text that fits as it is. A longer one becomes a JSON string holding its beginning and
// a note of its full size, so the result is still valid JSON but no longer an object or array.
std::string JournalText(std::string json, size_t max) {
  if (json.size() <= max) return json;
  const std::string mark = absl::StrCat(" ... [cut: ", json.size(), " bytes in all]");
  // The characters kept, as many as fit with the mark and the quotes once
  // written in a JSON string, where a quote or a backslash takes two bytes
  // and another control character at most six.
  const size_t room = max > mark.size() + 2 ? max - mark.size() - 2 : 0;
  size_t kept = 0;
  for (size_t written = 0; kept < json.size(); ++kept) {
    const unsigned char c = static_cast<unsigned char>(json[kept]);
    written += c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : 1;
    // Leaves before kept is raised, so the character that would overflow stays out.
    if (written > room) break;
  }
  // Not within a character.
  auto continues = [&](size_t i) { return (static_cast<unsigned char>(json[i]) & 0xC0) == 0x80; };
  while (kept > 0 && kept < json.size() && continues(kept)) --kept;
  // The byte at kept is the first one dropped. If it continues a UTF-8 character, the loop has
  // stepped back to that character's first byte, so the character goes as a whole.
  json.resize(kept);
  json += mark;
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  WriteJsonString(w, json);
  return std::string(buf.GetString(), buf.GetSize());
}

namespace {

// The string object counts along with its text, so that even empty replies use up some of the byte
// limit.
size_t TextBytes(const std::string& text) { return sizeof(std::string) + text.size(); }

size_t ReplyBytes(const GatewayCall& call) {
  size_t bytes = 0;
  for (const std::string& r : call.replies) bytes += TextBytes(r);
  return bytes;
}

}  // namespace

// Once one reply has been left out, no later one is kept, even a short one, so the kept replies
// are the stream's first without a gap. The byte limit is tested before a reply is added, so the
// last one kept may pass it.
bool KeepsReply(const GatewayCall& call) {
  return call.replies_left_out == 0 && call.replies.size() < kJournalReplies &&
         ReplyBytes(call) < kJournalReplyBytes;
}

void AddReply(GatewayCall* call, std::string json) {
  if (KeepsReply(*call)) {
    call->replies.push_back(JournalText(std::move(json)));
  } else {
    ++call->replies_left_out;
  }
}

// Applies the limits of AddReply to a call whose fields were filled in some other way. A text
// already within the limit is left alone, so a second pass does not cut it again.
void BoundCall(GatewayCall* call) {
  for (std::string* text : {&call->request, &call->details}) {
    if (text->size() > kJournalTextBytes) *text = JournalText(std::move(*text));
  }
  size_t kept = 0, bytes = 0;
  for (; kept < call->replies.size(); ++kept) {
    // Tested before the reply is counted, as in KeepsReply: the reply that crosses the byte limit
    // is still kept, and the next one is not.
    if (kept >= kJournalReplies || bytes >= kJournalReplyBytes) break;
    std::string& r = call->replies[kept];
    if (r.size() > kJournalTextBytes) r = JournalText(std::move(r));
    bytes += TextBytes(r);
  }
  if (kept < call->replies.size()) {
    // Added to the count rather than set, since replies may have been left out earlier: keeping 10
    // of 12 with 3 already missing gives 5.
    call->replies_left_out += call->replies.size() - kept;
    call->replies.erase(call->replies.begin() + static_cast<std::ptrdiff_t>(kept),
                        call->replies.end());
    call->replies.shrink_to_fit();
  }
}

bool IsCut(const GatewayCall& call) {
  // Whole texts here are JSON objects or arrays, so a quote in front can only come from
  // JournalText.
  auto cut = [](const std::string& text) { return !text.empty() && text.front() == '"'; };
  return call.replies_left_out > 0 || cut(call.request) || cut(call.details) ||
         std::any_of(call.replies.begin(), call.replies.end(), cut);
}

void AddJournalEntry(JournalMetadata* entries, absl::string_view key, absl::string_view value) {
  // Leaves out the entries that belong to the protocol itself and those ending in "-bin", which
  // gRPC uses for binary values.
  if (absl::StartsWith(key, "grpc-") || absl::StartsWith(key, ":") || absl::EndsWith(key, "-bin") ||
      key == "content-type" || key == "te" || key == "user-agent") {
    return;
  }
  std::string k(key);
  const absl::string_view kept = IsSecretName(k) ? absl::string_view(kRedacted) : value;
  for (auto& [seen, values] : *entries) {
    if (seen != k) continue;
    // A repeated key is joined to its first entry, so values "a" and "b" become "a, b". Each key
    // therefore stands once in the list, and CallJson can write the list as an object.
    absl::StrAppend(&values, ", ", kept);
    return;
  }
  entries->emplace_back(std::move(k), std::string(kept));
}

// An estimate: it adds text lengths and element sizes but neither spare capacity nor the
// allocator's own overhead. The call's direct string members are counted by length alone, because
// sizeof(GatewayCall) already covers the string objects.
size_t CallBytes(const GatewayCall& call) {
  size_t bytes = sizeof(GatewayCall) + ReplyBytes(call);
  for (const JournalMetadata* entries : {&call.metadata, &call.header, &call.trailer}) {
    for (const auto& [key, value] : *entries) bytes += sizeof(key) * 2 + key.size() + value.size();
  }
  for (const std::string* s : {&call.method, &call.device_id, &call.uid, &call.message,
                               &call.details, &call.required, &call.decision, &call.answerer.id,
                               &call.stub, &call.request}) {
    bytes += s->size();
  }
  for (const auto& [id, draw] : call.drawn.skipped) bytes += sizeof(id) + sizeof(draw) + id.size();
  return bytes;
}

std::string ErrorDetailsJson(const absl::Status& status) {
  google::rpc::Status proto;
  const std::string bytes = StatusDetails(status);
  // Empty text stands for no details, whether the status carries none or its bytes do not parse;
  // CallJson then leaves the member out.
  if (bytes.empty() || !proto.ParseFromString(bytes) || proto.details_size() == 0) return "";
  rapidjson::Document list(rapidjson::kArrayType);
  auto& a = list.GetAllocator();
  for (const google::protobuf::Any& any : proto.details()) {
    std::string json;
    rapidjson::Document detail(&a);
    // Printing an Any needs the descriptor of the type packed in it, so this fails for an unknown
    // type, which falls through to the form below.
    if (pb::util::MessageToJsonString(any, &json).ok() &&
        !detail.Parse(json.c_str(), json.size()).HasParseError() && detail.IsObject()) {
      list.PushBack(rapidjson::Value(detail, a), a);
      continue;
    }
    // A type that the descriptor pool does not know.
    rapidjson::Value unknown(rapidjson::kObjectType);
    std::string buffer;
    absl::string_view url = JsonSafe(any.type_url(), &buffer);
    unknown.AddMember("@type",
                      rapidjson::Value(url.data(), static_cast<rapidjson::SizeType>(url.size()), a),
                      a);
    // The packed bytes are an encoded message, not text, so they go into the JSON as base64.
    const std::string value = absl::Base64Escape(any.value());
    unknown.AddMember(
        "value", rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), a),
        a);
    list.PushBack(unknown, a);
  }
  return JournalJson(list);
}

std::string JournalJson(const pb::Message& message) {
  std::string out;
  (void)pb::util::MessageToJsonString(message, &out);
  if (!HasSecrets(message.GetDescriptor())) return out;
  rapidjson::Document doc;
  doc.Parse(out.c_str(), out.size());
  // Text that does not parse cannot be redacted, so none of it is kept.
  if (doc.HasParseError()) return "{}";
  Redact(doc, doc.GetAllocator());
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  doc.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

std::string CallLine(const GatewayCall& call) {
  // The method name is the client's own text: escaped like the status text.
  std::string line =
      absl::StrCat("call ", Printable(call.method), " over ", TransportName(call.transport));
  if (!call.device_id.empty()) absl::StrAppend(&line, " ", Quote(call.device_id));
  absl::StrAppend(&line, ": ", absl::StatusCodeToString(call.code));
  if (call.code != absl::StatusCode::kOk) absl::StrAppend(&line, " ", Quote(call.message));
  absl::StrAppend(&line, absl::StrFormat(" in %.1f ms", Millis(call.duration)));
  std::vector<std::string> notes;
  // Notes come in a fixed order and the parentheses vanish when there are none. A built-in answer
  // with required R and decision D ends the line with "(built-in; R: D)".
  if (std::string answerer = call.answerer.Name(); !answerer.empty()) notes.push_back(answerer);
  if (!call.required.empty()) {
    notes.push_back(call.decision.empty() ? call.required
                                          : absl::StrCat(call.required, ": ", call.decision));
  }
  if (!notes.empty()) absl::StrAppend(&line, " (", absl::StrJoin(notes, "; "), ")");
  return line;
}

std::string CallJson(const GatewayCall& call) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto field = [&w](const char* key, const std::string& s) {
    w.Key(key);
    WriteJsonString(w, s);
  };
  // A request's or a reply's JSON text, or the JSON string of one cut short.
  auto raw = [&w](const std::string& json) {
    // Written in as it stands, so it must be one complete JSON value; a text cut without the
    // quoting of JournalText would break the whole document.
    w.RawValue(json.data(), json.size(),
               !json.empty() && json.front() == '"' ? rapidjson::kStringType
                                                    : rapidjson::kObjectType);
  };
  w.StartObject();
  w.Key("id");
  w.Uint64(call.id);
  field("time", absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", absl::FromChrono(call.time),
                                 absl::UTCTimeZone()));
  field("method", call.method);
  field("transport", std::string(TransportName(call.transport)));
  if (!call.device_id.empty()) field("deviceId", call.device_id);
  field("uid", call.uid);
  w.Key("inFlight");
  w.Bool(call.in_flight);
  if (call.held) {
    w.Key("held");
    w.Bool(true);
  }
  field("code", absl::StatusCodeToString(call.code));
  field("message", call.message);
  if (!call.details.empty()) {
    w.Key("details");
    w.RawValue(call.details.data(), call.details.size(),
               call.details.front() == '"' ? rapidjson::kStringType : rapidjson::kArrayType);
  }
  w.Key("durationMs");
  w.Double(Millis(call.duration));
  field("required", call.required);
  w.Key("allowed");
  w.Bool(call.allowed);
  field("decision", call.decision);
  field("answeredBy", call.answerer.Name());
  field("stub", call.stub);
  if (!call.drawn.empty()) {
    const std::string drawn = DrawsJson(call.drawn);
    w.Key("drawn");
    w.RawValue(drawn.data(), drawn.size(), rapidjson::kObjectType);
  }
  auto entries = [&](const char* key, const JournalMetadata& md) {
    w.Key(key);
    w.StartObject();
    for (const auto& [k, v] : md) {
      WriteJsonString(w, k);
      WriteJsonString(w, v);
    }
    w.EndObject();
  };
  entries("metadata", call.metadata);
  w.Key("deadlineMs");
  // Null says that the call had no deadline, which differs from a deadline of 0.
  if (call.deadline_ms) {
    w.Int64(*call.deadline_ms);
  } else {
    w.Null();
  }
  w.Key("request");
  if (call.request.empty()) {
    w.Null();
  } else {
    raw(call.request);
  }
  // A streaming call has its list and count even with no replies, and the count includes those
  // left out. Any other call has a single "reply", missing when nothing was answered.
  if (call.streams) {
    w.Key("replies");
    w.StartArray();
    for (const std::string& r : call.replies) raw(r);
    w.EndArray();
    w.Key("replyCount");
    w.Uint64(call.replies.size() + call.replies_left_out);
  } else if (!call.replies.empty()) {
    w.Key("reply");
    raw(call.replies.front());
  }
  entries("header", call.header);
  entries("trailer", call.trailer);
  w.Key("cut");
  w.Bool(IsCut(call));
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace boxsim
