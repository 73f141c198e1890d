// Entry lists with a name index; see entry_index.h.
#include "access/package/entry_index.h"

#include <cwchar>
#include <new>
#include <utility>

#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

EntryIndex::~EntryIndex() { Clear(); }

// ------------------------------------------------------------------ flat table

template <class Cell, class Traits>
void EntryIndex::FlatTable<Cell, Traits>::Reserve(size_t n) {
  // Capacity stays a power of two and at least 2n, so the table is at most half full and never
  // shrinks. For n = 20 from empty it goes 16, then 32, then 64.
  size_t capacity = m_cells.empty() ? 16 : m_cells.size();
  while (capacity < 2 * n) capacity *= 2;
  if (capacity > m_cells.size()) Rehash(capacity);
}

template <class Cell, class Traits>
template <class Match>
Cell* EntryIndex::FlatTable<Cell, Traits>::Find(size_t hash, Match match) const {
  // Also covers a table with no cells, where the mask below would be computed from size zero.
  if (m_size == 0) return nullptr;
  const size_t mask = m_cells.size() - 1;
  // Linear probing from the home cell; Insert keeps the table at most half full, so a free cell
  // always ends the walk.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Cell& c = m_cells[i];
    if (Traits::Empty(c)) return nullptr;
    if (match(c)) return const_cast<Cell*>(&c);
  }
}

template <class Cell, class Traits>
Cell* EntryIndex::FlatTable<Cell, Traits>::Insert(const Cell& cell) {
  // Grows before the table would pass half full: with 16 cells the ninth insert (2 × 9 = 18 > 16)
  // doubles the table to 32. Duplicates are not checked for; callers look up first.
  if (2 * (m_size + 1) > m_cells.size()) Rehash(m_cells.empty() ? 16 : 2 * m_cells.size());
  const size_t mask = m_cells.size() - 1;
  size_t i = Traits::Hash(cell) & mask;
  while (!Traits::Empty(m_cells[i])) i = (i + 1) & mask;
  m_cells[i] = cell;
  ++m_size;
  return &m_cells[i];
}

// Backward shift: later cells of the probe run move up into the hole when
// their home lies at or before it, so no tombstones are needed.
template <class Cell, class Traits>
void EntryIndex::FlatTable<Cell, Traits>::Erase(Cell* c) {
  const size_t mask = m_cells.size() - 1;
  size_t hole = static_cast<size_t>(c - m_cells.data());
  for (size_t i = (hole + 1) & mask;; i = (i + 1) & mask) {
    Cell& next = m_cells[i];
    if (Traits::Empty(next)) break;
    size_t home = Traits::Hash(next) & mask;
    // Distance from home to i versus from home to the hole, on the ring.
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      m_cells[hole] = next;
      hole = i;
    }
  }
  m_cells[hole] = Cell();
  --m_size;
}

template <class Cell, class Traits>
void EntryIndex::FlatTable<Cell, Traits>::Clear() {
  std::vector<Cell>().swap(m_cells);
  m_size = 0;
}

template <class Cell, class Traits>
void EntryIndex::FlatTable<Cell, Traits>::Rehash(size_t capacity) {
  std::vector<Cell> cells(capacity);  // value-initialised: every cell free
  const size_t mask = capacity - 1;
  for (const Cell& c : m_cells) {
    if (Traits::Empty(c)) continue;
    size_t i = Traits::Hash(c) & mask;
    while (!Traits::Empty(cells[i])) i = (i + 1) & mask;
    cells[i] = c;
  }
  // Cell pointers obtained before this point into the old vector, which is released here.
  m_cells.swap(cells);
}

// ------------------------------------------------------------------ names

// FNV-1a over the ASCII-folded units.
size_t EntryIndex::HashName(const wchar_t* name) {
  uint64_t h = 14695981039346656037ull;
  for (const wchar_t* p = name; *p != 0; ++p) {
    h ^= static_cast<uint64_t>(static_cast<uint32_t>(AsciiLower(*p)));
    h *= 1099511628211ull;
  }
  // Folds the high half into the low half, so a 32-bit size_t keeps bits of both.
  return static_cast<size_t>(h ^ (h >> 32));
}

// The terminator is compared too, so a prefix never matches: "ab" against "abc" fails at 0 against
// 'c'.
bool EntryIndex::SameFolded(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
    if (*a == 0) return true;
  }
}

EntryIndex::NameCell* EntryIndex::FindName(const RunData& r, const wchar_t* name, size_t hash) const {
  return r.names.Find(hash, [&](const NameCell& c) { return c.hash == hash && SameFolded(c.name, name); });
}

EntryIndex::WhereCell* EntryIndex::FindWhere(const FILEENTRY* entry) const {
  return m_where.Find(HashPointer(entry), [&](const WhereCell& c) { return c.entry == entry; });
}

// Every finished step is undone in reverse if a later one throws, and the entry is deleted on any
// failure, so the entry is consumed whether or not Append succeeds. kNone marks "no slot" and so
// cannot be used as a slot number.
void EntryIndex::Append(Run run, FILEENTRY* entry, uint64_t tableBytes, uint64_t dataBytes) {
  RunData& r = m_runs[run];
  try {
    uint32_t slot = static_cast<uint32_t>(r.slots.size());
    if (slot >= kNone) throw std::bad_alloc();
    r.slots.push_back(Slot{entry, kNone, kNone, tableBytes, dataBytes});
    try {
      m_where.Insert(WhereCell{entry, static_cast<uint32_t>(run), slot});
      try {
        Link(run, slot, entry->name);
      } catch (...) {
        m_where.Erase(FindWhere(entry));
        throw;
      }
    } catch (...) {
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

// Leaves room for n entries in every structure, so n Appends after this make neither hash table
// rehash.
void EntryIndex::Reserve(Run run, size_t n) {
  RunData& r = m_runs[run];
  r.slots.reserve(r.slots.size() + n);
  r.names.Reserve(r.names.Size() + n);
  m_where.Reserve(m_where.Size() + n);
}

// Names equal after folding share one NameCell whose head and tail bound a doubly linked chain
// through the slots. The cell points at the head entry's name rather than holding a copy, and a
// null name is indexed as empty.
void EntryIndex::Link(uint32_t run, uint32_t slot, const wchar_t* name) {
  RunData& r = m_runs[run];
  const wchar_t* n = name ? name : L"";
  size_t hash = HashName(n);
  NameCell* c = FindName(r, n, hash);
  if (c == nullptr) {
    r.names.Insert(NameCell{hash, n, slot, slot});
    return;
  }
  // Later slots come later in enumeration: the new entry ends the chain.
  r.slots[c->tail].next = slot;
  r.slots[slot].prev = c->tail;
  c->tail = slot;
}

void EntryIndex::Unlink(uint32_t run, uint32_t slot) {
  RunData& r = m_runs[run];
  Slot& s = r.slots[slot];
  const wchar_t* n = s.entry->name;
  NameCell* c = FindName(r, n, HashName(n));
  if (c == nullptr) {
    // The name was changed in place since it was linked: find the chain by
    // its first slot.
    uint32_t head = slot;
    while (r.slots[head].prev != kNone) head = r.slots[head].prev;
    r.names.ForEach([&](NameCell& x) {
      if (x.head == head) c = &x;
    });
  }
  if (s.prev == kNone)
    c->head = s.next;
  else
    r.slots[s.prev].next = s.next;
  if (s.next == kNone)
    c->tail = s.prev;
  else
    r.slots[s.next].prev = s.prev;
  // When the head is removed the cell takes the new head's name pointer, because the old one
  // belongs to an entry that is about to be deleted.
  if (c->head == kNone)
    r.names.Erase(c);
  else if (s.prev == kNone)
    c->name = r.slots[c->head].entry->name;
  s.prev = s.next = kNone;
}

// Runs are searched in index order, and within a run the earliest-linked entry wins.
FILEENTRY* EntryIndex::Find(const wchar_t* name) const {
  const wchar_t* n = name ? name : L"";
  const size_t hash = HashName(n);
  for (const RunData& r : m_runs)
    if (const NameCell* c = FindName(r, n, hash)) return r.slots[c->head].entry;
  return nullptr;
}

// The folded lookup narrows the candidates and wcscmp then demands an exact match: "A.xml" and
// "a.xml" share one chain, but only one of them is returned.
FILEENTRY* EntryIndex::FindExact(const wchar_t* name) const {
  const wchar_t* n = name ? name : L"";
  const size_t hash = HashName(n);
  for (const RunData& r : m_runs) {
    const NameCell* c = FindName(r, n, hash);
    if (c == nullptr) continue;
    for (uint32_t s = c->head; s != kNone; s = r.slots[s].next)
      if (std::wcscmp(r.slots[s].entry->name, n) == 0) return r.slots[s].entry;
  }
  return nullptr;
}

bool EntryIndex::Contains(const FILEENTRY* entry) const {
  return entry != nullptr && FindWhere(entry) != nullptr;
}

bool EntryIndex::Erase(FILEENTRY* entry) {
  if (entry == nullptr) return false;
  const WhereCell* w = FindWhere(entry);
  if (w == nullptr) return false;
  EraseAt(w->run, w->slot);
  return true;
}

// The slot is left as a hole with a null entry, so the slot numbers held by links and by m_where
// stay valid. Compaction starts once holes outnumber live entries in a run of at least 64 slots:
// 64 slots with 31 live entries gives 33 holes.
void EntryIndex::EraseAt(uint32_t run, uint32_t slot) {
  RunData& r = m_runs[run];
  Slot& s = r.slots[slot];
  FILEENTRY* entry = s.entry;
  Unlink(run, slot);
  m_where.Erase(FindWhere(entry));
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
  // Maps an old slot number to its new one; every link points at a live slot, so it never reads a
  // hole's kNone.
  auto remap = [&](uint32_t s) { return s == kNone ? kNone : moved[s]; };
  for (uint32_t i = 0; i < slots.size(); ++i) {
    Slot& s = slots[i];
    s.prev = remap(s.prev);
    s.next = remap(s.next);
    FindWhere(s.entry)->slot = i;
  }
  r.names.ForEach([&](NameCell& c) {
    c.head = remap(c.head);
    c.tail = remap(c.tail);
  });
  r.slots.swap(slots);
}

// Each live added entry removes every read entry whose name folds to the same text, one chain head
// at a time. Only the read run's slots can be compacted by this, so the walk over the added run's
// slots stays valid.
void EntryIndex::DropReadNamedLikeAdded() {
  RunData& read = m_runs[kRead];
  const RunData& added = m_runs[kAdded];
  if (read.live == 0 || added.live == 0) return;
  for (const Slot& s : added.slots) {
    if (s.entry == nullptr) continue;
    const wchar_t* n = s.entry->name;
    const size_t hash = HashName(n);
    for (;;) {
      const NameCell* c = FindName(read, n, hash);
      if (c == nullptr) break;
      EraseAt(kRead, c->head);
    }
  }
}

void EntryIndex::Clear(Run run) {
  RunData& r = m_runs[run];
  // When the other run is empty the address table goes whole below.
  const bool whole = m_runs[1 - run].live == 0;
  for (Slot& s : r.slots) {
    if (s.entry == nullptr) continue;
    if (!whole) m_where.Erase(FindWhere(s.entry));
    m_tableBytes -= s.tableBytes;
    m_dataBytes -= s.dataBytes;
    DeleteFileEntry(s.entry);
  }
  r.slots.clear();
  r.names.Clear();
  r.live = 0;
  if (m_runs[0].live == 0 && m_runs[1].live == 0) m_where.Clear();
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

// Members are swapped one by one, so nothing is allocated and no entry is deleted.
void EntryIndex::Swap(EntryIndex& other) {
  for (int i = 0; i < 2; ++i) {
    m_runs[i].slots.swap(other.m_runs[i].slots);
    std::swap(m_runs[i].live, other.m_runs[i].live);
    m_runs[i].names.Swap(other.m_runs[i].names);
  }
  m_where.Swap(other.m_where);
  std::swap(m_tableBytes, other.m_tableBytes);
  std::swap(m_dataBytes, other.m_dataBytes);
}

}  // namespace access
}  // namespace tessel
