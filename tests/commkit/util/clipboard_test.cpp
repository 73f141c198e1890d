// The clipboard history: its bound, matching the newest item, deleting items,
// and objects copied into an item and restored from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/tessel.h"

using namespace tessel;
using namespace tessel::access;
using tessel::commkit::CClipboardItem;
using tessel::commkit::CClipboardManager;

namespace {

std::vector<std::wstring> Types(CClipboardManager& m) {
  // The data types oldest first; empties the manager on the way.
  std::vector<std::wstring> out;
  while (CClipboardItem* item = m.GetLastItem()) {
    // Items come newest first, so inserting each one at the front yields oldest first.
    out.insert(out.begin(), item->GetDataType());
    m.DeleteLastItem();
  }
  return out;
}

// Saves and loads a single attribute, so a copy into a clipboard item and back can be compared.
class Row : public IXmdStorage {
 public:
  void load(CXmlElement* root) override { code = root->GetAttrValue(L"code"); }
  void save(CXmlElement* root) override { root->SetAttrValue(L"code", code.c_str()); }
  std::wstring code;
};

}  // namespace

TEST(Clipboard, HistoryKeepsTheNewestItems) {
  struct Case {
    int max;
    int added;
    std::vector<std::wstring> kept;
  } cases[] = {
      {2, 3, {L"t1", L"t2"}},
      {0, 3, {L"t2"}},
      {1, 1, {L"t0"}},
      {5, 3, {L"t0", L"t1", L"t2"}},
      {-1, 4, {L"t0", L"t1", L"t2", L"t3"}},  // no positive bound: nothing dropped
  };
  // Once the bound is passed the oldest items go. A bound of 0 still keeps the newest item, and a
  // negative bound keeps all of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    CClipboardManager m(c.max);
    for (int i = 0; i < c.added; ++i) m.NewClipboardItem(L"t" + std::to_wstring(i));
    // The count is checked before Types, which empties the manager.
    EXPECT_EQ(static_cast<int>(c.kept.size()), m.GetCount());
    EXPECT_EQ(c.kept, Types(m));
    EXPECT_EQ(0, m.GetCount());
  }
}

TEST(Clipboard, MatchingAndDeleting) {
  CClipboardManager m(4);
  EXPECT_FALSE(m.MatchLastItem(L"Row"));
  EXPECT_EQ(nullptr, m.GetLastItem());
  m.DeleteLastItem();  // nothing to delete
  CClipboardItem* a = m.NewClipboardItem(L"Row");
  CClipboardItem* b = m.NewClipboardItem(L"Tree");
  CClipboardItem* c = m.NewClipboardItem(L"Row");
  EXPECT_TRUE(m.MatchLastItem(L"Row"));
  // Matching is case-sensitive and looks only at the newest item.
  EXPECT_FALSE(m.MatchLastItem(L"row"));
  EXPECT_FALSE(m.MatchLastItem(L"Tree"));

  CClipboardManager other(2);
  CClipboardItem* foreign = other.NewClipboardItem(L"Row");
  // A pointer owned by another manager, or null, is ignored, and the other manager keeps its item.
  m.DeleteItemOfPtr(foreign);
  m.DeleteItemOfPtr(nullptr);
  EXPECT_EQ(3, m.GetCount());
  EXPECT_EQ(1, other.GetCount());

  // Removing a middle item leaves the newest in place.
  m.DeleteItemOfPtr(b);
  EXPECT_EQ(2, m.GetCount());
  EXPECT_EQ(c, m.GetLastItem());
  m.DeleteItemOfPtr(c);
  EXPECT_EQ(a, m.GetLastItem());
  m.Clear();
  EXPECT_EQ(0, m.GetCount());
  EXPECT_FALSE(m.MatchLastItem(L"Row"));
}

TEST(Clipboard, ObjectsCopyInAndRestoreOut) {
  CClipboardManager m(3);
  Row source;
  source.code = L"01-02 编码";
  CClipboardItem* item = m.NewClipboardItem(L"Row");
  item->GetDocument()->GetElementRoot()->SetAttrValue(L"stale", L"1");
  item->CopyFromStorage(&source);
  // Copying in starts from an empty root, so attributes set before it are gone.
  EXPECT_EQ(std::wstring(L""), item->GetDocument()->GetElementRoot()->GetAttrValue(L"stale"));

  CXmlDocument* annex = item->GetAnnexInfo();
  ASSERT_NE(nullptr, annex);
  annex->GetElementRoot()->SetAttrValue(L"from", L"sheet1");
  // The annex is a document of its own, and each call returns the same one.
  EXPECT_EQ(annex, item->GetAnnexInfo());
  EXPECT_NE(annex, item->GetDocument());

  ASSERT_TRUE(m.MatchLastItem(L"Row"));
  Row target;
  m.GetLastItem()->RestoreToStorage(&target);
  // The non-ASCII code survives the round trip through the item's document.
  EXPECT_EQ(source.code, target.code);
  EXPECT_EQ(std::wstring(L"sheet1"), m.GetLastItem()->GetAnnexInfo()->GetElementRoot()->GetAttrValue(L"from"));
}
