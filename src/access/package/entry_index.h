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
#include <unordered_map>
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
  struct Chain {
    uint32_t head, tail;  // slots of the first and last entry of one folded name
  };
  // A name by its folded hash and the text of the chain's first entry (no
  // copy of the name is kept; the text moves to the next entry when the
  // first one goes).
  struct NameKey {
    size_t hash;
    mutable const wchar_t* name;
  };
  struct NameHash {
    size_t operator()(const NameKey& k) const { return k.hash; }
  };
  struct NameEqual {
    bool operator()(const NameKey& a, const NameKey& b) const;
  };
  using NameMap = std::unordered_map<NameKey, Chain, NameHash, NameEqual>;
  struct Slot {
    FILEENTRY* entry;             // null once erased
    NameMap::value_type* chain;   // elements of an unordered_map never move
    uint32_t prev, next;          // neighbours of the same name in this run
    uint64_t tableBytes, dataBytes;
  };
  struct RunData {
    std::vector<Slot> slots;  // in order, with holes where entries were erased
    size_t live = 0;
    NameMap names;
  };
  struct Where {
    uint32_t run, slot;
  };

  static NameKey Key(const wchar_t* name);
  void Link(uint32_t run, uint32_t slot, const wchar_t* name);
  void Unlink(uint32_t run, uint32_t slot);
  void EraseAt(uint32_t run, uint32_t slot);
  void Compact(uint32_t run);

  RunData m_runs[2];
  std::unordered_map<const FILEENTRY*, Where> m_where;
  uint64_t m_tableBytes = 0, m_dataBytes = 0;
};

}  // namespace access
}  // namespace tessel

#endif
