// Requests to the emulator's console API, each answer read as JSON.
#ifndef ZOZURID_BOXSIM_TESTING_CONSOLE_CLIENT_H_
#define ZOZURID_BOXSIM_TESTING_CONSOLE_CLIENT_H_

#include <string>

#include <rapidjson/document.h>

#include "absl/status/statusor.h"

namespace zozurid::boxsim::internal {

// One request to the console at `base` (http://HOST:PORT): `verb` (GET,
// POST, PUT or DELETE) on `path`, with a JSON `body` for POST and PUT.  Answers the
// parsed JSON (an empty object for an empty body) when the status is
// `want`; otherwise a status whose message begins with `step` and holds
// the console's "error": 400 INVALID_ARGUMENT, 404 NOT_FOUND, 409
// FAILED_PRECONDITION (with the whole answer in `refusal`, when given), 429
// RESOURCE_EXHAUSTED, no answer UNAVAILABLE, anything else INTERNAL.
absl::StatusOr<rapidjson::Document> Request(const std::string& base, const std::string& verb,
                                            const std::string& path, const std::string& body,
                                            int want, const std::string& step,
                                            rapidjson::Document* refusal = nullptr);

// `v[key]` as text, "" when it is not a string.
std::string Text(const rapidjson::Value& v, const char* key);

// `v` written as JSON.
std::string Json(const rapidjson::Value& v);

// `text` as a JSON string, quotes included.
std::string Quote(const std::string& text);

}  // namespace zozurid::boxsim::internal

#endif  // ZOZURID_BOXSIM_TESTING_CONSOLE_CLIENT_H_
