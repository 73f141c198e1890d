// Entry lists with a name index; see entry_index.h.
#include "access/package/entry_index.h"

#include <cwchar>
#include <new>
#include <utility>

#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

EntryIndex::~EntryIndex() { Clear(); }

// FNV-1a over the ASCII-folded units.
EntryIndex::NameKey EntryIndex::Key(const wchar_t* name) {
  const wchar_t* n = name ? name : L"";
  uint64_t h = 14695981039346656037ull;
  for (const wchar_t* p = n; *p != 0; ++p) {
    h ^= static_cast<uint64_t>(static_cast<uint32_t>(AsciiLower(*p)));
    h *= 1099511628211ull;
  }
  return NameKey{static_cast<size_t>(h ^ (h >> 32)), n};
}

bool EntryIndex::NameEqual::operator()(const NameKey& a, const NameKey& b) const {
  if (a.hash != b.hash) return false;
  for (const wchar_t *x = a.name, *y = b.name;; ++x, ++y) {
    if (AsciiLower(*x) != AsciiLower(*y)) return false;
    if (*x == 0) return true;
  }
}

void EntryIndex::Append(Run run, FILEENTRY* entry, uint64_t tableBytes, uint64_t dataBytes) {
  RunData& r = m_runs[run];
  try {
    uint32_t slot = static_cast<uint32_t>(r.slots.size());
    if (slot >= kNone) throw std::bad_alloc();
    r.slots.push_back(Slot{entry, nullptr, kNone, kNone, tableBytes, dataBytes});
    try {
      m_where.emplace(entry, Where{static_cast<uint32_t>(run), slot});
      Link(run, slot, entry->name);
    } catch (...) {
      m_where.erase(entry);
      r.slots.pop_back();
      throw;
    }
  } catch (...) {
    DeleteFileEntry(entry);
    throw;
  }
  ++r.live;
  m_tableBytes += tableBytes;
  m_dataBytes += dataBytes;
}

void EntryIndex::Reserve(Run run, size_t n) {
  RunData& r = m_runs[run];
  r.slots.reserve(r.slots.size() + n);
  r.names.reserve(r.names.size() + n);
  m_where.reserve(m_where.size() + n);
}

void EntryIndex::Link(uint32_t run, uint32_t slot, const wchar_t* name) {
  RunData& r = m_runs[run];
  auto placed = r.names.emplace(Key(name), Chain{slot, slot});
  Slot& s = r.slots[slot];
  s.chain = &*placed.first;
  if (!placed.second) {
    // Later slots come later in enumeration: the new entry ends the chain.
    Chain& c = placed.first->second;
    r.slots[c.tail].next = slot;
    s.prev = c.tail;
    c.tail = slot;
  }
}

void EntryIndex::Unlink(uint32_t run, uint32_t slot) {
  RunData& r = m_runs[run];
  Slot& s = r.slots[slot];
  Chain& c = s.chain->second;
  if (s.prev == kNone)
    c.head = s.next;
  else
    r.slots[s.prev].next = s.next;
  if (s.next == kNone)
    c.tail = s.prev;
  else
    r.slots[s.next].prev = s.prev;
  if (c.head == kNone)
    r.names.erase(r.names.find(s.chain->first));
  else
    s.chain->first.name = r.slots[c.head].entry->name;
  s.chain = nullptr;
  s.prev = s.next = kNone;
}

FILEENTRY* EntryIndex::Find(const wchar_t* name) const {
  const NameKey key = Key(name);
  for (const RunData& r : m_runs) {
    auto it = r.names.find(key);
    if (it != r.names.end()) return r.slots[it->second.head].entry;
  }
  return nullptr;
}

FILEENTRY* EntryIndex::FindExact(const wchar_t* name) const {
  const wchar_t* n = name ? name : L"";
  const NameKey key = Key(n);
  for (const RunData& r : m_runs) {
    auto it = r.names.find(key);
    if (it == r.names.end()) continue;
    for (uint32_t s = it->second.head; s != kNone; s = r.slots[s].next)
      if (std::wcscmp(r.slots[s].entry->name, n) == 0) return r.slots[s].entry;
  }
  return nullptr;
}

bool EntryIndex::Contains(const FILEENTRY* entry) const {
  return entry != nullptr && m_where.find(entry) != m_where.end();
}

bool EntryIndex::Erase(FILEENTRY* entry) {
  if (entry == nullptr) return false;
  auto it = m_where.find(entry);
  if (it == m_where.end()) return false;
  Where w = it->second;
  EraseAt(w.run, w.slot);
  return true;
}

void EntryIndex::EraseAt(uint32_t run, uint32_t slot) {
  RunData& r = m_runs[run];
  Slot& s = r.slots[slot];
  FILEENTRY* entry = s.entry;
  Unlink(run, slot);
  m_where.erase(entry);
  m_tableBytes -= s.tableBytes;
  m_dataBytes -= s.dataBytes;
  s.entry = nullptr;
  --r.live;
  DeleteFileEntry(entry);
  if (r.live == 0) {
    r.slots.clear();
  } else if (r.slots.size() - r.live > r.live && r.slots.size() >= 64) {
    Compact(run);
  }
}

// Closes the holes once they outnumber the entries, so that walking a run
// stays proportional to its entries. Everything that can fail is allocated
// before anything changes: without memory the holes simply stay.
void EntryIndex::Compact(uint32_t run) {
  RunData& r = m_runs[run];
  std::vector<uint32_t> moved;
  std::vector<Slot> slots;
  try {
    moved.resize(r.slots.size(), kNone);
    slots.reserve(r.live);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (uint32_t i = 0; i < r.slots.size(); ++i)
    if (r.slots[i].entry != nullptr) {
      moved[i] = static_cast<uint32_t>(slots.size());
      slots.push_back(r.slots[i]);
    }
  auto remap = [&](uint32_t s) { return s == kNone ? kNone : moved[s]; };
  for (uint32_t i = 0; i < slots.size(); ++i) {
    Slot& s = slots[i];
    s.prev = remap(s.prev);
    s.next = remap(s.next);
    m_where.find(s.entry)->second.slot = i;
  }
  for (auto& name : r.names) {
    name.second.head = remap(name.second.head);
    name.second.tail = remap(name.second.tail);
  }
  r.slots.swap(slots);
}

void EntryIndex::DropReadNamedLikeAdded() {
  RunData& read = m_runs[kRead];
  const RunData& added = m_runs[kAdded];
  if (read.live == 0 || added.live == 0) return;
  for (const Slot& s : added.slots) {
    if (s.entry == nullptr) continue;
    for (;;) {
      auto it = read.names.find(s.chain->first);
      if (it == read.names.end()) break;
      EraseAt(kRead, it->second.head);
    }
  }
}

void EntryIndex::Clear(Run run) {
  RunData& r = m_runs[run];
  for (Slot& s : r.slots) {
    if (s.entry == nullptr) continue;
    m_where.erase(s.entry);
    m_tableBytes -= s.tableBytes;
    m_dataBytes -= s.dataBytes;
    DeleteFileEntry(s.entry);
  }
  r.slots.clear();
  r.names.clear();
  r.live = 0;
}

void EntryIndex::Clear() {
  Clear(kRead);
  Clear(kAdded);
}

std::vector<FILEENTRY*> EntryIndex::Entries(Run run) const {
  std::vector<FILEENTRY*> out;
  out.reserve(m_runs[run].live);
  for (const Slot& s : m_runs[run].slots)
    if (s.entry != nullptr) out.push_back(s.entry);
  return out;
}

std::vector<FILEENTRY*> EntryIndex::Entries() const {
  std::vector<FILEENTRY*> out;
  AppendTo(&out);
  return out;
}

void EntryIndex::AppendTo(std::vector<FILEENTRY*>* out) const {
  out->reserve(out->size() + Count());
  for (const RunData& r : m_runs)
    for (const Slot& s : r.slots)
      if (s.entry != nullptr) out->push_back(s.entry);
}

void EntryIndex::Swap(EntryIndex& other) {
  // The name maps' elements stay where they are, so the slots' chain
  // pointers remain valid in their new owner.
  for (int i = 0; i < 2; ++i) {
    m_runs[i].slots.swap(other.m_runs[i].slots);
    std::swap(m_runs[i].live, other.m_runs[i].live);
    m_runs[i].names.swap(other.m_runs[i].names);
  }
  m_where.swap(other.m_where);
  std::swap(m_tableBytes, other.m_tableBytes);
  std::swap(m_dataBytes, other.m_dataBytes);
}

}  // namespace access
}  // namespace tessel
