/*
 * Builds and searches a hash table in two stages. The builder counts the positions of each hash
 * and records every occurrence as a pair; Build then sizes a tighter slot table and one shared
 * array of runs from those counts, and fills them. Find returns a view into the index, which must
 * outlive it.
 */
#include "service/config_backend/value_index.h"

#include <stdexcept>

namespace veyrun {

namespace {

// FNV-1a, then mixed, so that the low bits (the builder's place) and the high
// bits (the slot) both depend on every octet.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

uint32_t ValueIndex::HashOf(std::string_view lowerValue) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : lowerValue) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return static_cast<uint32_t>(mix(h ^ lowerValue.size()));
}

ValueIndex::Builder::Builder(size_t expectedOccurrences) { added_.reserve(expectedOccurrences); }

size_t ValueIndex::Builder::placeOf(uint32_t hash) const {
  // The length is a power of two, so the mask acts as a modulo. The probe ends because Add keeps
  // at least half of the places free.
  const size_t mask = keys_.size() - 1;
  size_t i = hash & mask;
  while (keys_[i].count != 0 && keys_[i].hash != hash) i = (i + 1) & mask;
  return i;
}

void ValueIndex::Builder::grow() {
  std::vector<key> old = std::move(keys_);
  keys_.assign(std::max<size_t>(16, 2 * old.size()), key{});
  std::vector<uint32_t> moved(old.size());
  for (size_t i = 0; i < old.size(); ++i)
    if (old[i].count != 0) {
      const size_t place = placeOf(old[i].hash);
      keys_[place] = old[i];
      moved[i] = static_cast<uint32_t>(place);
    }
  // The pairs name places, not hashes, so they must follow their keys to the new table.
  for (auto& [place, position] : added_) place = moved[place];
}

void ValueIndex::Builder::Add(uint32_t hash, uint32_t position) {
  // The top bit of a slot's ref marks a run, so a position must stay below it.
  if (position >= runFlag) throw std::length_error("ValueIndex: too many entries");
  // With 8 keys in 16 places the next Add grows to 32, as 2 * 9 > 16, even if its hash is already
  // present.
  if (2 * (used_ + 1) > keys_.size()) grow();
  const size_t place = placeOf(hash);
  key& k = keys_[place];
  if (k.count == 0) {
    k.hash = hash;
    ++used_;
  } else if (k.last == position) {
    // Only the latest position is compared, so repeats are caught only when they arrive together.
    return;
  }
  ++k.count;
  k.last = position;
  added_.emplace_back(static_cast<uint32_t>(place), position);
}

// Scales the hash to the table's length: 0x80000000 with 10 slots gives slot 5.
size_t ValueIndex::homeOf(uint32_t hash) const {
  // Spread over any length without a division: the builder's places use the
  // low bits, this the high ones.
  return static_cast<size_t>((static_cast<uint64_t>(hash) * slots_.size()) >> 32);
}

ValueIndex ValueIndex::Builder::Build() && {
  ValueIndex out;
  out.values_ = used_;
  if (used_ == 0) return out;
  // 10 keys get 16 slots. At least one stays free, which ends the probe for an absent hash.
  out.slots_.assign(used_ + used_ / 2 + 1, slot{});
  // Each key's run laid out in turn; keys_[].last becomes its next free position.
  std::vector<uint32_t> runOf(keys_.size(), free);
  uint32_t next = 0;
  for (size_t place = 0; place < keys_.size(); ++place) {
    key& k = keys_[place];
    if (k.count == 0) continue;
    size_t i = out.homeOf(k.hash);
    while (out.slots_[i].ref != free) i = i + 1 == out.slots_.size() ? 0 : i + 1;
    slot& s = out.slots_[i];
    s.hash = k.hash;
    if (k.count == 1) {
      s.ref = k.last;
      continue;
    }
    runOf[place] = static_cast<uint32_t>(out.runs_.size());
    s.ref = runFlag | runOf[place];
    // Starts empty; end advances as the positions are filled in below, up to the count reserved in
    // next.
    out.runs_.push_back({next, next});
    next += k.count;
  }
  out.positions_.resize(next);
  // Taking the pairs in the order they were added keeps each run ascending.
  for (const auto& [place, position] : added_) {
    const uint32_t r = runOf[place];
    if (r != free) out.positions_[out.runs_[r].end++] = position;
  }
  return out;
}

std::span<const uint32_t> ValueIndex::Find(uint32_t hash) const {
  if (slots_.empty()) return {};
  for (size_t i = homeOf(hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
    const slot& s = slots_[i];
    // Tested first: a free slot's hash of 0 could equal a real one, and its ref has the run bit
    // set too.
    if (s.ref == free) return {};
    if (s.hash != hash) continue;
    if ((s.ref & runFlag) == 0) return {&s.ref, 1};
    const run& r = runs_[s.ref & ~runFlag];
    return std::span<const uint32_t>(positions_).subspan(r.begin, r.end - r.begin);
  }
}

}  // namespace veyrun
