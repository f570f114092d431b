// Operators: what a value of a request, or a metadata entry, must be,
// beyond being equal to a plain value.  A stub's "match" and "metadata" and
// a verification's pattern may give, in place of a plain value, an object
// whose keys all begin with "$" (no Protocol Buffers JSON name does):
//
//   "match": {"nickname": {"$startsWith": "backup-"},
//             "phoneNumber": {"$contains": {"$regex": "555-01[0-9]{2}"}},
//             "size": {"$gte": 1, "$lte": 100}}
//   "metadata": {"x-zdlapi-uid": {"$not": "alice"}}
//
// Every operator of an object must hold:
//   $regex "RE"      a text that RE (RE2's syntax) matches whole
//   $contains X      a text holding the text X; a list with an item that is X
//                    (a plain value or an operator object)
//   $startsWith T, $endsWith T   a text that begins, ends with T
//   $anyOf [X, ...]  one of them holds; $not X: X does not
//   $gt N, $gte N, $lt N, $lte N   a number greater than, at least, less
//                    than, at most N; 64-bit fields (texts in the canonical
//                    form) and N (a number or a text of one) compare
//                    exactly, past 2^53 too
//   $present B       whether the field is set: a message or a field with
//                    presence that the request sets, a list or map with an
//                    item, another field away from its zero value
//   $unordered [X, ...]  a list of as many items, each one X, in any order
//   $size N          a list of N items
//   $eq X            X as a plain value (for an object with "$" keys)
// A plain value compares as "match" compares: objects as subsets, lists
// whole.  Metadata entries take the operators of texts.  An operator is
// read against the field it stands for: one that cannot apply to the
// field's type, an operand of the wrong kind, an unknown operator or a
// regular expression RE2 refuses is an error that names the place.

#ifndef ZOZURID_BOXSIM_STUBS_PATTERN_H_
#define ZOZURID_BOXSIM_STUBS_PATTERN_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "google/protobuf/descriptor.h"
#include "rapidjson/document.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace boxsim {

// Whether `v` is an operator object: an object with a key, every key
// beginning with "$".
bool IsOperatorObject(const rapidjson::Value& v);

// Whether `v` holds an operator object, itself or at any depth.
bool HasOperators(const rapidjson::Value& v);

// `written`, a match as written for a request of `type`, with the values
// of its keys taken from `canon`, the canonical form of the request it
// reads as: a nested message keeps the keys written, other values are
// whole.  Into `out` with `a`.
void Canonicalise(const rapidjson::Value& written, const rapidjson::Value& canon,
                  const google::protobuf::Descriptor* type, rapidjson::Value* out,
                  rapidjson::MemoryPoolAllocator<>& a);

// Plain comparison, as "match" compares a plain value `want` (canonical)
// with the request's `got`: objects as subsets (a null member: unset),
// lists whole, other values equal.
bool PlainMatches(const rapidjson::Value& want, const rapidjson::Value& got);

// The places where `got` differs from the plain `want`, as PlainMatches
// compares, each as "match.id is \"t2\", the request has \"t3\"" appended
// to `out`: every one when `all`, else the first; counts in `held` the keys
// that were equal.  Values at places that name a secret show as
// "[redacted]".  True when there is none.
bool PlainDiffer(const rapidjson::Value& want, const rapidjson::Value& got, const std::string& at,
                 bool all, int* held, std::vector<std::string>* out);

// The match `match` (an object, as written) without its operators: the
// members whose values are operator objects or lists that hold one, and
// the objects left empty by their removal, at any depth.  Copies into
// `out` with `a`.
void WithoutOperators(const rapidjson::Value& match, rapidjson::Value* out,
                      rapidjson::MemoryPoolAllocator<>& a);

// What a value stands for: a whole field (a list when it repeats, an
// object when it is a map), one item of a repeated field, one value of a
// map, or a metadata entry (no field).
struct Place {
  enum class Part { kWhole, kItem, kMapValue, kMetadata };
  const google::protobuf::FieldDescriptor* field = nullptr;
  Part part = Part::kMetadata;
};

// One expected value, read: plain, operators, or a message or list that
// holds operators within.
class Expected {
 public:
  // Reads `v` as written for a value at `place`; errors begin with `at`
  // ("stubs[0].match.nickname: unknown operator \"$regx\"; did you mean
  // \"$regex\"?").  Plain values take their canonical form.
  static absl::StatusOr<Expected> Read(const rapidjson::Value& v, const Place& place,
                                       const std::string& at);

  Expected(Expected&&) noexcept;
  Expected& operator=(Expected&&) noexcept;
  ~Expected();

  // Whether `got`, the request's canonical value here (null: absent), is
  // as expected.
  bool Holds(const rapidjson::Value* got) const;

  // Why not, appended to `out` ("match.nickname: \"Ally\" does not match
  // $regex \"Z.*\""), one line per operator or value that fails (only the
  // first when not `all`); counts in `held` those that hold.  `at` names
  // the value; where it names a secret, values show as "[redacted]".
  // True when it holds.
  bool Why(const rapidjson::Value* got, const std::string& at, bool all, int* held,
           std::vector<std::string>* out) const;

  // How many conditions it counts when it holds (Why's `held`).
  int Conditions() const;

  // In words, for a verification's summary: "$regex \"Z.*\"",
  // "$gte 1, $lte 100".
  std::string Words(const std::string& at) const;

 private:
  struct Operator;
  enum class Kind { kPlain, kFields, kItems, kOperators };
  Expected();
  static absl::StatusOr<Expected> ReadPlain(const rapidjson::Value& v, const Place& place,
                                            const std::string& at);

  Kind kind_ = Kind::kPlain;
  Place place_;
  std::shared_ptr<rapidjson::MemoryPoolAllocator<>> pool_;  // kPlain: plain_'s
  rapidjson::Value plain_;                                  // kPlain: canonical
  std::vector<std::pair<std::string, Expected>> fields_;    // kFields: by canonical key
  std::vector<Expected> items_;                             // kItems
  std::vector<Operator> operators_;                         // kOperators
};

// A place of a stub's "match" whose value holds operators: its path of
// canonical keys from the request, its name in messages ("match.task.name")
// and what it expects.
struct ExpectedAt {
  std::vector<std::string> path;
  std::string at;
  Expected expected;
};

// The places of `match` (as written, for requests of `type`) whose values
// hold operators, read; errors begin with `at` ("stubs[0].match").  `path`
// is where `match` lies in the request (empty: it is the request).
absl::Status ReadOperatorPlaces(const rapidjson::Value& match,
                                const google::protobuf::Descriptor* type, const std::string& at,
                                std::vector<ExpectedAt>* out,
                                const std::vector<std::string>& path = {});

// The value at `path` in `request` (canonical); null when it is absent.
const rapidjson::Value* ValueAt(const rapidjson::Value& request,
                                const std::vector<std::string>& path);

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_STUBS_PATTERN_H_
