// Reading the fields of the emulator's JSON files (the registry and its
// stubs) with errors that say where and what: "users[0] (\"a\"): \"online\"
// must be true or false, not a text".  Each error is INVALID_ARGUMENT and
// begins with the place it refers to.

#ifndef ZOZURID_BOXSIM_BASE_JSON_FIELDS_H_
#define ZOZURID_BOXSIM_BASE_JSON_FIELDS_H_

#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "rapidjson/document.h"

namespace boxsim::json {

using Value = rapidjson::Value;

// INVALID_ARGUMENT "where: what" ("what" alone when `where` is empty).
absl::Status Bad(const std::string& where, const std::string& what);

// "a text", "an object", ... for messages about the wrong kind of value.
const char* TypeName(const Value& v);

// Checks that `obj` has only the keys `allowed` (and "comment").
absl::Status OnlyKeys(const Value& obj, const std::string& where,
                      const std::vector<absl::string_view>& allowed);

// The text or boolean at `key` into `out`; left alone when `key` is absent.
absl::Status GetText(const Value& obj, const char* key, const std::string& where,
                     std::string* out);
absl::Status GetBool(const Value& obj, const char* key, const std::string& where,
                     bool* out);

// {"code": NAME-or-NUMBER, "message": TEXT} (a gRPC status other than OK)
// into `out`; `default_message` when there is no "message".  `also` are
// further keys that the object may have, which the caller reads.  (A
// StatusOr of a Status would take an error for a value.)
absl::Status ParseStatus(const Value& v, const std::string& where,
                         absl::string_view default_message, std::optional<absl::Status>* out,
                         const std::vector<absl::string_view>& also = {});

// How deep arrays and objects may nest in JSON that the emulator reads
// (its files, the console's requests), the outermost being at depth 1.
// Parse refuses anything deeper, so that no walk over a parsed document
// recurses further than this.
inline constexpr int kMaxDepth = 128;

// Parses `text` with UTF-8 validation, without recursion, into `doc`; a
// syntax error, or arrays and objects nested deeper than kMaxDepth, says
// the line and column.  Every JSON text from outside is read with it.
absl::Status Parse(absl::string_view text, rapidjson::Document* doc);

// `v` as compact JSON text.
std::string Write(const Value& v);

}  // namespace boxsim::json

#endif  // ZOZURID_BOXSIM_BASE_JSON_FIELDS_H_
