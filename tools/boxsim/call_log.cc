/*
 * Turns the record of an answered call into text, either as a short line for people or as a JSON
 * object for programs. Both forms only read the record and share one conversion to milliseconds.
 * The line leaves out what is empty, while the JSON writes the same keys for each call.
 */
#include "boxsim/call_log.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "boxsim/text.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace boxsim {

namespace {

// Dividing by 1000.0 keeps the fraction: 1500 microseconds give 1.5.
double Millis(std::chrono::microseconds d) { return static_cast<double>(d.count()) / 1000.0; }

}  // namespace

std::string CallLine(const GatewayCall& call) {
  // The method name is the client's own text: escaped like the status text.
  std::string line = absl::StrCat("call ", Printable(call.method), " over ", call.transport, ": ",
                                  absl::StatusCodeToString(call.code));
  if (call.code != absl::StatusCode::kOk) absl::StrAppend(&line, " ", Quote(call.message));
  absl::StrAppend(&line, absl::StrFormat(" in %.1f ms", Millis(call.duration)));
  std::vector<std::string> notes;
  if (!call.answered_by.empty()) notes.push_back(call.answered_by);
  if (!call.required.empty()) {
    // A requirement without a decision stands alone; with one, the two are joined by a colon.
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
    // The length is passed along, so a zero byte inside the text doesn't cut it short.
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  w.StartObject();
  field("time", absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", absl::FromChrono(call.time),
                                 absl::UTCTimeZone()));
  field("method", call.method);
  field("transport", call.transport);
  field("code", absl::StatusCodeToString(call.code));
  field("message", call.message);
  w.Key("durationMs");
  w.Double(Millis(call.duration));
  field("required", call.required);
  w.Key("allowed");
  w.Bool(call.allowed);
  field("decision", call.decision);
  field("answeredBy", call.answered_by);
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace boxsim
