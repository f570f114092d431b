#include "boxsim/stubs/match.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/text.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/pattern.h"

namespace boxsim {

using json::Value;

namespace {

// How the call's `metadata` lacks the entry `key` with `value` that a stub
// asks for: "metadata x-zdlapi-uid is \"bob\", the call has \"eve\"";
// empty when it carries it.
std::string MetadataDifference(const std::string& key, const std::string& value,
                               const Metadata& metadata) {
  std::vector<std::string> got;
  for (const auto& [k, v] : metadata) {
    if (k == key) got.push_back(Quote(v));
  }
  if (std::find(got.begin(), got.end(), Quote(value)) != got.end()) return "";
  const bool secret = IsSecretName(key);
  return absl::StrCat("metadata ", key, " is ", secret ? kRedacted : Quote(value),
                      ", the call has ",
                      got.empty() ? "none"
                      : secret    ? kRedacted
                                  : absl::StrJoin(got, " and "));
}

}  // namespace

bool IndexValue(const Value& v, std::string* out) {
  if (v.IsString()) {
    out->assign("s");
    out->append(v.GetString(), v.GetStringLength());
  } else if (v.IsBool()) {
    out->assign(v.GetBool() ? "t" : "f");
  } else if (v.IsInt64()) {
    *out = absl::StrCat("n", v.GetInt64());
  } else if (v.IsUint64()) {
    *out = absl::StrCat("n", v.GetUint64());
  } else {
    return false;
  }
  return true;
}

namespace {

// Whether the call's `metadata` has an entry `key` that `e` holds for (or
// has none, and `e` holds for an absent entry); the entry it judged by, in
// `judged`: the first of that key, or null.
bool MetadataHolds(const ExpectedAt& e, const Metadata& metadata, const std::string** judged) {
  *judged = nullptr;
  for (const auto& [k, v] : metadata) {
    if (k != e.path.front()) continue;
    if (*judged == nullptr) *judged = &v;
    const Value text(rapidjson::StringRef(v.data(), v.size()));
    if (e.expected.Holds(&text)) return true;
  }
  return *judged == nullptr && e.expected.Holds(nullptr);
}

// Every way in which the stub's conditions do not hold, in words (only the
// first unless `all`), counting in `held` those that do.
void Differ(const Stub& stub, const Value* request, const Metadata& metadata, bool all,
            int* held, std::vector<std::string>* out) {
  *held = 0;
  if (stub.match != nullptr && request != nullptr) {
    if (!PlainDiffer(*stub.match, *request, "match", all, held, out) && !all) return;
    if (stub.operators != nullptr) {
      for (const ExpectedAt& e : stub.operators->match) {
        if (!e.expected.Why(ValueAt(*request, e.path), e.at, all, held, out) && !all) return;
      }
    }
  }
  for (const auto& [key, value] : stub.metadata) {
    if (std::string why = MetadataDifference(key, value, metadata); !why.empty()) {
      out->push_back(std::move(why));
      if (!all) return;
    } else {
      ++*held;
    }
  }
  if (stub.operators == nullptr) return;
  for (const ExpectedAt& e : stub.operators->metadata) {
    const std::string* judged;
    if (MetadataHolds(e, metadata, &judged)) {
      *held += e.expected.Conditions();
      continue;
    }
    int ignored = 0;
    Value got;
    if (judged != nullptr) got.SetString(rapidjson::StringRef(judged->data(), judged->size()));
    e.expected.Why(judged != nullptr ? &got : nullptr, e.at, all, &ignored, out);
    if (!all) return;
  }
}

}  // namespace

bool Applies(const Stub& stub, const Value* request, const Metadata& metadata) {
  for (const auto& wanted : stub.metadata) {
    if (std::find(metadata.begin(), metadata.end(), wanted) == metadata.end()) return false;
  }
  if (stub.match != nullptr &&
      (request == nullptr || !PlainMatches(*stub.match, *request))) {
    return false;
  }
  if (stub.operators == nullptr) return true;
  for (const ExpectedAt& e : stub.operators->match) {
    if (!e.expected.Holds(ValueAt(*request, e.path))) return false;
  }
  for (const ExpectedAt& e : stub.operators->metadata) {
    const std::string* judged;
    if (!MetadataHolds(e, metadata, &judged)) return false;
  }
  return true;
}

std::string WhyNot(const Stub& stub, const Value* request, const Metadata& metadata, int* held) {
  std::vector<std::string> why;
  Differ(stub, request, metadata, false, held, &why);
  return why.empty() ? "it applies" : why.front();
}

std::vector<std::string> Differences(const Stub& stub, const Value* request,
                                     const Metadata& metadata, int* held) {
  std::vector<std::string> out;
  Differ(stub, request, metadata, true, held, &out);
  return out;
}

int MatchConditions(const Stub& stub) {
  int held = 0;
  if (stub.match != nullptr) {
    std::vector<std::string> unused;
    PlainDiffer(*stub.match, *stub.match, "match", true, &held, &unused);
  }
  if (stub.operators != nullptr) {
    for (const ExpectedAt& e : stub.operators->match) held += e.expected.Conditions();
  }
  return held;
}

}  // namespace boxsim
