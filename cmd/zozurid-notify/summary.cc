/*
 * Turns a SendResult into one line of JSON by walking it in a fixed order and appending to a
 * single string. One Writer is passed by reference through the helpers, so its output and its
 * comma state carry across nested objects and lists. Keys, values and opening brackets put the
 * comma they need before themselves, so callers emit members in sequence without tracking
 * position. Callers pair each Open with a Close themselves.
 */
#include "summary.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "text.h"

namespace zozurid::notify {
namespace {

// A small JSON writer of our own: the escaping rules are fixed to the byte
// and no general-purpose writer produces them without post-processing.
class Writer {
 public:
  std::string& out() { return out_; }

  void Key(const char* key) {
    Separate();
    out_ += '"';
    out_ += key;
    out_ += "\":";
    first_ = true;  // the value follows without a comma
  }
  void String(absl::string_view text) {
    Separate();
    out_ += '"';
    while (!text.empty()) {
      // A malformed byte comes back as code -1 and r.len says how far to advance, so reading
      // resumes right after it. A valid U+FFFD takes the default branch and keeps its own bytes.
      Rune r = DecodeRune(text);
      switch (r.code) {
        case -1: out_ += "\\ufffd"; break;
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '<': out_ += "\\u003c"; break;
        case '>': out_ += "\\u003e"; break;
        case '&': out_ += "\\u0026"; break;
        case 0x2028: out_ += "\\u2028"; break;
        case 0x2029: out_ += "\\u2029"; break;
        default:
          if (r.code < 0x20) {
            absl::StrAppendFormat(&out_, "\\u%04x", r.code);
          } else {
            out_.append(text.data(), r.len);
          }
      }
      text.remove_prefix(r.len);
    }
    out_ += '"';
    first_ = false;
  }
  void Bool(bool value) { Raw(value ? "true" : "false"); }
  void Int(int64_t value) { Raw(absl::StrCat(value)); }
  void Null() { Raw("null"); }
  void Open(char bracket) {
    Separate();
    out_ += bracket;
    first_ = true;
  }
  void Close(char bracket) {
    out_ += bracket;
    first_ = false;
  }
  void OptionalString(const char* key, const std::string& text) {
    // The test must come before Key, which would otherwise leave a key without a value.
    if (text.empty()) return;
    Key(key);
    String(text);
  }

 private:
  void Raw(absl::string_view text) {
    Separate();
    out_.append(text.data(), text.size());
    first_ = false;
  }
  void Separate() {
    // After Open the first key gets no comma; Key sets first_ again, so its value gets none; the
    // value clears it, so the next key gets one: {"uid":"u","devices":null.
    if (!first_) out_ += ',';
    first_ = true;
  }

  std::string out_;
  bool first_ = true;
};

void WriteDevice(Writer& w, const DeviceInfo& d) {
  w.Open('{');
  w.Key("uniqueDeviceId");
  w.String(d.UniqueDeviceID);
  w.OptionalString("name", d.Name);
  w.OptionalString("remarkName", d.RemarkName);
  w.OptionalString("model", d.Model);
  w.OptionalString("deviceApiHost", d.DeviceAPIHost);
  w.Key("isOnline");
  w.Bool(d.IsOnline);
  w.Key("isMobile");
  w.Bool(d.IsMobile);
  w.Key("isTv");
  w.Bool(d.IsTV);
  w.Close('}');
}

// Writes `items` as an array, or null when there are none.
template <typename T, typename F>
void WriteList(Writer& w, const std::vector<T>& items, F write_item) {
  if (items.empty()) {
    w.Null();
    return;
  }
  w.Open('[');
  // Items share the Writer, so the Open of the second item puts the comma between the two.
  for (const T& item : items) write_item(w, item);
  w.Close(']');
}

}  // namespace

std::string EncodeSummary(const SendResult& result) {
  Writer w;
  w.Open('{');
  w.Key("uid");
  w.String(result.UID);
  w.OptionalString("requestedDeviceId", result.RequestedDeviceID);
  w.Key("devices");
  WriteList(w, result.Devices, WriteDevice);
  w.Key("targets");
  WriteList(w, result.Targets, [](Writer& w, const DeviceSendResult& t) {
    w.Open('{');
    w.Key("device");
    WriteDevice(w, t.Device);
    w.Key("ok");
    w.Bool(t.OK);
    w.OptionalString("error", t.Error);
    w.Close('}');
  });
  w.Key("successCount");
  w.Int(result.SuccessCount);
  w.Key("failureCount");
  w.Int(result.FailureCount);
  w.Close('}');
  w.out() += '\n';
  // out() returns a reference, so without the move the whole text would be copied.
  return std::move(w.out());
}

}  // namespace zozurid::notify
