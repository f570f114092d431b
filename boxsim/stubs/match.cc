#include "boxsim/stubs/match.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/base/text.h"
#include "boxsim/journal/call_log.h"

namespace boxsim {

using json::Value;

namespace {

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

// `v`, the value at `at`, as a message shows it: "[redacted]" when the path
// names a secret, else its JSON with the secrets in it redacted.
std::string Shown(const Value& v, const std::string& at) {
  return IsSecretPath(at) ? kRedacted : JournalJson(v);
}

// The places where `got` differs from `want` (a subset of it, as Matches
// compares), each as "match.id is \"t2\", the request has \"t3\"", appended
// to `out`: every one when `all`, else the first; counts in `held` the keys
// that were equal (before the first difference, unless `all`).  True when
// there is none.
bool Differ(const Value& want, const Value& got, const std::string& at, bool all, int* held,
            std::vector<std::string>* out) {
  if (want.IsObject() && got.IsObject()) {
    bool same = true;
    for (auto it = want.MemberBegin(); it != want.MemberEnd(); ++it) {
      std::string key = absl::StrCat(at, ".", it->name.GetString());
      auto g = got.FindMember(it->name);
      bool equal = true;
      if (it->value.IsNull()) {
        if (g != got.MemberEnd() && !g->value.IsNull()) {
          out->push_back(absl::StrCat(key, " is unset, the request has ", Shown(g->value, key)));
          equal = false;
        }
      } else if (g == got.MemberEnd() || g->value.IsNull()) {
        out->push_back(
            absl::StrCat(key, " is ", Shown(it->value, key), ", the request leaves it unset"));
        equal = false;
      } else {
        equal = Differ(it->value, g->value, key, all, held, out);
      }
      if (!equal) {
        if (!all) return false;
        same = false;
        continue;
      }
      ++*held;
    }
    return same;
  }
  if (Matches(want, got)) return true;
  out->push_back(absl::StrCat(at, " is ", Shown(want, at), ", the request has ", Shown(got, at)));
  return false;
}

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

bool Applies(const Stub& stub, const Value* request, const Metadata& metadata) {
  for (const auto& wanted : stub.metadata) {
    if (std::find(metadata.begin(), metadata.end(), wanted) == metadata.end()) return false;
  }
  return stub.match == nullptr || (request != nullptr && Matches(*stub.match, *request));
}

std::string WhyNot(const Stub& stub, const Value* request, const Metadata& metadata, int* held) {
  *held = 0;
  if (stub.match != nullptr && request != nullptr) {
    std::vector<std::string> why;
    if (!Differ(*stub.match, *request, "match", false, held, &why)) return why.front();
  }
  for (const auto& [key, value] : stub.metadata) {
    if (std::string why = MetadataDifference(key, value, metadata); !why.empty()) return why;
    ++*held;
  }
  return "it applies";
}

std::vector<std::string> Differences(const Stub& stub, const Value* request,
                                     const Metadata& metadata, int* held) {
  *held = 0;
  std::vector<std::string> out;
  if (stub.match != nullptr && request != nullptr) {
    Differ(*stub.match, *request, "match", true, held, &out);
  }
  for (const auto& [key, value] : stub.metadata) {
    if (std::string why = MetadataDifference(key, value, metadata); !why.empty()) {
      out.push_back(std::move(why));
    } else {
      ++*held;
    }
  }
  return out;
}

}  // namespace boxsim
