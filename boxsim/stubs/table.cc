/*
 * Keeps a box's stubs in two lists, added and registry, and picks the one that answers each call.
 * A change to either list or to an entry's stub rebuilds by_method_, whose raw Entry pointers and
 * ascending positions Choose walks. Choose numbers the call, asks the method's quotas, builds the
 * canonical request, then tries the candidates in table order: conditions first, then chance, then
 * the answer with its quota, delay and counters. When no candidate answers, Closest explains why.
 * Shared state is guarded by mu_, which Choose takes twice, so the second part looks everything up
 * afresh.
 */
#include "boxsim/stubs/table.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "absl/strings/str_cat.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/sync.h"
#include "boxsim/stubs/draw.h"
#include "boxsim/stubs/match.h"

namespace boxsim {

namespace pb = ::google::protobuf;

void StubTable::SetRegistry(const Stubs& stubs) {
  std::vector<std::shared_ptr<Entry>> entries;
  for (size_t i = 0; i < stubs.size(); ++i) {
    auto e = std::make_shared<Entry>();
    e->id = absl::StrCat("reg-", i);
    e->from_registry = true;
    e->stub = stubs[i];
    // Replace overwrites `stub` but leaves `original` alone, which is what lets Reset restore the
    // registry's version.
    e->original = stubs[i];
    entries.push_back(std::move(e));
  }
  MutexLock lock(&mu_);
  // The assignment frees the old entries while by_method_ still points at them, so the index has
  // to be rebuilt before the lock is released.
  registry_ = std::move(entries);
  IndexLocked();
}

// Ids come from next_id_, which neither RemoveAdded nor Reset rewinds, so the id of a deleted stub
// does not come back for another one.
std::vector<std::string> StubTable::Add(const Stubs& batch) {
  std::vector<std::shared_ptr<Entry>> entries;
  std::vector<std::string> ids;
  MutexLock lock(&mu_);
  for (size_t i = 0; i < batch.size(); ++i) {
    auto e = std::make_shared<Entry>();
    e->id = absl::StrCat("api-", next_id_++);
    e->stub = batch[i];
    ids.push_back(e->id);
    entries.push_back(std::move(e));
  }
  // The whole batch goes in front with its own order kept: with api-1 and api-2 present, adding
  // two more gives api-3, api-4, api-1, api-2.
  added_.insert(added_.begin(), entries.begin(), entries.end());
  IndexLocked();
  return ids;
}

// An added stub is erased for good, while a registry stub is only marked, so that Reset can bring
// it back. Removing the same registry stub a second time returns false.
bool StubTable::Remove(const std::string& id) {
  MutexLock lock(&mu_);
  auto it = std::find_if(added_.begin(), added_.end(), [&](const auto& e) { return e->id == id; });
  if (it != added_.end()) {
    added_.erase(it);
  } else {
    auto r = std::find_if(registry_.begin(), registry_.end(),
                          [&](const auto& e) { return e->id == id && !e->removed; });
    if (r == registry_.end()) return false;
    (*r)->removed = true;
  }
  IndexLocked();
  return true;
}

bool StubTable::Replace(const std::string& id, std::shared_ptr<const Stub> stub) {
  MutexLock lock(&mu_);
  for (const auto* list : {&added_, &registry_}) {
    for (const auto& e : *list) {
      if (e->id != id || e->removed) continue;
      // The entry itself stays, and with it the id and the place in its list. The new stub may
      // have another method, priority or index key, which is why the index is rebuilt below.
      e->stub = std::move(stub);
      e->hits = 0;
      quotas_.Clear(id);
      IndexLocked();
      return true;
    }
  }
  return false;
}

size_t StubTable::RemoveAdded() {
  MutexLock lock(&mu_);
  size_t n = added_.size();
  added_.clear();
  IndexLocked();
  return n;
}

void StubTable::SetQuotas(std::vector<MethodQuota> quotas) {
  MutexLock lock(&mu_);
  method_quotas_ = std::move(quotas);
  // Stub quotas keep their windows in the same quotas_, so they start afresh here too.
  quotas_.Clear();
}

std::vector<MethodQuota> StubTable::quotas() const {
  MutexLock lock(&mu_);
  return method_quotas_;
}

void StubTable::SetSeed(uint64_t seed) {
  MutexLock lock(&mu_);
  seed_ = seed;
  // Draws depend on the seed and the call's number, so restarting the count lets the same seed
  // replay the same draws.
  calls_ = 0;
}

uint64_t StubTable::seed() const {
  MutexLock lock(&mu_);
  return seed_;
}

// The seed, the method quotas themselves and next_id_ survive; only what calls and console changes
// left behind is undone.
void StubTable::Reset() {
  MutexLock lock(&mu_);
  added_.clear();
  calls_ = 0;
  quotas_.Clear();
  for (auto& e : registry_) {
    e->removed = false;
    e->hits = 0;
    e->stub = e->original;
  }
  scenarios_.Clear();
  IndexLocked();
}

std::vector<StubTable::Entry*> StubTable::InForceLocked() const {
  std::vector<Entry*> out;
  out.reserve(added_.size() + registry_.size());
  for (const auto* list : {&added_, &registry_}) {
    for (const auto& e : *list) {
      if (!e->removed) out.push_back(e.get());
    }
  }
  // The sort must be stable, since equal priorities keep the list order. With an added stub at 0
  // and registry stubs at 0 and 5, the result is the registry's 5, the added stub, the registry's
  // 0. When every priority is 0 the order is already right.
  if (std::any_of(out.begin(), out.end(), [](const Entry* e) { return e->stub->priority != 0; })) {
    std::stable_sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) {
      return a->stub->priority > b->stub->priority;
    });
  }
  return out;
}

void StubTable::IndexLocked() {
  by_method_.clear();
  for (Entry* e : InForceLocked()) {
    const Stub& stub = *e->stub;
    MethodStubs& m = by_method_[stub.method];
    // Positions are handed out in table order, so each list below is ascending by construction;
    // Candidates relies on that to merge them.
    const auto at = static_cast<uint32_t>(m.order.size());
    m.order.push_back(e);
    m.any_match = m.any_match || stub.match != nullptr;
    // A stub goes into exactly one list, so a call's merged candidates never contain it twice.
    if (stub.index_key.empty()) {
      m.scan.push_back(at);
    } else {
      m.by_value[stub.index_key][stub.index_value].push_back(at);
    }
  }
}

std::vector<StubTable::Listed> StubTable::List() const {
  MutexLock lock(&mu_);
  std::vector<Listed> out;
  for (const Entry* e : InForceLocked()) {
    out.push_back(Listed{e->id, e->from_registry, e->stub, e->hits});
  }
  return out;
}

size_t StubTable::size() const {
  MutexLock lock(&mu_);
  // Remove erases added entries instead of marking them, so all of added_ counts; only the
  // registry needs the check.
  size_t n = added_.size();
  for (const auto& e : registry_) n += e->removed ? 0 : 1;
  return n;
}

std::vector<StubTable::Scenario> StubTable::Scenarios() const {
  MutexLock lock(&mu_);
  std::set<std::string> names;
  for (const auto* list : {&added_, &registry_}) {
    for (const auto& e : *list) {
      if (!e->removed && !e->stub->scenario.name.empty()) names.insert(e->stub->scenario.name);
    }
  }
  std::vector<Scenario> out;
  for (const std::string& name : names) out.push_back(Scenario{name, scenarios_.Of(name)});
  return out;
}

bool StubTable::SetScenario(const std::string& name, const std::string& state) {
  MutexLock lock(&mu_);
  for (const auto* list : {&added_, &registry_}) {
    for (const auto& e : *list) {
      if (!e->removed && e->stub->scenario.name == name) {
        scenarios_.Set(name, state);
        return true;
      }
    }
  }
  return false;
}

// The positions of the stubs a call looks at, ascending: the stubs no
// index serves merged with those that each indexed key of the request
// selects, so that the first that applies in the table's order answers.
class StubTable::Candidates {
 public:
  // Keeps a pointer, not a copy: the list must outlive this object and stay unchanged, which
  // holding mu_ ensures in Choose.
  void Add(const std::vector<uint32_t>* list) {
    if (!list->empty()) lists_.push_back({list, 0});
  }

  // The next position; false when there is none.
  bool Next(uint32_t* at) {
    Cursor* from = nullptr;
    for (Cursor& c : lists_) {
      // `*at` doubles as the smallest position so far. While `from` is null its old value is
      // ignored, so the first unfinished list is always taken. Lists {0, 3} and {1} come out as 0,
      // 1, 3.
      if (c.next < c.list->size() && (from == nullptr || (*c.list)[c.next] < *at)) {
        from = &c;
        *at = (*c.list)[c.next];
      }
    }
    if (from == nullptr) return false;
    ++from->next;
    return true;
  }

 private:
  struct Cursor {
    const std::vector<uint32_t>* list;
    size_t next;
  };
  std::vector<Cursor> lists_;
};

// The draws of one call, numbered in the order it makes them (table.h).
class StubTable::CallDrawer {
 public:
  CallDrawer(uint64_t seed, uint64_t call) : seed_(seed), call_(call) {}
  // Each draw takes the next index, so adding, dropping or reordering a draw changes the later
  // ones of the same call.
  double Next() { return Draw(seed_, call_, index_++); }

 private:
  uint64_t seed_, call_, index_ = 0;
};

StubTable::Choice StubTable::Choose(const pb::MethodDescriptor& method,
                                    const pb::Message& request, const Metadata& metadata) {
  // The request's canonical form is made outside the lock, and only when a
  // stub of the method compares with it.
  bool any_match = false;
  uint64_t call = 0;
  {
    MutexLock lock(&mu_);
    // Counted before any early return, so a call that a quota refuses or that has no stub uses up
    // a number too.
    call = ++calls_;
    if (std::optional<Choice> refused = RefuseByMethodQuota(method, metadata)) return *refused;
    auto it = by_method_.find(&method);
    if (it == by_method_.end()) return {};
    any_match = it->second.any_match;
  }
  std::optional<rapidjson::Document> canon;
  if (any_match) canon.emplace(CanonicalRequest(request));
  // Points into `canon`, which therefore has to live until Choose returns; null means no stub of
  // the method had a "match" at the first look.
  const rapidjson::Value* got = canon ? &*canon : nullptr;

  MutexLock lock(&mu_);
  // Looked up again because a change between the two locks may have rebuilt by_method_, leaving
  // the earlier iterator invalid.
  auto it = by_method_.find(&method);
  if (it == by_method_.end()) return {};  // removed meanwhile
  const MethodStubs& m = it->second;
  CallDrawer draws(seed_, call);
  CallDraws drawn;
  std::string passed_over;  // the first stub the draw passed over
  Candidates candidates = CandidatesFor(m, got);
  for (uint32_t at = 0; candidates.Next(&at);) {
    Entry& e = *m.order[at];
    if (!Eligible(e, got, metadata)) continue;
    // Drawn only once the stub is known to be eligible, so stubs that do not apply use up no draw.
    if (!PassesChance(e, draws, &drawn, &passed_over)) continue;
    return Answer(e, method, metadata, draws, std::move(drawn));
  }
  Choice none = Closest(m, got, metadata, passed_over);
  none.drawn = std::move(drawn);
  return none;
}

std::optional<StubTable::Choice> StubTable::RefuseByMethodQuota(const pb::MethodDescriptor& method,
                                                                const Metadata& metadata) {
  // The method's quotas are asked in list order and the first refusal ends the search; later ones
  // are then not asked.
  for (const MethodQuota& q : method_quotas_) {
    if (q.method != &method) continue;
    absl::Status refusal = quotas_.Admit(q.name, q.spec, QuotaKey(q.spec, method, metadata),
                                         std::chrono::steady_clock::now());
    if (!refusal.ok()) {
      Choice c;
      c.id = q.name;
      c.refusal = std::move(refusal);
      return c;
    }
  }
  return std::nullopt;
}

StubTable::Candidates StubTable::CandidatesFor(const MethodStubs& m, const rapidjson::Value* got) {
  Candidates candidates;
  candidates.Add(&m.scan);
  if (got != nullptr && got->IsObject()) {
    std::string value;
    for (const auto& [key, by_value] : m.by_value) {
      auto member = got->FindMember(key.c_str());
      // Stubs indexed under a key the request lacks, or whose value has no index form, are left
      // out unseen. For stubs matching id "t1" and id "t2", a request with "t2" brings in only the
      // second, besides the scan list.
      if (member == got->MemberEnd() || !IndexValue(member->value, &value)) continue;
      if (auto hit = by_value.find(value); hit != by_value.end()) candidates.Add(&hit->second);
    }
  }
  return candidates;
}

bool StubTable::Eligible(const Entry& e, const rapidjson::Value* got,
                         const Metadata& metadata) const {
  const Stub& s = *e.stub;
  if (s.match != nullptr && got == nullptr) return false;  // added meanwhile
  // With "times" 2, hits of 0 and 1 pass and 2 stops. The hit is added in Answer under the same
  // lock, so concurrent calls cannot exceed the limit.
  if (s.times > 0 && e.hits >= s.times) return false;
  if (!scenarios_.Allows(s.scenario)) return false;
  return Applies(s, got, metadata);
}

bool StubTable::PassesChance(const Entry& e, CallDrawer& draws, CallDraws* drawn,
                             std::string* passed_over) {
  const std::optional<double>& chance = e.stub->chance;
  if (!chance) return true;
  const double u = draws.Next();
  // The comparison is strict: with chance 0.3, a draw of 0.25 applies the stub and a draw of 0.3
  // passes it over.
  if (u < *chance) {
    drawn->chance = u;
    return true;
  }
  drawn->skipped.emplace_back(e.id, u);
  if (passed_over->empty()) {
    *passed_over =
        absl::StrCat(e.id, " (passed over by chance ", *chance, ": drew ", DrawText(u), ")");
  }
  return false;
}

StubTable::Choice StubTable::Answer(Entry& e, const pb::MethodDescriptor& method,
                                    const Metadata& metadata, CallDrawer& draws,
                                    CallDraws drawn) {
  const Stub& s = *e.stub;
  // The members not listed take their defaults; `refusal` starts as OK, so a stub without a quota
  // counts as admitted.
  Choice c{e.stub, e.id, ""};
  if (s.quota) {
    c.refusal = quotas_.Admit(e.id, *s.quota, QuotaKey(*s.quota, method, metadata),
                              std::chrono::steady_clock::now());
  }
  if (s.delay_spec.drawn()) {
    // Two separate statements fix which draw is u and which is v; as function arguments their
    // order of evaluation would be unspecified, and replays could differ.
    const double u = draws.Next();
    const double v = draws.Next();
    c.delay = s.delay_spec.Delay(u, v);
    drawn.delay = c.delay;
  } else {
    c.delay = s.delay;
  }
  c.drawn = std::move(drawn);
  // A call the quota refuses is not the stub's answer: it counts neither
  // against "times" nor as a hit, and its scenario stays.
  if (c.refusal.ok()) {
    ++e.hits;
    scenarios_.Answered(s.scenario);
  }
  return c;
}

StubTable::Choice StubTable::Closest(const MethodStubs& m, const rapidjson::Value* got,
                                     const Metadata& metadata,
                                     const std::string& passed_over) const {
  Choice none;
  // A stub passed over by chance had met every other condition, so none can be closer.
  if (!passed_over.empty()) {
    none.closest = passed_over;
    return none;
  }
  // Starts below zero so that a stub with no condition held is still named.
  int best = -1;
  // Walks every stub of the method, not just the candidates, so those the index left out can be
  // explained too.
  for (const Entry* e : m.order) {
    const Stub& s = *e->stub;
    if (s.match != nullptr && got == nullptr) continue;
    int held = 0;
    std::string why;
    if (Applies(s, got, metadata)) {
      // Passed over only for its count or its scenario's state: the closest
      // there can be.
      if (s.times > 0 && e->hits >= s.times) {
        why = absl::StrCat("answered its ", s.times, " time", s.times == 1 ? "" : "s",
                           " already");
      } else {
        why = scenarios_.WhyNot(s.scenario);
      }
      // Ranks a stub whose conditions all hold above partial matches, whose `held` comes from
      // WhyNot.
      held = 1 << 20;
    } else {
      why = WhyNot(s, got, metadata, &held);
    }
    // A strict comparison keeps the first of equals in table order.
    if (held > best) {
      best = held;
      none.closest = absl::StrCat(e->id, " (", why, ")");
    }
  }
  return none;
}

}  // namespace boxsim
