// The entries of a package: two runs in enumeration order (those read from
// its file, then those added since), indexed by ASCII-case-folded name and
// by address, so that lookup, adding and removing cost O(1) on average
// however many entries there are. Lookup by name gives the first entry of
// that name in enumeration order, as a scan would. Not synchronised: the
// package holds whatever lock guards its entries.
#ifndef TESSEL_ACCESS_PACKAGE_ENTRY_INDEX_H
#define TESSEL_ACCESS_PACKAGE_ENTRY_INDEX_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tessel/access/package/file_package.h"

namespace tessel {
namespace access {

class EntryIndex {
 public:
  enum Run { kRead = 0, kAdded = 1 };

  EntryIndex() = default;
  // Frees every entry still held.
  ~EntryIndex();
  EntryIndex(const EntryIndex&) = delete;
  EntryIndex& operator=(const EntryIndex&) = delete;

  // Takes entry over at the end of run. tableBytes and dataBytes are what it
  // adds to the package's table and data (summed in TableBytes/DataBytes).
  // When the index cannot grow the entry is freed and the failure goes on.
  void Append(Run run, FILEENTRY* entry, uint64_t tableBytes = 0, uint64_t dataBytes = 0);
  // Room for n more entries in run (a table about to be loaded).
  void Reserve(Run run, size_t n);
  // The first entry whose name equals name ignoring ASCII case (null reads
  // as ""), read entries before added ones; null when none.
  FILEENTRY* Find(const wchar_t* name) const;
  // The first entry whose name equals name exactly.
  FILEENTRY* FindExact(const wchar_t* name) const;
  // Whether entry (null is never one) is held.
  bool Contains(const FILEENTRY* entry) const;
  // Takes entry out and frees it; false when it is not held.
  bool Erase(FILEENTRY* entry);
  // Frees the read entries named like an added one (ASCII case ignored):
  // entries added while a package was closed win over its file's.
  void DropReadNamedLikeAdded();
  // Frees every entry of run (or of both).
  void Clear(Run run);
  void Clear();

  size_t Count() const { return m_runs[0].live + m_runs[1].live; }
  size_t Count(Run run) const { return m_runs[run].live; }
  uint64_t TableBytes() const { return m_tableBytes; }
  uint64_t DataBytes() const { return m_dataBytes; }
  // The entries of run, or of both runs, in enumeration order.
  std::vector<FILEENTRY*> Entries(Run run) const;
  std::vector<FILEENTRY*> Entries() const;
  // Appends both runs in order to out.
  void AppendTo(std::vector<FILEENTRY*>* out) const;

  void Swap(EntryIndex& other);

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  // Open addressing with linear probing and backward-shift deletion: one
  // array of small cells, so a lookup among 100,000 names touches a cache
  // line or two instead of a chain of nodes. Traits::Empty marks free cells.
  template <class Cell, class Traits>
  class FlatTable {
   public:
    size_t Size() const { return m_size; }
    // Room for n cells in all without growing.
    void Reserve(size_t n);
    template <class Match>
    Cell* Find(size_t hash, Match match) const;
    // Adds a cell (its key not present); may grow, so cell pointers held
    // across it go stale. Throws std::bad_alloc.
    Cell* Insert(const Cell& c);
    void Erase(Cell* c);
    void Clear();
    void Swap(FlatTable& o) {
      m_cells.swap(o.m_cells);
      std::swap(m_size, o.m_size);
    }
    template <class Fn>
    void ForEach(Fn fn) {
      for (Cell& c : m_cells)
        if (!Traits::Empty(c)) fn(c);
    }

   private:
    void Rehash(size_t capacity);
    std::vector<Cell> m_cells;  // a power of two in size, at most half full
    size_t m_size = 0;
  };

  // The chain of one folded name: its hash, the text of its first entry (no
  // copy of the name is kept; the text moves to the next entry when the
  // first one goes) and the slots of its first and last entry.
  struct NameCell {
    size_t hash;
    const wchar_t* name;  // null: a free cell
    uint32_t head, tail;
  };
  struct NameTraits {
    static bool Empty(const NameCell& c) { return c.name == nullptr; }
    static size_t Hash(const NameCell& c) { return c.hash; }
  };
  using NameTable = FlatTable<NameCell, NameTraits>;

  struct WhereCell {
    const FILEENTRY* entry;  // null: a free cell
    uint32_t run, slot;
  };
  struct WhereTraits {
    static bool Empty(const WhereCell& c) { return c.entry == nullptr; }
    static size_t Hash(const WhereCell& c) { return HashPointer(c.entry); }
  };
  using WhereTable = FlatTable<WhereCell, WhereTraits>;

  struct Slot {
    FILEENTRY* entry;     // null once erased
    uint32_t prev, next;  // neighbours of the same name in this run
    uint64_t tableBytes, dataBytes;
  };
  struct RunData {
    std::vector<Slot> slots;  // in order, with holes where entries were erased
    size_t live = 0;
    NameTable names;
  };

  static size_t HashName(const wchar_t* name);
  static bool SameFolded(const wchar_t* a, const wchar_t* b);
  static size_t HashPointer(const void* p) {
    uint64_t x = reinterpret_cast<uintptr_t>(p);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
  NameCell* FindName(const RunData& r, const wchar_t* name, size_t hash) const;
  WhereCell* FindWhere(const FILEENTRY* entry) const;
  void Link(uint32_t run, uint32_t slot, const wchar_t* name);
  void Unlink(uint32_t run, uint32_t slot);
  void EraseAt(uint32_t run, uint32_t slot);
  void Compact(uint32_t run);

  RunData m_runs[2];
  WhereTable m_where;
  uint64_t m_tableBytes = 0, m_dataBytes = 0;
};

}  // namespace access
}  // namespace tessel

#endif
