// How a stub's conditions ("match" and "metadata", stubs.h) compare with a
// call: whether they apply, and when not, why, in words that name each
// place and both values.

#ifndef ZOZURID_BOXSIM_STUBS_MATCH_H_
#define ZOZURID_BOXSIM_STUBS_MATCH_H_

#include <string>
#include <vector>

#include "boxsim/base/grpc_util.h"
#include "boxsim/stubs/stubs.h"
#include "rapidjson/document.h"

namespace boxsim {

// Whether `stub` applies to a call with this request (canonical form; may
// be null when the stub has no "match") and metadata.  "times" is the
// caller's to count.
bool Applies(const Stub& stub, const rapidjson::Value* request, const Metadata& metadata);

// A canonical value as the key of an index into `out`: equal for values
// that "match" compares equal.  False for values that are not a text, true
// or false, or a whole number.
bool IndexValue(const rapidjson::Value& v, std::string* out);

// Why `stub` does not apply, in words ("match.id is \"t2\", the request has
// \"t3\""), and how many of its conditions held, to find the closest stub.
// Where the path or the metadata key names a secret (call_log.h's
// IsSecretPath), both values are "[redacted]" ("match.password is
// [redacted], the request has [redacted]"), and so is every member with a
// secret's name in a value shown.
std::string WhyNot(const Stub& stub, const rapidjson::Value* request, const Metadata& metadata,
                   int* held);

// Every way in which `stub` does not apply, each in WhyNot's words (secrets
// redacted alike), and how many of its conditions held: the keys of its
// match that were equal, at any depth, and its metadata entries that the
// call carries.  Empty when it applies.  A null `request` leaves "match"
// out of both.
std::vector<std::string> Differences(const Stub& stub, const rapidjson::Value* request,
                                     const Metadata& metadata, int* held);

// How many conditions of `stub`'s "match" Differences counts as held when
// they all hold.
int MatchConditions(const Stub& stub);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_STUBS_MATCH_H_
