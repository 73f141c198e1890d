// The element tree: string store, attributes, elements and their containers.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <utility>
#include <vector>

#include "access/xml/xml_internal.h"
#include "tessel/access/xml/xml_document.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

namespace {

const wchar_t kEmpty[] = L"";

// Pages start small (most documents are small) and grow to 64K characters.
const size_t kFirstPage = 1024;
const size_t kMaxPage = 65536;

// Every getter passes its pointer through here, so a missing name, value or text is read as an
// empty string, never as null.
inline const wchar_t* NotNull(const wchar_t* s) { return s ? s : kEmpty; }

// Reserves a list's next slot before the page it will hold is allocated, so
// that a page is never allocated without a place to record it.
template <class V>
void RoomForOneMore(V& v, size_t extra) {
  // There is still room, so the next push_back cannot reallocate or throw; the list grows only
  // when full.
  if (v.size() < v.capacity()) return;
  try {
    v.reserve(v.size() * 2 + extra);
  } catch (const std::bad_alloc&) {
    // Allocation failure becomes the library's out-of-memory exception instead of std::bad_alloc.
    AtlThrow(kE_OUTOFMEMORY);
  }
}

// An element made without a parent or store cannot hold strings.
inline CXmlStringStore* Need(CXmlStringStore* store) {
  // Element and attribute setters call this first, so setting a string on a node with no store
  // throws invalid-argument before anything is written.
  if (!store) AtlThrow(kE_INVALIDARG);
  return store;
}

// Leading decimal integer with optional white space and sign, clamped to the
// 32-bit range (the width of long on the library's home platform).
long LenientLong(const wchar_t* s) {
  // Null reads as 0. Parsing stops at the first non-digit: "12abc" gives 12, and "abc" or "" gives
  // 0.
  if (!s) return 0;
  while (*s == L' ' || (*s >= L'\t' && *s <= L'\r')) ++s;
  bool neg = false;
  // Only one sign is taken. "--5" stops at the second '-' with no digits and gives 0.
  if (*s == L'+' || *s == L'-') neg = (*s++ == L'-');
  long long v = 0;
  while (*s >= L'0' && *s <= L'9') {
    v = v * 10 + (*s++ - L'0');
    // Clamping while reading keeps v from overflowing on long digit runs. The bound is one above
    // INT32_MAX so that "-2147483648" still negates to INT32_MIN exactly.
    if (v > 0x80000000LL) v = 0x80000000LL;
  }
  if (neg) v = -v;
  // Example: "99999999999" clamps to 2147483648 in the loop and ends as INT32_MAX; "-99999999999"
  // ends as INT32_MIN.
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<long>(v);
}

}  // namespace

// ------------------------------------------------------------------ string store

CXmlStringStore::CXmlStringStore()
    : m_cur(nullptr),
      m_left(0),
      m_pageSize(kFirstPage),
      m_reserved(0),
      m_sharedCur(nullptr),
      m_sharedLeft(0),
      m_nodeCur(nullptr),
      m_nodeLeft(0) {
  // A free list with size 0 is unclaimed; FreeNode gives it to the first new node size it sees.
  for (FreeList& f : m_free) {
    f.size = 0;
    f.head = nullptr;
  }
  for (void*& f : m_arrayFree) f = nullptr;
}

// Only raw memory is released here. Objects built in the node pages do not have their destructors
// run.
CXmlStringStore::~CXmlStringStore() {
  for (wchar_t* p : m_pages) std::free(p);
  for (char* p : m_nodePages) std::free(p);
  for (void* p : m_bigArrays) std::free(p);
  for (auto& r : m_sharedPages) std::free(r.first);
}

namespace {
const size_t kNodePage = 65536;
// Nodes hold pointers and ints only: 8-byte alignment is all they need.
inline size_t NodeSize(size_t size) { return (size + 7) & ~static_cast<size_t>(7); }
// Arrays above this size (bytes) come from the heap.
const size_t kBigArray = size_t(8) << 9;
// Front of a heap array: its index in the store's list, kept 8-byte aligned.
const size_t kBigHead = 8;
}  // namespace

// Rounds the size the same way FreeNode does, so a block freed for a type is found again by the
// next request for that type.
void* CXmlStringStore::AllocNode(size_t size) {
  size = NodeSize(size);
  for (FreeList& f : m_free) {
    // The first word of a free block links to the next one, so popping the head costs one read.
    if (f.size == size && f.head) {
      void* p = f.head;
      f.head = *static_cast<void**>(p);
      return p;
    }
  }
  // No recycled block of this size: carve a fresh one from the current node page.
  return TakeNode(size);
}

void* CXmlStringStore::TakeNode(size_t size) {
  // The rest of the old page is abandoned when the request does not fit; those bytes stay
  // allocated until the store is destroyed.
  if (size > m_nodeLeft) {
    // The slot is reserved before the page is allocated, so push_back cannot throw and leak a page
    // that was just taken.
    if (m_nodePages.size() == m_nodePages.capacity()) {
      try {
        m_nodePages.reserve(m_nodePages.size() * 2 + 16);
      } catch (const std::bad_alloc&) {
        AtlThrow(kE_OUTOFMEMORY);
      }
    }
    // A request larger than a page gets a page of exactly its size, which it fills at once.
    size_t pageSize = size > kNodePage ? size : kNodePage;
    m_nodeCur = static_cast<char*>(CMemBaseAlloc::ExpMalloc(pageSize));
    m_nodePages.push_back(m_nodeCur);
    m_nodeLeft = pageSize;
  }
  void* p = m_nodeCur;
  m_nodeCur += size;
  m_nodeLeft -= size;
  return p;
}

// Null is ignored. The block's first word becomes the list link, which the 8-byte rounding always
// leaves room for.
void CXmlStringStore::FreeNode(void* p, size_t size) {
  if (!p) return;
  size = NodeSize(size);
  for (FreeList& f : m_free) {
    // Takes the first list already holding this size, or else the first unclaimed list. With four
    // lists, at most four distinct sizes are recycled.
    if (f.size == size || f.size == 0) {
      f.size = size;
      *static_cast<void**>(p) = f.head;
      f.head = p;
      return;
    }
  }
  // More node sizes than lists: the block stays in its page until the store goes.
}

void* CXmlStringStore::AllocArray(size_t bytes) {
  // A zero-byte request still takes an 8-byte block, so every returned pointer is distinct and can
  // be freed.
  bytes = NodeSize(bytes ? bytes : 1);
  // Above 4096 bytes (8 << 9), arrays come from the heap with an 8-byte header in front.
  if (bytes > kBigArray) {
    if (m_bigArrays.size() == m_bigArrays.capacity()) {
      try {
        m_bigArrays.reserve(m_bigArrays.size() * 2 + 16);
      } catch (const std::bad_alloc&) {
        AtlThrow(kE_OUTOFMEMORY);
      }
    }
    // Keeps bytes + kBigHead from wrapping around.
    if (bytes > SIZE_MAX - kBigHead) AtlThrow(kE_OUTOFMEMORY);
    char* block = static_cast<char*>(CMemBaseAlloc::ExpMalloc(bytes + kBigHead));
    *reinterpret_cast<size_t*>(block) = m_bigArrays.size();
    m_bigArrays.push_back(block);
    return block + kBigHead;
  }
  // The smallest class whose blocks all hold bytes.
  unsigned k = 0;
  while ((size_t(8) << k) < bytes) ++k;
  // Class k holds only blocks of at least 8 << k bytes. Example: 24 bytes looks in class 2 (32
  // bytes), since class 1 blocks may be only 16.
  if (void* p = m_arrayFree[k]) {
    m_arrayFree[k] = *static_cast<void**>(p);
    return p;
  }
  // A fresh block is carved at exactly the rounded size, not the class size. FreeArray files it by
  // that size.
  return TakeNode(bytes);
}

void CXmlStringStore::FreeArray(void* p, size_t bytes) {
  if (!p) return;
  bytes = NodeSize(bytes ? bytes : 1);
  if (bytes > kBigArray) {
    // Steps back over the header AllocArray wrote to read the block's index.
    char* block = static_cast<char*>(p) - kBigHead;
    size_t at = *reinterpret_cast<size_t*>(block);
    // Swap-remove: the last block moves into the freed slot and its header is updated. This also
    // works when the freed block is the last one, because its header is written just before it is
    // freed.
    void* last = m_bigArrays.back();
    m_bigArrays[at] = last;
    *static_cast<size_t*>(last) = at;
    m_bigArrays.pop_back();
    std::free(block);
    return;
  }
  // The largest class the block holds.
  unsigned k = 0;
  while ((size_t(8) << (k + 1)) <= bytes) ++k;
  *static_cast<void**>(p) = m_arrayFree[k];
  // Example: a 24-byte block goes to class 1 (16 ≤ 24 < 32), so it serves only requests AllocArray
  // sends to class 1 or below.
  m_arrayFree[k] = p;
}

// Without a store the array comes from the heap. XmlArrayFree must get the same store pointer and,
// for a store, the same byte count that picks the class or heap path.
void* XmlArrayAlloc(CXmlStringStore* store, size_t bytes) {
  if (store) return store->AllocArray(bytes);
  return CMemBaseAlloc::ExpMalloc(bytes);
}

void XmlArrayFree(CXmlStringStore* store, void* p, size_t bytes) {
  if (store) {
    store->FreeArray(p, bytes);
  } else {
    std::free(p);
  }
}

wchar_t* CXmlStringStore::NewPage(size_t chars) {
  // Keeps chars * sizeof(wchar_t) from overflowing.
  if (chars > SIZE_MAX / sizeof(wchar_t)) AtlThrow(kE_OUTOFMEMORY);
  RoomForOneMore(m_pages, 16);
  wchar_t* p = static_cast<wchar_t*>(CMemBaseAlloc::ExpMalloc(chars * sizeof(wchar_t)));
  m_pages.push_back(p);
  // Counts whole pages, including any unused tail.
  m_reserved += chars;
  return p;
}

wchar_t* CXmlStringStore::Allocate(size_t chars) {
  // Zero is raised to one so that even an empty request returns a distinct pointer.
  if (chars == 0) chars = 1;
  if (chars <= m_left) {
    wchar_t* p = m_cur;
    m_cur += chars;
    m_left -= chars;
    return p;
  }
  // Large strings get a page of their own so the current page is not wasted.
  if (chars > m_pageSize / 4) return NewPage(chars);
  // Pages double from 1024 up to 65536 characters. The first page is not doubled, because the list
  // is still empty.
  if (m_pageSize < kMaxPage && !m_pages.empty()) m_pageSize *= 2;
  wchar_t* page = NewPage(m_pageSize);
  // The new page becomes current; the rest of the previous page is abandoned.
  m_cur = page + chars;
  m_left = m_pageSize - chars;
  return page;
}

// Shared strings use their own bump pointer and pages, so GiveBack and in-place rewrites of
// ordinary strings never touch them.
wchar_t* CXmlStringStore::AllocateShared(size_t chars) {
  if (chars == 0) chars = 1;
  if (chars > m_sharedLeft) {
    // Shared pages hold at least 4096 characters, or the whole request if it is larger.
    size_t pageChars = chars > kFirstPage * 4 ? chars : kFirstPage * 4;
    if (pageChars > SIZE_MAX / sizeof(wchar_t)) AtlThrow(kE_OUTOFMEMORY);
    RoomForOneMore(m_sharedPages, 4);
    wchar_t* page = static_cast<wchar_t*>(CMemBaseAlloc::ExpMalloc(pageChars * sizeof(wchar_t)));
    std::pair<wchar_t*, wchar_t*> range(page, page + pageChars);
    // Insertion keeps the ranges sorted by start address, which IsShared's binary search relies
    // on.
    m_sharedPages.insert(std::upper_bound(m_sharedPages.begin(), m_sharedPages.end(), range), range);
    m_reserved += pageChars;
    m_sharedCur = page;
    m_sharedLeft = pageChars;
  }
  wchar_t* p = m_sharedCur;
  m_sharedCur += chars;
  m_sharedLeft -= chars;
  return p;
}

bool CXmlStringStore::IsShared(const wchar_t* p) const {
  if (!p || m_sharedPages.empty()) return false;
  // The last page starting at or before p.
  auto it = std::upper_bound(m_sharedPages.begin(), m_sharedPages.end(), p,
                             [](const wchar_t* q, const std::pair<wchar_t*, wchar_t*>& r) { return q < r.first; });
  // p lies before every shared page.
  if (it == m_sharedPages.begin()) return false;
  --it;
  // Inside the nearest page that starts at or before p only if p is below that page's end.
  return p < it->second;
}

void CXmlStringStore::GiveBack(wchar_t* p, size_t had, size_t keep) {
  // Only the last allocation of the current page ends at m_cur (a string
  // with a page of its own is never followed by the current position).
  if (keep < had && p + had == m_cur) {
    m_cur = p + keep;
    m_left += had - keep;
  }
}

// Null or empty input yields null, which NotNull later reads as "".
wchar_t* CXmlStringStore::Duplicate(const wchar_t* s, size_t n) {
  if (!s || n == 0) return nullptr;
  // Keeps (n + 1) * sizeof(wchar_t) from overflowing.
  if (n >= SIZE_MAX / sizeof(wchar_t) - 1) AtlThrow(kE_OUTOFMEMORY);
  wchar_t* p = Allocate(n + 1);
  std::memcpy(p, s, n * sizeof(wchar_t));
  p[n] = 0;
  return p;
}

void CXmlStringStore::Assign(wchar_t*& slot, const wchar_t* s) {
  Assign(slot, s, s ? std::wcslen(s) : 0);
}

void CXmlStringStore::Assign(wchar_t*& slot, const wchar_t* s, size_t n) {
  if (!s || n == 0) {
    slot = nullptr;
    return;
  }
  // The old string's room is reused only if it is not shared and its length is at least n, since
  // its length bounds the room known to be there. Otherwise a new copy is made and the old room is
  // left in its page.
  if (slot && !IsShared(slot) && std::wcslen(slot) >= n) {
    // memmove: the new text may be a part of the old one.
    std::memmove(slot, s, n * sizeof(wchar_t));
    slot[n] = 0;
    return;
  }
  slot = Duplicate(s, n);
}

// ------------------------------------------------------------------ containers

CXmlElements::CXmlElements(CXmlElement* owner) : CXmlContainer<CXmlElement, CXmlElement>(owner) {}
CXmlElements::~CXmlElements() {}
CXmlAttributes::CXmlAttributes(CXmlElement* owner)
    : CXmlContainer<CXmlElement, CXmlAttribute>(owner) {}
CXmlAttributes::~CXmlAttributes() {}

// ------------------------------------------------------------------ attribute

CXmlAttribute::CXmlAttribute(CXmlElement* owner) : m_name(nullptr), m_value(nullptr), m_owner(owner) {}
CXmlAttribute::~CXmlAttribute() {}

// The attribute's memory comes from its owner's store (or the heap without one). DestroyItem frees
// it through the same owner's store, so m_owner must not change in between.
CXmlAttribute* CXmlAttribute::CreateItem(CXmlElement* owner) {
  return NewNode<CXmlAttribute>(owner ? owner->m_store : nullptr, owner);
}

void CXmlAttribute::DestroyItem(CXmlAttribute* item) {
  if (item) FreeNodeObject(item, item->m_owner ? item->m_owner->m_store : nullptr);
}

// Both getters return "" for a string that was never set.
const wchar_t* CXmlAttribute::GetAttrName() const { return NotNull(m_name); }
const wchar_t* CXmlAttribute::GetStrValue() const { return NotNull(m_value); }

// Setting a null or empty name clears it to null.
void CXmlAttribute::SetAttrName(const wchar_t* name) {
  Need(m_owner ? m_owner->m_store : nullptr)->Assign(m_name, name);
}
void CXmlAttribute::SetAttrValue(const wchar_t* value) {
  Need(m_owner ? m_owner->m_store : nullptr)->Assign(m_value, value);
}
void CXmlAttribute::SetAttrValue(int value) { SetAttrValue(Format(L"%d", value).c_str()); }
void CXmlAttribute::SetAttrValue(long value) { SetAttrValue(Format(L"%ld", value).c_str()); }
void CXmlAttribute::SetAttrValue(double value) { SetAttrValue(Format(L"%f", value).c_str()); }

int CXmlAttribute::GetIntValue() const { return static_cast<int>(LenientLong(m_value)); }
long CXmlAttribute::GetLngValue() const { return LenientLong(m_value); }
// wcstod reads the leading number; text with no number gives 0.0.
double CXmlAttribute::GetDblValue() const {
  if (!m_value) return 0.0;
  return std::wcstod(m_value, nullptr);
}

// Only the pointers are cleared. The strings stay in the store's pages until the store is
// released.
void CXmlAttribute::reset() {
  m_name = nullptr;
  m_value = nullptr;
}

// ------------------------------------------------------------------ element

CXmlElement::CXmlElement(CXmlElement* parent)
    : m_childs(nullptr),
      m_attrs(nullptr),
      m_text(nullptr),
      m_name(nullptr),
      m_parent(parent),
      m_store(parent ? parent->m_store : nullptr),
      m_type(node_element),
      m_addDoubleQuot(0) {}

// CreateItem passes the owner's store as both node memory and string store, so a child's node and
// its strings live in one store.
CXmlElement::CXmlElement(CXmlElement* parent, xml_node_type type, CXmlStringStore* store)
    : m_childs(nullptr),
      m_attrs(nullptr),
      m_text(nullptr),
      m_name(nullptr),
      m_parent(parent),
      m_store(store),
      m_type(type),
      m_addDoubleQuot(0) {}

// Frees the subtree and containers through the store; the strings stay in its pages.
CXmlElement::~CXmlElement() { reset(); }

CXmlElement* CXmlElement::CreateItem(CXmlElement* owner) {
  CXmlStringStore* store = owner ? owner->m_store : nullptr;
  return NewNode<CXmlElement>(store, owner, node_element, store);
}

void CXmlElement::DestroyItem(CXmlElement* item) {
  if (item) FreeNodeObject(item, item->m_store);
}

const wchar_t* CXmlElement::GetElementName() const { return NotNull(m_name); }
const wchar_t* CXmlElement::GetElementText() const { return NotNull(m_text); }
void CXmlElement::SetElementName(const wchar_t* name) { Need(m_store)->Assign(m_name, name); }
void CXmlElement::SetElementText(const wchar_t* text) { Need(m_store)->Assign(m_text, text); }

// Turning the flag off only restores the type; the name "xml" set when it was turned on is kept.
void CXmlElement::SetIsDeclaration(int on) {
  if (on) {
    m_type = node_declaration;
    SetElementName(L"xml");
  } else {
    m_type = node_element;
  }
}

// The container is created lazily. With create 0, the result is null for an element that never had
// children.
CXmlElements* CXmlElement::GetChildElements(int create) {
  if (!m_childs && create) {
    m_childs = NewNode<CXmlElements>(m_store, this);
  }
  return m_childs;
}

CXmlAttributes* CXmlElement::GetAttributes(int create) {
  if (!m_attrs && create) {
    m_attrs = NewNode<CXmlAttributes>(m_store, this);
  }
  return m_attrs;
}

// Both counts are 0 when the container was never created.
int CXmlElement::GetChildElementCount() const { return m_childs ? m_childs->GetCount() : 0; }
int CXmlElement::GetAttributeCount() const { return m_attrs ? m_attrs->GetCount() : 0; }

CXmlElement* CXmlElement::GetChildElementAt(const wchar_t* name, int create) {
  const wchar_t* key = NotNull(name);
  int n = GetChildElementCount();
  for (int i = 0; i < n; ++i) {
    CXmlElement* c = m_childs->GetAt(i);
    // The match ignores ASCII case and the first match wins, so later children with the same name
    // are never returned here.
    if (AsciiEqualNoCase(c->GetElementName(), key)) return c;
  }
  if (!create) return nullptr;
  // A null name creates a child whose name is cleared, since Assign stores null for empty text.
  CXmlElement* c = GetChildElements(1)->Add();
  c->SetElementName(key);
  return c;
}

CXmlAttribute* CXmlElement::GetAttributeAt(const wchar_t* name, int create) {
  int index = 0;
  if (FindAttribute(name, index)) return m_attrs->GetAt(index);
  if (!create) return nullptr;
  CXmlAttribute* a = GetAttributes(1)->Add();
  a->SetAttrName(name);
  return a;
}

// Returns 1 and sets index for the first case-insensitive match; leaves index unchanged and
// returns 0 when there is none.
int CXmlElement::FindAttribute(const wchar_t* name, int& index) const {
  const wchar_t* key = NotNull(name);
  int n = GetAttributeCount();
  for (int i = 0; i < n; ++i) {
    if (AsciiEqualNoCase(m_attrs->GetAt(i)->GetAttrName(), key)) {
      index = i;
      return 1;
    }
  }
  return 0;
}

// The default is returned only for a missing attribute. A present attribute with no value gives
// "".
const wchar_t* CXmlElement::GetAttrValue(const wchar_t* name, const wchar_t* defaultValue) const {
  int index = 0;
  if (FindAttribute(name, index)) return m_attrs->GetAt(index)->GetStrValue();
  return defaultValue;
}

// Replaces the first attribute with this name, or appends one if there is none.
void CXmlElement::SetAttrValue(const wchar_t* name, const wchar_t* value) {
  GetAttributeAt(name, 1)->SetAttrValue(value);
}

// Always appends, even when an attribute with this name exists. Lookups then find only the first
// one.
void CXmlElement::AddAttrValue(const wchar_t* name, const wchar_t* value) {
  CXmlAttribute* a = GetAttributes(1)->Add();
  a->SetAttrName(name);
  a->SetAttrValue(value);
}

// Copies what one element holds, without its children.
static void CopyOne(CXmlElement* dst, CXmlElement* src) {
  // Goes through the setters, so dst's store holds the copies and dst needs a store.
  dst->SetElementName(src->GetElementName());
  dst->SetElementText(src->GetElementText());
  dst->SetType(src->GetType());
  dst->SetIsAddDoubleQuot(src->GetIsAddDoubleQuot());
  int n = src->GetAttributeCount();
  if (n) {
    CXmlAttributes* from = src->GetAttributes(0);
    CXmlAttributes* to = dst->GetAttributes(1);
    // Reserving first lets the loop add n attributes without growing the array step by step.
    to->Reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      CXmlAttribute* a = to->Add();
      a->SetAttrName(from->GetAt(i)->GetAttrName());
      a->SetAttrValue(from->GetAt(i)->GetStrValue());
    }
  }
}

// Walks e's parent chain; an element is not its own ancestor.
static bool IsAncestor(const CXmlElement* ancestor, const CXmlElement* e) {
  for (const CXmlElement* p = e->GetParent(); p; p = p->GetParent())
    if (p == ancestor) return true;
  return false;
}

void CXmlElement::CopyFrom(CXmlElement* source) {
  if (source == this) return;
  if (source && (IsAncestor(this, source) || IsAncestor(source, this))) {
    // A descendant source would be destroyed by reset; an ancestor source
    // would grow with each copy appended to it. Copy it aside first.
    CXmlStringStore store;
    // The store is declared before the copy, so the copy's destructor (which frees nodes into the
    // store) runs while the store still exists.
    CXmlElement copy(nullptr, node_element, &store);
    copy.CopyFrom(source);
    CopyFrom(&copy);
    return;
  }
  // Runs only after the overlap check above, so source is never inside the subtree that reset
  // frees.
  reset();
  if (!source) return;
  CopyOne(this, source);
  // Depth-first without recursion: deep trees must not exhaust the stack.
  std::vector<std::pair<CXmlElement*, CXmlElement*> > work;
  // Each work pair is a source element whose children still have to be copied into the destination
  // element paired with it.
  work.push_back(std::make_pair(source, this));
  while (!work.empty()) {
    CXmlElement* src = work.back().first;
    CXmlElement* dst = work.back().second;
    work.pop_back();
    int n = src->GetChildElementCount();
    if (!n) continue;
    CXmlElements* to = dst->GetChildElements(1);
    to->Reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      // The count is nonzero here, so m_childs is not null.
      CXmlElement* s = src->m_childs->GetAt(i);
      CXmlElement* d = to->Add();
      CopyOne(d, s);
      // Only children that have children of their own are pushed; leaves are finished by CopyOne.
      if (s->GetChildElementCount()) work.push_back(std::make_pair(s, d));
    }
  }
}

void CXmlElement::reset() {
  if (m_childs) {
    // Tear the subtree down without recursion and without allocating: walk to
    // a leaf through the last children, delete it, climb back.
    CXmlElement* cur = this;
    // Each pass either detaches one child from cur or, once cur is empty, frees cur and climbs to
    // its parent. The loop ends when it climbs back to this element.
    for (;;) {
      CXmlElements* kids = cur->m_childs;
      if (kids && kids->GetCount() > 0) {
        CXmlElement* c = kids->Items()[kids->GetCount() - 1];
        kids->PopLast();
        if (c->m_childs && c->m_childs->GetCount() > 0) {
          // The climb back follows m_parent, so it is set to the node being descended from.
          c->m_parent = cur;
          cur = c;
        } else {
          DestroyItem(c);
        }
        continue;
      }
      // This element is not freed; only its container and attributes are freed below.
      if (cur == this) break;
      CXmlElement* up = cur->m_parent;
      DestroyItem(cur);
      cur = up;
    }
    FreeNodeObject(m_childs, m_store);
    m_childs = nullptr;
  }
  FreeNodeObject(m_attrs, m_store);
  m_attrs = nullptr;
  // Text and name are only cleared, since their room belongs to the store's pages.
  m_text = nullptr;
  m_name = nullptr;
}

// The text is wrapped as-is; embedded quotes are not escaped.
CString CXmlElement::AddDoubleQuot(const wchar_t* text) {
  CString s(L"\"");
  s += NotNull(text);
  s += L'"';
  return s;
}

CString CXmlElement::DelDoubleQuot(const wchar_t* text) {
  CString s(NotNull(text));
  // Strips only one pair of outer quotes, and only if both ends are quotes; a lone quote of length
  // 1 is kept.
  if (s.size() >= 2 && s.front() == L'"' && s.back() == L'"') s = s.substr(1, s.size() - 2);
  static const wchar_t kQuot[] = L"<QUOT>";
  size_t pos = 0;
  while ((pos = s.find(kQuot, pos)) != CString::npos) {
    // Each six-character marker becomes one '"'. Example: "a<QUOT>b" becomes a"b.
    s.replace(pos, 6, 1, L'"');
    // Searching resumes after the inserted quote, so a replacement is never scanned again.
    ++pos;
  }
  return s;
}

// Writes this element and its subtree without indentation, replacing out's contents, and always
// returns 1.
int CXmlElement::GetXmlString(CString& out, CString*) {
  out.clear();
  WriteElementText(this, out, false);
  return 1;
}

}  // namespace access
}  // namespace tessel
