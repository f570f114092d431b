/*
 * Reads the templated parts of a stub's answer once and renders them for each call. On reading,
 * each templated text in a copy of the JSON gives way to a sample value, so the whole can be
 * checked and built as a message; that message is kept as the base, with the path to each place.
 * Render copies the base, looks up each place's value in the request or metadata and sets it by
 * reflection. The Read methods fill the members that Render then only reads, so reading comes
 * first, and their indexes must match the lists in Base.
 */
#include "boxsim/stubs/template.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/text.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/error_details.h"
#include "boxsim/stubs/proto_json.h"
#include "boxsim/stubs/template_text.h"
#include "boxsim/stubs/template_values.h"

namespace boxsim {

namespace pb = ::google::protobuf;
using json::Bad;
using json::Value;
using templating::CallValue;
using templating::CanonicalMapKey;
using templating::EncodedPlaceSize;
using templating::FieldKind;
using templating::FillPlace;
using templating::FindMapEntry;
using templating::ItemKind;
using templating::PathStep;
using templating::PrintableAscii;
using templating::SampleValue;
using templating::TemplatedMessage;
using templating::TemplateText;
using templating::ValueIn;
using templating::ValueKind;

namespace templating {

// A templated text in a reply and where it sits.
struct TemplatedPlace {
  std::string where;           // "stubs[0].replies[1].info.total"
  std::vector<PathStep> path;  // from the reply; the last step is the place
  TemplateText text;
};

// A reply or error detail with templated places: rendered per call by
// copying its base and filling each place.
struct TemplatedMessage {
  std::string where;                  // "stubs[0].replies[1]"
  std::unique_ptr<pb::Message> base;  // with sample values in its places
  std::vector<TemplatedPlace> places;
  // What every rendering of it takes at least: the base, less what its
  // sample values may take (a tag and an empty length, 6 bytes at most).
  size_t fixed = 0;
};

}  // namespace templating

using templating::TemplatedPlace;

namespace {

// Finds the templated texts of `v`, a message of `type` at `path` in the
// reply, into `out`; each becomes a sample value in `v`, each text that
// holds escapes alone its literal form.  Keys that `type` lacks are left
// to the reply's own check.
absl::Status FindTemplatedPlaces(Value* v, const pb::Descriptor* type,
                                 const std::vector<PathStep>& path, const std::string& where,
                                 const pb::Descriptor* request,
                                 rapidjson::Document::AllocatorType& a,
                                 std::vector<TemplatedPlace>* spots) {
  // Not an error here: ReadJsonMessage gets the same document afterwards and judges a value of the
  // wrong shape.
  if (!v->IsObject()) return absl::OkStatus();
  // The JSON of such a type need not mirror its fields, so a path of fields could not name a place
  // inside it. A single placeholder for the whole value does not get here, since the caller hands
  // strings to `place`.
  if (HasOwnJsonForm(type)) {
    if (HasTemplateText(*v)) {
      return Bad(where, absl::StrCat("a ", type->full_name(),
                                     " takes no placeholder inside; "
                                     "one placeholder can fill it whole"));
    }
    return absl::OkStatus();
  }
  // The text at `t`, a place of kind `kind` that `step` names.
  auto place = [&](Value* t, PathStep step, const ValueKind& kind, const std::string& at) {
    absl::string_view s(t->GetString(), t->GetStringLength());
    if (!absl::StrContains(s, "{{")) return absl::OkStatus();
    TemplateText text;
    if (absl::Status st = text.Parse(s, request, at); !st.ok()) return st;
    if (text.literal()) {
      // Literal() returns a temporary, so the text is copied into the document's allocator.
      t->SetString(text.Literal().c_str(), static_cast<rapidjson::SizeType>(text.Literal().size()),
                   a);
      return absl::OkStatus();
    }
    // The kind is checked before the text is overwritten, while a mismatch can still be reported
    // against the placeholder as written.
    if (absl::Status st = text.Check(kind, at); !st.ok()) return st;
    *t = SampleValue(kind, a);
    // `path` is copied because the siblings of this place share it; the place's own step goes
    // last, where RenderMessage expects it.
    TemplatedPlace spot{at, path, std::move(text)};
    spot.path.push_back(std::move(step));
    spots->push_back(std::move(spot));
    return absl::OkStatus();
  };
  for (auto it = v->MemberBegin(); it != v->MemberEnd(); ++it) {
    absl::string_view key(it->name.GetString(), it->name.GetStringLength());
    const pb::FieldDescriptor* f = FindJsonField(type, key);
    if (f == nullptr) continue;
    const std::string at = absl::StrCat(where, ".", key);
    Value& fv = it->value;
    absl::Status s;
    if (fv.IsString()) {
      // A string standing for a whole field is checked against the field's kind, list or map
      // included; entries and items further down are checked against ItemKind, the kind of one
      // element.
      s = place(&fv, PathStep{f}, FieldKind(f), at);
    } else if (f->is_map() && fv.IsObject()) {
      const pb::FieldDescriptor* value_field = f->message_type()->map_value();
      for (auto e = fv.MemberBegin(); e != fv.MemberEnd() && s.ok(); ++e) {
        absl::string_view written(e->name.GetString(), e->name.GetStringLength());
        const std::string entry = absl::StrCat(at, ".", written);
        PathStep step{f};
        std::string canonical;
        // A key that cannot be one is left to the reply's own check.
        if (!CanonicalMapKey(written, f->message_type()->map_key(), &canonical)) continue;
        // The path keeps the canonical key, which FindMapEntry looks up in the built message,
        // while `entry` keeps the key as written for errors.
        step.key = canonical;
        if (e->value.IsString()) {
          s = place(&e->value, std::move(step), ItemKind(value_field), entry);
        } else if (value_field->message_type() != nullptr) {
          std::vector<PathStep> inner = path;
          inner.push_back(std::move(step));
          s = FindTemplatedPlaces(&e->value, value_field->message_type(), inner, entry, request, a,
                                  spots);
        }
      }
    } else if (f->is_repeated() && fv.IsArray()) {
      for (rapidjson::SizeType i = 0; i < fv.Size() && s.ok(); ++i) {
        const std::string item = absl::StrCat(at, "[", i, "]");
        // The position in the JSON array becomes the index that RenderMessage later uses in the
        // repeated field.
        PathStep step{f, static_cast<int>(i)};
        if (fv[i].IsString()) {
          s = place(&fv[i], std::move(step), ItemKind(f), item);
        } else if (f->message_type() != nullptr) {
          std::vector<PathStep> inner = path;
          inner.push_back(std::move(step));
          s = FindTemplatedPlaces(&fv[i], f->message_type(), inner, item, request, a, spots);
        }
      }
    } else if (f->message_type() != nullptr && !f->is_repeated()) {
      // The step goes onto a copy, so the next member starts again from this message's own path. A
      // value that is no object, such as null, makes the recursion return at once.
      std::vector<PathStep> inner = path;
      inner.push_back(PathStep{f});
      s = FindTemplatedPlaces(&fv, f->message_type(), inner, at, request, a, spots);
    }
    if (!s.ok()) return s;
  }
  return absl::OkStatus();
}

// Why rendering stopped: the text or reply at `where` would pass the limit.
absl::Status TooLargeError(const std::string& where, absl::string_view what) {
  return absl::InternalError(absl::StrCat(where, ": rendered, ", what, " would take more than the ",
                                          kMaxReplyBytes,
                                          " bytes that a gRPC client accepts by "
                                          "default; rendering stopped there"));
}

}  // namespace

// The descriptor is held by reference and must outlive the template.
StubTemplate::StubTemplate(const pb::MethodDescriptor& method) : method_(method) {}
// Defined here, where TemplatedMessage and TemplateText are complete: the header only declares
// them, and unique_ptr needs the full type to delete one.
StubTemplate::~StubTemplate() = default;

bool StubTemplate::empty() const {
  // A null slot stands for a reply or detail without placeholders, left by the resize in ReadReply
  // or ReadDetail.
  auto none = [](const std::vector<std::unique_ptr<TemplatedMessage>>& v) {
    return std::all_of(v.begin(), v.end(), [](const auto& r) { return r == nullptr; });
  };
  return error_message_ == nullptr && header_.empty() && trailer_.empty() && none(replies_) &&
         none(details_);
}

namespace {

// Reads `v`, a message of `type` named `where`, into `bytes`, encoded, with
// a sample value in each templated place; into `out` what renders it per
// call, left null when it holds no placeholder.
absl::Status ReadMessage(const pb::Descriptor* type, const Value& v, const std::string& where,
                         const pb::Descriptor* request, std::string* bytes,
                         std::unique_ptr<TemplatedMessage>* out) {
  // FindTemplatedPlaces rewrites texts in place, so it works on a copy and the caller's `v` stays
  // as written.
  rapidjson::Document doc;
  doc.CopyFrom(v, doc.GetAllocator());
  auto reply = std::make_unique<TemplatedMessage>();
  if (absl::Status s =
          FindTemplatedPlaces(&doc, type, {}, where, request, doc.GetAllocator(), &reply->places);
      !s.ok()) {
    return s;
  }
  // The generated factory knows the types compiled into the program, so `type` must be one of
  // them.
  std::unique_ptr<pb::Message> message(
      pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  if (absl::Status s = ReadJsonMessage(doc, type, where, message.get()); !s.ok()) return s;
  *bytes = message->SerializeAsString();
  // `bytes` is set by now in either case; a null `out` tells the caller that these bytes serve
  // every call unchanged.
  if (reply->places.empty()) return absl::OkStatus();
  reply->where = where;
  const size_t base = message->ByteSizeLong(), samples = 6 * reply->places.size();
  // With a base of 40 bytes and 2 places, 12 bytes are taken off and 28 remain. With a base of 10
  // the unsigned difference would wrap, so 0 is used.
  reply->fixed = base > samples ? base - samples : 0;
  reply->base = std::move(message);
  *out = std::move(reply);
  return absl::OkStatus();
}

}  // namespace

absl::Status StubTemplate::ReadReply(size_t index, const Value& v, const std::string& where,
                                     std::string* bytes) {
  std::unique_ptr<TemplatedMessage> reply;
  if (absl::Status s =
          ReadMessage(method_.output_type(), v, where, method_.input_type(), bytes, &reply);
      !s.ok() || reply == nullptr) {
    // When `reply` is null, `s` may well be OK: the reply has no placeholder and gets no slot.
    return s;
  }
  // If reply 2 is the first templated one, the list grows to three slots with 0 and 1 null. Render
  // takes a null slot and an index past the end alike.
  if (replies_.size() <= index) replies_.resize(index + 1);
  replies_[index] = std::move(reply);
  return absl::OkStatus();
}

absl::Status StubTemplate::ReadDetail(size_t index, const pb::Descriptor* type, const Value& v,
                                      const std::string& where, std::string* bytes) {
  std::unique_ptr<TemplatedMessage> detail;
  // Two types are in play: the detail is built as `type`, but its placeholders are resolved
  // against the method's request.
  if (absl::Status s = ReadMessage(type, v, where, method_.input_type(), bytes, &detail);
      !s.ok() || detail == nullptr) {
    return s;
  }
  // `index` is the detail's position in the error's list of details, where Render puts the
  // rendered bytes back.
  if (details_.size() <= index) details_.resize(index + 1);
  details_[index] = std::move(detail);
  return absl::OkStatus();
}

absl::Status StubTemplate::ReadText(Place place, size_t index, std::string* text,
                                    const std::string& where) {
  auto t = std::make_unique<TemplateText>();
  if (absl::Status s = t->Parse(*text, method_.input_type(), where); !s.ok()) return s;
  if (t->literal()) {
    *text = t->Literal();
    return absl::OkStatus();
  }
  // The null field marks a place outside any message; Check then calls it "a text" in its error.
  if (absl::Status s = t->Check(ValueKind{ValueKind::kText, nullptr}, where); !s.ok()) return s;
  switch (place) {
    case Place::kErrorMessage:
      error_message_ = std::move(t);
      break;
    case Place::kHeader:
      // Only templated entries are kept, so each carries its index in the stub's header list.
      // Reading the same entry twice would add it twice, whereas an error message read again
      // replaces the former one.
      header_.emplace_back(index, std::move(t));
      break;
    case Place::kTrailer:
      trailer_.emplace_back(index, std::move(t));
      break;
  }
  return absl::OkStatus();
}

namespace {

// The message of `t` rendered for a call; `what` names it in the error
// of one too large ("the reply").
absl::StatusOr<std::unique_ptr<pb::Message>> RenderMessage(const TemplatedMessage* t,
                                                           const pb::Message& request,
                                                           const Metadata& metadata,
                                                           absl::string_view what) {
  std::unique_ptr<pb::Message> m(t->base->New());
  m->CopyFrom(*t->base);
  // What the message takes so far, never more than its encoding will take,
  // so that rendering stops as soon as the message would pass the limit.
  size_t put = t->fixed;
  for (const TemplatedPlace& spot : t->places) {
    CallValue g;
    // A text that is one placeholder passes its value on with its own type, so a list or message
    // can fill the place. Any other text is joined into a string first.
    if (spot.text.exact()) {
      g = ValueIn(*spot.text.parts[0].source, request, metadata);
    } else {
      g.what = CallValue::kScalar;
      // The text may take what the limit leaves. The check at the end of each round keeps `put`
      // within the limit, so the difference does not wrap in the next one.
      if (!spot.text.Render(request, metadata, kMaxReplyBytes - put, &g.scalar.text)) {
        return TooLargeError(spot.where, what);
      }
    }
    // The messages on the way exist: the sample values made them.
    pb::Message* at = m.get();
    std::string problem;
    // Goes down to the message that holds the place, leaving out the last step. For "info.total"
    // it enters `info`, and FillPlace then sets `total` there.
    for (size_t k = 0; k + 1 < spot.path.size() && problem.empty(); ++k) {
      const PathStep& step = spot.path[k];
      const pb::Reflection* r = at->GetReflection();
      if (step.key) {
        // Looked up by key in this copy, because protobuf promises no order of map entries and an
        // index noted at reading could point elsewhere.
        const int e = FindMapEntry(*at, step.field, *step.key);
        if (e < 0) {
          problem = "the map has no such key";
          break;
        }
        pb::Message* entry = r->MutableRepeatedMessage(at, step.field, e);
        // Reflection shows a map as repeated entry messages, so one more step leads from the entry
        // to its value.
        at = entry->GetReflection()->MutableMessage(entry, step.field->message_type()->map_value());
      } else if (step.index >= 0) {
        at = r->MutableRepeatedMessage(at, step.field, step.index);
      } else {
        at = r->MutableMessage(at, step.field);
      }
    }
    // FillPlace answers with what went wrong, or an empty text once the place is filled.
    if (problem.empty()) problem = FillPlace(at, spot.path.back(), g);
    if (!problem.empty()) {
      // A lone placeholder is shown bare; a longer text is quoted so that its ends can be seen.
      const std::string written = spot.text.exact() ? spot.text.written : Quote(spot.text.written);
      return absl::InternalError(absl::StrCat(
          spot.where, ": ", written, " gives ",
          g.what == CallValue::kScalar ? spot.text.Shown(spot.where, g.scalar.Shown()) : "a value",
          ": ", problem));
    }
    // Measured after filling, since the size depends on this call's value. With `put` at 4194000,
    // a place of 400 bytes gives 4194400, past the limit of 4194304, and the places after it are
    // not filled.
    put += EncodedPlaceSize(*at, spot.path.back());
    if (put > kMaxReplyBytes) return TooLargeError(spot.where, what);
  }
  // `put` is a lower bound, as `fixed` left out up to 6 bytes for each place; the exact size is
  // known only now.
  if (m->ByteSizeLong() > kMaxReplyBytes) return TooLargeError(t->where, what);
  return m;
}

}  // namespace

absl::StatusOr<StubTemplate::Answer> StubTemplate::Render(const Base& stub,
                                                          const pb::Message& request,
                                                          const Metadata& metadata) const {
  Answer out;
  for (size_t i = 0; i < stub.replies.size(); ++i) {
    const TemplatedMessage* t = i < replies_.size() ? replies_[i].get() : nullptr;
    if (t == nullptr) {
      // Without placeholders the bytes and journal text made at reading are reused. Both lists
      // grow together in each branch, so their indexes stay in step.
      out.replies.push_back(stub.replies[i]);
      out.reply_json.push_back(stub.reply_json[i]);
      continue;
    }
    absl::StatusOr<std::unique_ptr<pb::Message>> m =
        RenderMessage(t, request, metadata, "the reply");
    if (!m.ok()) return m.status();
    out.replies.push_back((*m)->SerializeAsString());
    out.reply_json.push_back(JournalJson(**m));
  }
  out.error = stub.error;
  // A templated message counts only when the stub has an error to carry it.
  if (error_message_ != nullptr && stub.error) {
    std::string message;
    if (!error_message_->Render(request, metadata, kMaxReplyBytes, &message)) {
      return TooLargeError(absl::StrCat(stub.name, ".error.message"), "the text");
    }
    // A status built from code and message has no payload, so the details are lost here; the block
    // below takes them from `stub.error` and attaches them again.
    out.error = absl::Status(stub.error->code(), message);
  }
  // When neither the message nor a detail is templated, `out.error` is already the stub's own
  // status with its details, and nothing is rebuilt.
  if (std::string details = StatusDetails(stub.error.value_or(absl::OkStatus()));
      !details.empty() && (error_message_ != nullptr || !details_.empty())) {
    // The details as read, with their templated messages rendered, and the
    // call's message.
    google::rpc::Status proto;
    (void)proto.ParseFromString(details);
    // `details_` ends at the last templated detail and may be shorter than the list in `proto`;
    // the second bound keeps mutable_details in range.
    for (size_t i = 0; i < details_.size() && i < static_cast<size_t>(proto.details_size()); ++i) {
      if (details_[i] == nullptr) continue;
      absl::StatusOr<std::unique_ptr<pb::Message>> m =
          RenderMessage(details_[i].get(), request, metadata, "the detail");
      if (!m.ok()) return m.status();
      // Only the bytes change: the rendered message has the type it was read as, so the type URL
      // stays.
      proto.mutable_details(static_cast<int>(i))->set_value((*m)->SerializeAsString());
    }
    out.error = WithDetails(*out.error, std::move(proto));
  }
  out.header = stub.header;
  out.trailer = stub.trailer;
  for (auto [list, texts, name] :
       {std::tuple{&out.header, &header_, "header"}, {&out.trailer, &trailer_, "trailer"}}) {
    for (const auto& [i, text] : *texts) {
      std::string value;
      // `i` is the entry's index from ReadText, so the copied list must have the stub's order. A
      // pair with index 2 rewrites the third entry and leaves the others as copied.
      auto& entry = (*list)[i];
      // The limit holds for each text by itself, not for the sum of the entries.
      if (!text->Render(request, metadata, kMaxReplyBytes, &value)) {
        return TooLargeError(absl::StrCat(stub.name, ".", name, ".", entry.first), "the text");
      }
      // Checked per call, because the characters come from the request or metadata and are unknown
      // at reading.
      if (!PrintableAscii(value)) {
        // Shown gets the entry's key as the place, so a key that names a secret hides the value in
        // the error.
        return absl::InternalError(
            absl::StrCat(stub.name, ".", name, ".", entry.first, ": ", Quote(text->written),
                         " gives ", text->Shown(entry.first, Quote(value)),
                         ", which is not printable ASCII (gRPC carries no other metadata text)"));
      }
      entry.second = std::move(value);
    }
  }
  // Comes last because the size depends on the rendered message, details and trailer entries
  // together. An error without details is not measured.
  if (!StatusDetails(out.error.value_or(absl::OkStatus())).empty()) {
    if (size_t size = TrailerBytes(*out.error, out.trailer); size > kMaxTrailerBytes) {
      return absl::InternalError(
          absl::StrCat(stub.name, ".error.details: rendered, ", TrailerTooLarge(size)));
    }
  }
  return out;
}

}  // namespace boxsim
