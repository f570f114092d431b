// EncodeSummary with any texts, valid UTF-8 or not.
//
// Properties: the output is one line of valid JSON (RapidJSON with
// encoding validation); it reads back to the same structure, keys in the
// order of the members, optional texts present exactly when not empty,
// texts equal to the input with each invalid byte replaced by U+FFFD (as
// ToValidUtf8 and an independent repair both give it); it holds no raw
// '<', '>', '&', U+2028 or U+2029.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "rapidjson/document.h"
#include "summary.h"
#include "text.h"

namespace zozurid::notify {
namespace {

using fuzz::Hex;
using Value = rapidjson::Value;

// Gives 0 to 48 arbitrary bytes, NUL and invalid UTF-8 included. Once the input is used up the
// text is empty, so short inputs also reach the cases where optional keys are left out.
std::string Text(FuzzedDataProvider& in) {
  return in.ConsumeRandomLengthString(48);
}

// The order of these draws decides which input bytes end up in which field, so reordering them
// changes what saved fuzz inputs mean.
DeviceInfo Device(FuzzedDataProvider& in) {
  DeviceInfo d;
  d.UniqueDeviceID = Text(in);
  d.Name = Text(in);
  d.RemarkName = Text(in);
  d.Model = Text(in);
  d.DeviceAPIHost = Text(in);
  d.IsOnline = in.ConsumeBool();
  d.IsMobile = in.ConsumeBool();
  d.IsTV = in.ConsumeBool();
  return d;
}

// Walks the members of one object in order.
class Members {
 public:
  // Keeps a reference to `out` and iterators into `v`, so both must outlive this object. The type
  // is checked first because MemberBegin may only be called on an object.
  Members(const Value& v, const std::string& out) : out_(out) {
    FUZZ_CHECK(v.IsObject(), "not an object in %s", Hex(out_).c_str());
    it_ = v.MemberBegin();
    end_ = v.MemberEnd();
  }
  // Each call uses up one member, so callers must ask for keys in the order they are written; a
  // missing, extra or misplaced key fails at the next call. The end test comes before the
  // dereference. The returned reference points into the document and stays valid after the cursor
  // moves on.
  const Value& Next(const char* key) {
    FUZZ_CHECK(it_ != end_ && std::string(it_->name.GetString()) == key,
               "expected key %s in %s", key, Hex(out_).c_str());
    return (it_++)->value;
  }
  void String(const char* key, const std::string& in) {
    const Value& v = Next(key);
    FUZZ_CHECK(v.IsString(), "%s is not a string", key);
    // The explicit length keeps a NUL inside the text, which would otherwise cut the comparison
    // short.
    const std::string got(v.GetString(), v.GetStringLength());
    const std::string want = ToValidUtf8(in);
    FUZZ_CHECK(want == fuzz::RepairUtf8(in), "ToValidUtf8(%s) gives %s",
               Hex(in).c_str(), Hex(want).c_str());
    FUZZ_CHECK(got == want, "%s reads back as %s, want %s", key,
               Hex(got).c_str(), Hex(want).c_str());
  }
  // An empty text leaves the cursor where it is. If the encoder wrote "name":"" all the same, the
  // following call would find "name" in place of the key it expects and fail.
  void OptionalString(const char* key, const std::string& in) {
    if (!in.empty()) String(key, in);
  }
  void Bool(const char* key, bool want) {
    const Value& v = Next(key);
    FUZZ_CHECK(v.IsBool() && v.GetBool() == want, "%s", key);
  }
  // IsInt64 refuses a number written with a fraction or exponent, such as 1.0, which RapidJSON
  // reads as a double.
  void Int(const char* key, int64_t want) {
    const Value& v = Next(key);
    FUZZ_CHECK(v.IsInt64() && v.GetInt64() == want, "%s", key);
  }
  // Without this last call, members after the final expected key would go unnoticed.
  void End() { FUZZ_CHECK(it_ == end_, "extra keys in %s", Hex(out_).c_str()); }

 private:
  const std::string& out_;
  Value::ConstMemberIterator it_, end_;
};

void CheckDevice(const Value& v, const DeviceInfo& d, const std::string& out) {
  Members m(v, out);
  m.String("uniqueDeviceId", d.UniqueDeviceID);
  m.OptionalString("name", d.Name);
  m.OptionalString("remarkName", d.RemarkName);
  m.OptionalString("model", d.Model);
  m.OptionalString("deviceApiHost", d.DeviceAPIHost);
  m.Bool("isOnline", d.IsOnline);
  m.Bool("isMobile", d.IsMobile);
  m.Bool("isTv", d.IsTV);
  m.End();
}

// An empty list must be written as null, not as []. For other lists the size is compared before
// the loop, because indexing a RapidJSON array out of range is not allowed.
template <typename T, typename F>
void CheckList(const Value& v, const std::vector<T>& items, F check,
               const std::string& out) {
  if (items.empty()) {
    FUZZ_CHECK(v.IsNull(), "empty list not null in %s", Hex(out).c_str());
    return;
  }
  FUZZ_CHECK(v.IsArray() && v.Size() == items.size(), "list size in %s",
             Hex(out).c_str());
  for (size_t i = 0; i < items.size(); ++i) check(v[i], items[i]);
}

}  // namespace
}  // namespace zozurid::notify

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zozurid::notify;
  FuzzedDataProvider in(data, size);
  SendResult r;
  r.UID = Text(in);
  r.RequestedDeviceID = Text(in);
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    r.Devices.push_back(Device(in));
  }
  // OK and Error are drawn independently, so a successful target with an error text occurs as well
  // as a failed one without.
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    DeviceSendResult t;
    t.Device = Device(in);
    t.OK = in.ConsumeBool();
    t.Error = Text(in);
    r.Targets.push_back(std::move(t));
  }
  // The counts are arbitrary, negative values included, and need not agree with Targets; the
  // encoder has to write them as given, not recount.
  r.SuccessCount = in.ConsumeIntegral<int64_t>();
  r.FailureCount = in.ConsumeIntegral<int64_t>();

  const std::string out = EncodeSummary(r);
  // The first newline must be the last byte, which rules out any other. The empty test is needed:
  // for an empty string size() - 1 wraps round to npos, the very value find returns, and the
  // comparison would hold.
  FUZZ_CHECK(!out.empty() && out.find('\n') == out.size() - 1,
             "not one line: %s", Hex(out).c_str());
  FUZZ_CHECK(out.find_first_of("<>&\r") == std::string::npos,
             "raw <, >, & or CR in %s", Hex(out).c_str());
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos &&
                 out.find("\xE2\x80\xA9") == std::string::npos,
             "raw U+2028 or U+2029 in %s", Hex(out).c_str());

  rapidjson::Document doc;
  // The parser allows only white space after the root value, so the closing newline passes but a
  // second value would not.
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(out.data(), out.size());
  FUZZ_CHECK(!doc.HasParseError(), "invalid JSON (error %d at %zu): %s",
             static_cast<int>(doc.GetParseError()), doc.GetErrorOffset(),
             Hex(out).c_str());

  Members m(doc, out);
  m.String("uid", r.UID);
  m.OptionalString("requestedDeviceId", r.RequestedDeviceID);
  CheckList(m.Next("devices"), r.Devices,
            [&](const Value& v, const DeviceInfo& d) { CheckDevice(v, d, out); },
            out);
  CheckList(m.Next("targets"), r.Targets,
            [&](const Value& v, const DeviceSendResult& t) {
              // Each target gets its own cursor, apart from the outer one. Whether "error" is
              // there depends on the text alone: with OK true and Error "x" the key must still
              // appear.
              Members tm(v, out);
              CheckDevice(tm.Next("device"), t.Device, out);
              tm.Bool("ok", t.OK);
              tm.OptionalString("error", t.Error);
              tm.End();
            },
            out);
  m.Int("successCount", r.SuccessCount);
  m.Int("failureCount", r.FailureCount);
  m.End();
  return 0;
}
