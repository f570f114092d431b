// The values that templates move (template.h), inside stubs/ only: what
// kind of value a field or placeholder holds and whether one kind can ever
// fill another; a call's single values in the form of their canonical
// JSON; and reading a value out of a message or setting one into it by
// reflection, converted as the library's JSON reader converts a JSON
// value.  No JSON text is read or written per call.

#ifndef ZOZURID_BOXSIM_STUBS_TEMPLATE_VALUES_H_
#define ZOZURID_BOXSIM_STUBS_TEMPLATE_VALUES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/strings/string_view.h"
#include "boxsim/base/json_fields.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "rapidjson/document.h"

namespace boxsim::templating {

inline constexpr int kSingle = -1;  // the place is a field that is no list
inline constexpr int kAppend = -2;  // the place is a new item at the end of a list

// One step of a path through messages: a field and, in a list, one item
// or, in a map, the value of one key.
struct PathStep {
  const google::protobuf::FieldDescriptor *field = nullptr;
  int index = kSingle;
  std::optional<std::string> key;  // as the canonical JSON writes it
};

// What a value or a place is, to judge whether one can ever fill the other.
struct ValueKind {
  enum What { kText, kBytes, kInt, kUint, kFloat, kBool, kEnum, kMessage, kList, kMap };
  What what = kText;
  // The field of a list or map; of a single value, the field it is of
  // (null for a metadata text).
  const google::protobuf::FieldDescriptor *field = nullptr;

  bool scalar() const { return what < kMessage; }
};

// A single value of field `f` (an item when `f` is a list).
ValueKind ItemKind(const google::protobuf::FieldDescriptor *f);
// The whole value of field `f`: a list, a map or a single value.
ValueKind FieldKind(const google::protobuf::FieldDescriptor *f);
// In the words of the schema: "string", "repeated int64",
// "cloud.zozurid.apis.common.Role", "map<string, bool>", "metadata text".
std::string KindName(const ValueKind &k);
// Whether a value of kind `from` can ever fill a place of kind `to`: as if
// its canonical JSON were written there, except that a string takes any
// single value as its text.
bool CanFill(const ValueKind &from, const ValueKind &to);

// A single value of the call in the form of its canonical JSON: a text
// (texts, bytes in base64, enums by name), a number or true or false.
struct ScalarValue {
  enum What { kText, kInt, kUint, kDouble, kBool };
  What what = kText;
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  bool is_float = false;  // a float, written with a float's digits

  std::string Text() const;   // as it fills a text
  std::string Json() const;   // as JSON writes it
  std::string Shown() const;  // in a message to people
};

// Field `f` of `m` (its item `index` when `index` >= 0), which is no
// message, as a value.
ScalarValue ReadScalarField(const google::protobuf::Message &m,
                            const google::protobuf::FieldDescriptor *f, int index);

// What a placeholder gives in one call.
struct CallValue {
  enum What { kNothing, kScalar, kMessage, kField };
  What what = kNothing;
  ScalarValue scalar;
  const google::protobuf::Message *message = nullptr;        // kMessage; kField: its owner
  const google::protobuf::FieldDescriptor *field = nullptr;  // kField: a whole list or map
};

CallValue ValueOfScalar(ScalarValue s);
CallValue ValueOfMessage(const google::protobuf::Message *m);
// Field `f` of `m`, or its item `index`, as a value.
CallValue ValueOfField(const google::protobuf::Message &m,
                       const google::protobuf::FieldDescriptor *f, int index);

// The entry of map field `f` of `m` whose key writes as `key`; -1 when none.
int FindMapEntry(const google::protobuf::Message &m, const google::protobuf::FieldDescriptor *f,
                 const std::string &key);
// A map key as the canonical JSON writes it, from `written`; false when
// `written` cannot be a key of this type.
bool CanonicalMapKey(absl::string_view written, const google::protobuf::FieldDescriptor *key_field,
                     std::string *out);

// Whether every byte of `s` is printable ASCII: what gRPC carries as a
// metadata text.
bool PrintableAscii(absl::string_view s);

// A value of kind `k` that the library's JSON reader takes, to stand in for
// a placeholder while a reply is checked.
json::Value SampleValue(const ValueKind &k, rapidjson::Document::AllocatorType &a);

// Sets field `f` of `m` (at `index`: kSingle, kAppend or an item) to `s`,
// converted as the library's JSON reader converts a JSON value, which it
// would do only through reading JSON text, per call.  Returns why it
// cannot ("not bytes in base64"), empty when it did.
std::string SetScalarField(google::protobuf::Message *m, const google::protobuf::FieldDescriptor *f,
                           int index, const ScalarValue &s);
// Puts `g` into field `f` of `m` at `index` (kSingle, kAppend or an item);
// nothing leaves a field unset and an item or map value at its zero value.
// Returns why it cannot, empty when it did.
std::string SetFieldValue(google::protobuf::Message *m, const google::protobuf::FieldDescriptor *f,
                          int index, const CallValue &g);
// Puts `g` into the place that `step` names in `m`, a whole list or map
// from one too.  Returns why it cannot, empty when it did.
std::string FillPlace(google::protobuf::Message *m, const PathStep &step, const CallValue &g);

// The bytes that the value at `step` of `m` takes in its encoding, less
// the tags and lengths around it: at most what the encoding grew by when a
// placeholder filled the place.
size_t EncodedPlaceSize(const google::protobuf::Message &m, const PathStep &step);

}  // namespace boxsim::templating

#endif  // ZOZURID_BOXSIM_STUBS_TEMPLATE_VALUES_H_
