// The report data document, its records, its file layout and the
// record-by-record reader.
#include "tessel/access/report/trpt_document.h"

#include <cmath>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <string>

#include "platform/platform.h"
#include "tessel/commkit/util/data_convert.h"
#include "tessel/foundation/exception.h"

namespace tessel {
namespace access {

using commkit::DataConvert;

namespace {

// Written first by SaveTrptFieldAndTag; loading reads this text back but does not compare it.
const wchar_t kHeader[] = L"<VELTO REPORTDATA>";
// Loading refuses any file whose stored version differs from this one.
const long kVersion = 3;
const wchar_t kFieldMarker[] = L"<FIELD DEFINES>";
const wchar_t kTagMarker[] = L"<RECORD TAGS>";
const wchar_t kRecordMarker[] = L"<DATA RECORDS>";
// Starts the optional list of page-title record positions written after all records.
const wchar_t kPageTitleMarker[] = L"页面标题";
// Always the last item written; loading stops at whatever marker follows the records unless it is
// the page-title one.
const wchar_t kEndMarker[] = L"<END>";

const wchar_t kVersionMismatch[] = L"数据文件版本不匹配，请重新生成报表。";
const wchar_t kNullStream[] = L"stream：空指针";
const wchar_t kTruncated[] = L"报表数据文件不完整：数据提前结束";
const wchar_t kBadFieldIndex[] = L"报表数据文件已损坏：字段序号超出字段定义";
const wchar_t kBadFieldType[] = L"报表数据文件已损坏：字段类型无效";
const wchar_t kBadCount[] = L"报表数据文件已损坏：数量超出数据长度";
const wchar_t kWriteFailed[] = L"写入报表数据失败";

// Fewest bytes one item of a list can take in the file: a text is at least
// its 4-byte header, an integer 4 bytes.
const uint64_t kMinFieldDef = 4 + 4 + 4 + 4 + 4 + 4 + 4;
// Two text headers and the record index.
const uint64_t kMinTag = 4 + 4 + 4;
// The new-page flag and the value count.
const uint64_t kMinRecord = 4 + 4;
// The definition index and the text header of the value.
const uint64_t kMinValue = 4 + 4;
// One record position in the page-title list.
const uint64_t kMinIndex = 4;

// Values store the definition index in 8 bits; 255 means "no definition".
const size_t kMaxValueFields = 255;

// Reads through another stream and turns every short read into a failure, so
// a truncated file never yields zero-filled items. The typed decoding is the
// base class's.
class CheckedReadStream : public IDataReadStream {
 public:
  // Does not own the inner stream; it must outlive this wrapper.
  explicit CheckedReadStream(IDataReadStream* inner) : m_inner(inner) {}

  // The typed reads of the base class go through here, so any short read throws before a partial
  // value is decoded.
  int Read(void* buffer, unsigned long count, unsigned long& read) override {
    read = 0;
    m_inner->Read(buffer, count, read);
    if (read < count) throw Exception(kTruncated);
    read = count;
    return 1;
  }

  // Bytes left, when the stream can tell.
  bool Remaining(uint64_t* left) {
    // Only random-access streams can report a length; for others the count checks are skipped.
    IRandomReadStream* r = dynamic_cast<IRandomReadStream*>(m_inner);
    if (!r) return false;
    uint64_t length = r->GetLength();
    uint64_t pos = r->GetPosition();
    *left = pos < length ? length - pos : 0;
    return true;
  }

  // Returns an owned copy of the decoded text.
  CString ReadText() { return CString(ReadString()); }

 private:
  IDataReadStream* m_inner;
};

// The stream to read from: the given one when it already checks, else a
// checking wrapper around it.
class Guarded {
 public:
  // When the stream is already a checking one it is used directly, so nested loaders passed get()
  // do not wrap twice.
  explicit Guarded(IDataReadStream* s)
      : m_given(dynamic_cast<CheckedReadStream*>(s)), m_local(s) {
    if (!s) throw Exception(kNullStream);
  }
  CheckedReadStream* operator->() { return m_given ? m_given : &m_local; }
  CheckedReadStream* get() { return m_given ? m_given : &m_local; }

 private:
  CheckedReadStream* m_given;
  CheckedReadStream m_local;
};

// Refuses a count whose items cannot fit in what the stream has left, before
// anything is allocated or looped over.
void CheckCount(CheckedReadStream* in, uint64_t count, uint64_t minBytes, const wchar_t* what) {
  uint64_t left = 0;
  // For example, 1000 definitions need at least 28000 bytes; with 500 left the count is refused
  // with both numbers in the detail.
  if (in->Remaining(&left) && count * minBytes > left) {
    CString detail = CString(what) + L" " + std::to_wstring(count) + L"，剩余字节 " +
                     std::to_wstring(left);
    throw Exception(kBadCount, detail.c_str());
  }
}

// Any write call that reports zero throws, so a save stops at the first failed write.
void Put(int result) {
  if (!result) throw Exception(kWriteFailed);
}

// For example, 3.9 gives 3, -3.9 gives -3, 3e9 gives the largest int32 and NaN gives 0.
int32_t ClampToInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);  // truncates toward zero
}

// Parses leading decimal digits and clamps to 32 bits. For example, "12x" gives 12, "abc" gives 0
// and "9999999999" gives the largest int32.
int32_t TextToLong(const wchar_t* text) {
  if (!text) return 0;
  long long v = std::wcstoll(text, nullptr, 10);
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

double TextToDouble(const wchar_t* text) { return text ? std::wcstod(text, nullptr) : 0.0; }

// Every value is stored in the file as text in this form, whatever its type; a null string becomes
// empty.
CString ValueText(const CTrptDocumentBase::tagFIELDVAL& v) {
  switch (v.type) {
    case CTrptDocumentBase::ftLong: return DataConvert::Long2Text(v.lVal);
    case CTrptDocumentBase::ftDouble: return DataConvert::Float2TextEx(v.dblVal, -1, false);
    default: return v.strVal ? CString(v.strVal) : CString();
  }
}

// A file read stream that closes the handle it was given.
class OwnedFileReadStream : public CFileDataReadStream {
 public:
  explicit OwnedFileReadStream(void* file) : CFileDataReadStream(file), m_handle(file) {}
  ~OwnedFileReadStream() override { platform::CloseFile(m_handle); }

 private:
  void* m_handle;
};

// A null path becomes an empty one. A failed open throws with the platform's text for the last
// error.
void* OpenForRead(const wchar_t* path) {
  void* file = platform::OpenFile(path ? path : L"", platform::kAccessRead, platform::kShareRead,
                                  platform::kOpenExisting);
  if (!file) throw Exception(platform::ErrorText(platform::LastError()).c_str());
  return file;
}

// The definition a value of that name refers to, and the name it keeps.
struct ResolvedField {
  // A found definition lends its own name; otherwise the given name is copied into scratch and
  // used with index 255.
  ResolvedField(CTrptDocumentBase* doc, const wchar_t* n) : name(nullptr) {
    index = doc->ResolveFieldIndex(n, &name);
    if (!name) {
      scratch = n ? n : L"";
      name = &scratch;
    }
  }
  uint8_t index;
  const CString* name;
  CString scratch;
};

// Records are always made here as CTrptRecord itself, and CopyFrom is the
// type's only virtual slot (hosts rely on that layout), so the exact type is
// destroyed.
void DestroyRecord(CTrptRecord* r) {
  if (!r) return;
  // The qualified call runs CTrptRecord's own destructor without virtual dispatch, and the memory
  // is then freed to match the plain new in InsertRecordItem.
  r->CTrptRecord::~CTrptRecord();
  ::operator delete(r);
}

}  // namespace

// ------------------------------------------------------------------ CTrptDocumentBase

CTrptDocumentBase::CTrptDocumentBase() {}

CTrptDocumentBase::~CTrptDocumentBase() {}

// Appends the definition with its position as its index, so the order of calls fixes every index.
// A null name or third text becomes empty, and a null caption takes the name. Names are not
// checked for duplicates; FindFieldDef returns the first match.
void CTrptDocumentBase::AddFieldDef(FieldTypeEnum type, const wchar_t* name, const wchar_t* caption,
                                    const wchar_t* thirdText, int first, int second, bool flag) {
  FIELDDEF def;
  def.index = static_cast<int>(m_fieldDefs.size());
  def.type = type;
  def.name = name ? name : L"";
  def.caption = caption ? caption : def.name.c_str();
  def.thirdText = thirdText ? thirdText : L"";
  def.first = first;
  def.second = second;
  def.flag = flag;
  m_fieldDefs.push_back(def);
}

int CTrptDocumentBase::GetFieldCount() { return static_cast<int>(m_fieldDefs.size()); }

const CTrptDocumentBase::FIELDDEF& CTrptDocumentBase::GetFieldDef(int index) {
  if (index < 0 || static_cast<size_t>(index) >= m_fieldDefs.size()) AtlThrow(kE_INVALIDARG);
  return m_fieldDefs[static_cast<size_t>(index)];
}

// Linear search that returns the first definition whose name matches. On a miss, or a null name,
// index is left untouched.
bool CTrptDocumentBase::FindFieldDef(const wchar_t* name, int& index) {
  if (!name) return false;
  for (size_t i = 0; i < m_fieldDefs.size(); ++i) {
    if (DataConvert::StringEqual(m_fieldDefs[i].name.c_str(), name)) {
      index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

void CTrptDocumentBase::DeleteAllField() { m_fieldDefs.clear(); }

// Returns 255 when the name is unknown or its definition sits at 255 or later. For example, a
// match at definition 300 gives 255 and a null name pointer.
uint8_t CTrptDocumentBase::ResolveFieldIndex(const wchar_t* name, const CString** fieldName) {
  int index = -1;
  // A definition past the 8-bit index cannot be referred to by a value.
  if (FindFieldDef(name, index) && static_cast<size_t>(index) < kMaxValueFields) {
    if (fieldName) *fieldName = &m_fieldDefs[static_cast<size_t>(index)].name;
    return static_cast<uint8_t>(index);
  }
  if (fieldName) *fieldName = nullptr;
  return static_cast<uint8_t>(kMaxValueFields);
}

// ---- tags

void CTrptDocumentBase::AddRecordTag(const wchar_t* type, const wchar_t* name,
                                     unsigned int recordIndex) {
  // Keeps one name per type and record index, so adding the same pair again replaces the name. A
  // null type or name is filed as an empty text.
  m_tags[type ? type : L""][recordIndex] = name ? name : L"";
}

// Succeeds only when the type exists and holds that record index; tag is left untouched otherwise.
bool CTrptDocumentBase::LookupRecordTag(unsigned int recordIndex, const wchar_t* type,
                                        RECORDTAG& tag) {
  auto t = m_tags.find(type ? type : L"");
  if (t == m_tags.end()) return false;
  auto r = t->second.find(recordIndex);
  if (r == t->second.end()) return false;
  tag.type = t->first;
  tag.name = r->second;
  tag.recordIndex = recordIndex;
  return true;
}

// Returns the first type holding the record, in the tag container's iteration order.
bool CTrptDocumentBase::LookupRecordTag(unsigned int recordIndex, RECORDTAG& tag) {
  for (auto& t : m_tags) {
    auto r = t.second.find(recordIndex);
    if (r != t.second.end()) {
      tag.type = t.first;
      tag.name = r->second;
      tag.recordIndex = recordIndex;
      return true;
    }
  }
  return false;
}

// Returns the first record of the type whose name matches, in the inner container's order.
bool CTrptDocumentBase::LookupRecordTag(const wchar_t* type, const wchar_t* name,
                                        unsigned int& recordIndex) {
  auto t = m_tags.find(type ? type : L"");
  if (t == m_tags.end()) return false;
  const wchar_t* n = name ? name : L"";
  for (auto& r : t->second) {
    if (r.second == n) {
      recordIndex = r.first;
      return true;
    }
  }
  return false;
}

void CTrptDocumentBase::GetTagTypeRecArr(const wchar_t* type, std::vector<unsigned int>& records) {
  records.clear();
  auto t = m_tags.find(type ? type : L"");
  if (t == m_tags.end()) return;
  for (auto& r : t->second) records.push_back(r.first);
}

void CTrptDocumentBase::GetTagTypeArr(std::vector<CString>& types) {
  types.clear();
  for (auto& t : m_tags) types.push_back(t.first);
}

// The name is ignored. A missing or empty type returns false, but a present type without that
// record throws.
bool CTrptDocumentBase::DeleteRecordTag(const wchar_t* type, const wchar_t* /*name*/,
                                        unsigned int recordIndex) {
  auto t = m_tags.find(type ? type : L"");
  if (t == m_tags.end() || t->second.empty()) return false;
  auto r = t->second.find(recordIndex);
  if (r == t->second.end()) throw Exception(L"删除标记失败");
  t->second.erase(r);
  if (t->second.empty()) m_tags.erase(t);  // a type without tags is no type
  return true;
}

// Removes the record's tag from the first type that holds it only, even if other types also tag
// it.
bool CTrptDocumentBase::DeleteRecordTag(unsigned int recordIndex) {
  for (auto t = m_tags.begin(); t != m_tags.end(); ++t) {
    auto r = t->second.find(recordIndex);
    if (r != t->second.end()) {
      t->second.erase(r);
      if (t->second.empty()) m_tags.erase(t);
      return true;
    }
  }
  return false;
}

bool CTrptDocumentBase::DeleteRecordTag(const wchar_t* type, const wchar_t* name) {
  auto t = m_tags.find(type ? type : L"");
  if (t == m_tags.end()) return false;
  const wchar_t* n = name ? name : L"";
  for (auto r = t->second.begin(); r != t->second.end(); ++r) {
    if (r->second == n) {
      t->second.erase(r);
      if (t->second.empty()) m_tags.erase(t);
      return true;
    }
  }
  return false;
}

void CTrptDocumentBase::DeleteAllRecordTag() { m_tags.clear(); }

// Drops the tags and every pooled value but keeps the field definitions. Handles held by records
// become invalid, so the records must go first.
void CTrptDocumentBase::ClearRecordData() {
  m_tags.clear();
  m_shareControl.Clear();
}

// ---- format pieces

void CTrptDocumentBase::SaveTrptFieldAndTag(IDataWriteStream* stream) {
  if (!stream) throw Exception(kNullStream);
  Put(stream->WriteString(kHeader));
  Put(stream->WriteLong(kVersion));
  Put(stream->WriteString(kFieldMarker));
  Put(stream->WriteLong(static_cast<long>(m_fieldDefs.size())));
  for (const FIELDDEF& d : m_fieldDefs) {
    Put(stream->WriteLong(d.type));
    Put(stream->WriteString(d.name.c_str()));
    Put(stream->WriteString(d.caption.c_str()));
    Put(stream->WriteString(d.thirdText.c_str()));
    Put(stream->WriteLong(d.first));
    Put(stream->WriteLong(d.second));
    Put(stream->WriteLong(d.flag ? 1 : 0));
  }
  Put(stream->WriteString(kTagMarker));
  size_t total = 0;
  for (auto& t : m_tags) total += t.second.size();
  // The count covers every tag of every type, matching the flat list written below.
  Put(stream->WriteLong(static_cast<long>(total)));
  for (auto& t : m_tags) {
    for (auto& r : t.second) {
      Put(stream->WriteString(t.first.c_str()));
      Put(stream->WriteString(r.second.c_str()));
      Put(stream->WriteLong(static_cast<long>(r.first)));
    }
  }
}

// Clears definitions and tags first, then rebuilds both from the stream in the order
// SaveTrptFieldAndTag writes them.
void CTrptDocumentBase::LoadTrptFieldAndTag(IDataReadStream* stream) {
  Guarded in(stream);
  DeleteAllField();
  DeleteAllRecordTag();
  in->ReadString();  // header text, not compared
  if (in->ReadLong() != kVersion) throw Exception(kVersionMismatch);
  // Field marker, read and not compared.
  in->ReadString();
  // A negative stored count becomes a huge unsigned one. On a stream that knows its length,
  // CheckCount refuses it; otherwise the first short read throws.
  uint32_t fields = static_cast<uint32_t>(in->ReadLong());
  CheckCount(in.get(), fields, kMinFieldDef, L"字段定义数");
  for (uint32_t i = 0; i < fields; ++i) {
    long type = in->ReadLong();
    // Only types from ftLong to ftString are accepted.
    if (type < ftLong || type > ftString) throw Exception(kBadFieldType);
    CString name = in->ReadText();
    CString caption = in->ReadText();
    CString third = in->ReadText();
    int first = static_cast<int>(in->ReadLong());
    int second = static_cast<int>(in->ReadLong());
    bool flag = in->ReadLong() != 0;
    // AddFieldDef numbers definitions by arrival, so indices match the writer's order.
    AddFieldDef(static_cast<FieldTypeEnum>(type), name.c_str(), caption.c_str(), third.c_str(), first,
                second, flag);
  }
  // Tag marker, read and not compared.
  in->ReadString();
  uint32_t tags = static_cast<uint32_t>(in->ReadLong());
  CheckCount(in.get(), tags, kMinTag, L"标记数");
  for (uint32_t i = 0; i < tags; ++i) {
    CString type = in->ReadText();
    CString name = in->ReadText();
    uint32_t record = static_cast<uint32_t>(in->ReadLong());
    AddRecordTag(type.c_str(), name.c_str(), record);
  }
}

// Writes the record marker and the count that LoadFromStream loops over.
void CTrptDocumentBase::SaveTrptRecordCount(IDataWriteStream* stream, long count) {
  if (!stream) throw Exception(kNullStream);
  Put(stream->WriteString(kRecordMarker));
  Put(stream->WriteLong(count));
}

// Reads the record marker unchecked, then a count checked against 8 bytes per record.
unsigned int CTrptDocumentBase::LoadTrptRecordCount(IDataReadStream* stream) {
  Guarded in(stream);
  in->ReadString();
  uint32_t count = static_cast<uint32_t>(in->ReadLong());
  CheckCount(in.get(), count, kMinRecord, L"记录数");
  return count;
}

// Writes one record as a new-page flag, a value count, then index and text pairs. The count is
// taken in a first pass so it matches what the second pass writes; the record must not be null.
void CTrptDocumentBase::SaveTrptRecordData(CTrptRecord* record, IDataWriteStream* stream) {
  // A value without a definition could not be read back (its index would
  // mark the file as damaged), and no name reaches it, so it is not written.
  size_t usable = m_fieldDefs.size() < kMaxValueFields ? m_fieldDefs.size() : kMaxValueFields;
  int count = record->GetFieldCount();
  long written = 0;
  for (int i = 0; i < count; ++i)
    if (record->GetFieldVal(i).fieldIndex < usable) ++written;
  // Only the new-page flag is stored per record; page titles are listed after all records.
  Put(stream->WriteLong(record->HasNewPage() ? 1 : 0));
  Put(stream->WriteLong(written));
  for (int i = 0; i < count; ++i) {
    const tagFIELDVAL& v = record->GetFieldVal(i);
    if (v.fieldIndex >= usable) continue;
    Put(stream->WriteLong(v.fieldIndex));
    Put(stream->WriteString(ValueText(v).c_str()));
  }
}

// Rebuilds a record from one entry written by SaveTrptRecordData, appending pooled handles to what
// the record already holds.
void CTrptDocumentBase::LoadTrptRecordData(CTrptRecord* record, IDataReadStream* stream) {
  if (!record) AtlThrow(kE_INVALIDARG);
  Guarded in(stream);
  record->SetNewPage(in->ReadLong() != 0);
  uint32_t count = static_cast<uint32_t>(in->ReadLong());
  CheckCount(in.get(), count, kMinValue, L"字段值数");
  // Same limit as the writer, so every index the writer emits is accepted.
  size_t usable = m_fieldDefs.size() < kMaxValueFields ? m_fieldDefs.size() : kMaxValueFields;
  for (uint32_t i = 0; i < count; ++i) {
    long stored = in->ReadLong();
    // For example, with 3 definitions a stored index of 3 or -1 is refused with the index and
    // definition count in the detail.
    if (stored < 0 || static_cast<unsigned long>(stored) >= usable) {
      CString detail = L"字段序号 " + std::to_wstring(stored) + L"，字段定义 " +
                       std::to_wstring(m_fieldDefs.size()) + L" 个";
      throw Exception(kBadFieldIndex, detail.c_str());
    }
    uint8_t index = static_cast<uint8_t>(stored);
    const FIELDDEF& def = m_fieldDefs[index];
    const wchar_t* text = in->ReadString();
    RHandle h;
    // The definition's type, not the text, decides the parse. A long field holding "12x" becomes
    // 12 and "abc" becomes 0.
    switch (def.type) {
      case ftLong: h = m_shareControl.ShareLong(index, def.name, TextToLong(text)); break;
      case ftDouble: h = m_shareControl.ShareDouble(index, def.name, TextToDouble(text)); break;
      default: h = m_shareControl.ShareString(index, def.name, text); break;
    }
    record->AppendHandle(h);
  }
}

// ------------------------------------------------------------------ CTrptRecord

CTrptRecord::CTrptRecord(CTrptDocumentBase* doc, bool newPage, bool pageTitle)
    : m_flags(newPage ? kFlagNewPage : 0), m_doc(doc), m_pageTitle(pageTitle) {}

// Each value is shared again into this record's document pool, so the handles belong to m_doc even
// when src comes from another document. They are appended after any values already held.
CTrptRecord* CTrptRecord::CopyFrom(const CTrptRecord* src) {
  if (!src) return nullptr;
  if (!m_doc) AtlThrow(kE_INVALIDARG);
  m_flags = src->m_flags;
  std::vector<RHandle> values = src->m_values;  // src may be this record
  for (RHandle h : values) m_values.push_back(m_doc->GetShareControl().Share(*h));
  return this;
}

// Always appends, even if the record already holds a value for that name; name lookups then find
// the first one. An unknown name is stored with index 255 and the given name.
void CTrptRecord::AddField(const wchar_t* name, const wchar_t* text) {
  if (!m_doc) AtlThrow(kE_INVALIDARG);
  ResolvedField field(m_doc, name);
  m_values.push_back(m_doc->GetShareControl().ShareString(field.index, *field.name, text));
}

void CTrptRecord::AddField(const wchar_t* name, double value) {
  if (!m_doc) AtlThrow(kE_INVALIDARG);
  ResolvedField field(m_doc, name);
  m_values.push_back(m_doc->GetShareControl().ShareDouble(field.index, *field.name, value));
}

// The value is narrowed to 32 bits by a plain cast.
void CTrptRecord::AddField(const wchar_t* name, long value) {
  if (!m_doc) AtlThrow(kE_INVALIDARG);
  ResolvedField field(m_doc, name);
  m_values.push_back(
      m_doc->GetShareControl().ShareLong(field.index, *field.name, static_cast<int32_t>(value)));
}

// Keeps the value's own field index and name, without resolving them against the definitions.
void CTrptRecord::AddField(const tagFIELDVAL& value) {
  if (!m_doc) AtlThrow(kE_INVALIDARG);
  m_values.push_back(m_doc->GetShareControl().Share(value));
}

// A position of -1, from FindFieldValIndex's miss, appends; any other position must be a valid
// index into m_values.
void CTrptRecord::ReplaceOrAppend(int position, RHandle value) {
  if (position >= 0)
    m_values[static_cast<size_t>(position)] = value;
  else
    m_values.push_back(value);
}

// Replaces the first value of that definition, or appends when there is none or the name is
// unknown.
void CTrptRecord::ModifyFieldOfStr(const wchar_t* name, const wchar_t* text) {
  if (!m_doc) AtlThrow(kE_INVALIDARG);
  ResolvedField field(m_doc, name);
  ReplaceOrAppend(FindFieldValIndex(name),
                  m_doc->GetShareControl().ShareString(field.index, *field.name, text));
}

void CTrptRecord::ModifyFieldOfDbl(const wchar_t* name, double value) {
  if (!m_doc) AtlThrow(kE_INVALIDARG);
  ResolvedField field(m_doc, name);
  ReplaceOrAppend(FindFieldValIndex(name),
                  m_doc->GetShareControl().ShareDouble(field.index, *field.name, value));
}

void CTrptRecord::ModifyFieldOfLng(const wchar_t* name, long value) {
  if (!m_doc) AtlThrow(kE_INVALIDARG);
  ResolvedField field(m_doc, name);
  ReplaceOrAppend(FindFieldValIndex(name), m_doc->GetShareControl().ShareLong(
                                               field.index, *field.name, static_cast<int32_t>(value)));
}

// A numeric zero, within 1e-6, reads as an empty text. For example, a double of 0.0000005 gives ""
// while 0.5 gives its text; a missing field also gives "".
CString CTrptRecord::GetFieldOfStr(const wchar_t* name) {
  RHandle v = nullptr;
  if (!FindFieldVal(name, v)) return CString();
  switch (v->type) {
    case CTrptDocumentBase::ftLong:
      return std::fabs(static_cast<double>(v->lVal)) > 1e-6 ? DataConvert::Long2Text(v->lVal)
                                                            : CString();
    case CTrptDocumentBase::ftDouble:
      return std::fabs(v->dblVal) > 1e-6 ? DataConvert::Float2TextEx(v->dblVal, -1, false)
                                         : CString();
    default: return v->strVal ? CString(v->strVal) : CString();
  }
}

double CTrptRecord::GetFieldOfDbl(const wchar_t* name) {
  RHandle v = nullptr;
  if (!FindFieldVal(name, v)) return 0.0;
  switch (v->type) {
    case CTrptDocumentBase::ftLong: return static_cast<double>(v->lVal);
    case CTrptDocumentBase::ftDouble: return v->dblVal;
    default: return TextToDouble(v->strVal);
  }
}

// Doubles are truncated toward zero and clamped, and strings are parsed as decimal integers.
long CTrptRecord::GetFieldOfLng(const wchar_t* name) {
  RHandle v = nullptr;
  if (!FindFieldVal(name, v)) return 0;
  switch (v->type) {
    case CTrptDocumentBase::ftLong: return v->lVal;
    case CTrptDocumentBase::ftDouble: return ClampToInt32(v->dblVal);
    default: return TextToLong(v->strVal);
  }
}

// Matches on the definition index, not on the stored name, so values added under unknown names,
// with index 255, are never found here. Returns the first match.
int CTrptRecord::FindFieldValIndex(const wchar_t* name) {
  if (!m_doc) return -1;
  int def = -1;
  if (!m_doc->FindFieldDef(name, def) || static_cast<size_t>(def) >= kMaxValueFields) return -1;
  for (size_t i = 0; i < m_values.size(); ++i)
    if (m_values[i]->fieldIndex == def) return static_cast<int>(i);
  return -1;
}

// Throws on an index outside the record's values.
const CTrptRecord::tagFIELDVAL& CTrptRecord::GetFieldVal(int index) {
  if (index < 0 || static_cast<size_t>(index) >= m_values.size()) AtlThrow(kE_INVALIDARG);
  return *m_values[static_cast<size_t>(index)];
}

bool CTrptRecord::FindFieldVal(const wchar_t* name, RHandle& value) {
  int i = FindFieldValIndex(name);
  if (i < 0) return false;
  value = m_values[static_cast<size_t>(i)];
  return true;
}

int CTrptRecord::GetFieldCount() { return static_cast<int>(m_values.size()); }

// Drops only the handles; the pooled values stay in the document until ClearRecordData.
void CTrptRecord::Clear() { m_values.clear(); }

// Only the new-page bit changes; the other flags keep their state.
void CTrptRecord::SetNewPage(bool on) {
  if (on)
    m_flags |= kFlagNewPage;
  else
    m_flags &= ~static_cast<uint32_t>(kFlagNewPage);
}

void CTrptRecord::SetHasTag(bool on) {
  if (on)
    m_flags |= kFlagHasTag;
  else
    m_flags &= ~static_cast<uint32_t>(kFlagHasTag);
}

// ------------------------------------------------------------------ CTrptDocument

CTrptDocument::CTrptDocument() : m_readPos(0) {}

// Records are owned by the document and destroyed with it.
CTrptDocument::~CTrptDocument() {
  for (CTrptRecord* r : m_records) DestroyRecord(r);
}

unsigned int CTrptDocument::GetRecordCount() { return static_cast<unsigned int>(m_records.size()); }

// Steps a cursor through the owned records, giving null once past the end. The returned pointer
// stays owned by the document.
void CTrptDocument::getNextRecord(CTrptRecord** out) {
  if (!out) return;
  if (m_readPos < m_records.size()) {
    *out = m_records[m_readPos++];
  } else {
    *out = nullptr;
  }
}

unsigned int CTrptDocument::getCurrentIndex() { return m_readPos; }

// Copies the definitions in order, then every record into this document's pool. Tags are cleared
// by DeleteAllRecord and are not copied.
void CTrptDocument::CopyFrom(const CTrptDocument* src) {
  if (!src || src == this) return;
  DeleteAllRecord();
  DeleteAllField();
  for (const FIELDDEF& d : src->m_fieldDefs)
    AddFieldDef(d.type, d.name.c_str(), d.caption.c_str(), d.thirdText.c_str(), d.first, d.second,
                d.flag);
  for (CTrptRecord* r : src->m_records) AddRecordItem(false, false)->CopyFrom(r);
}

// The handle is closed on both the normal and the exception path, and a failed flush throws with
// the platform's error text.
void CTrptDocument::SaveToFile(const wchar_t* path) {
  void* file = platform::OpenFile(path ? path : L"", platform::kAccessWrite, platform::kShareRead,
                                  platform::kCreateAlways);
  if (!file) throw Exception(platform::ErrorText(platform::LastError()).c_str());
  try {
    CFileDataWriteStream out(file);
    SaveToStream(&out);
    if (!out.FlushStream()) throw Exception(platform::ErrorText(platform::LastError()).c_str());
  } catch (...) {
    platform::CloseFile(file);
    throw;
  }
  platform::CloseFile(file);
}

// The stream owns the handle, so the file is closed however loading ends.
void CTrptDocument::LoadFromFile(const wchar_t* path) {
  OwnedFileReadStream in(OpenForRead(path));
  LoadFromStream(&in);
}

// Layout: definitions and tags, record count, records, an optional page-title list of record
// positions, and the end marker.
void CTrptDocument::SaveToStream(IDataWriteStream* stream) {
  if (!stream) throw Exception(kNullStream);
  SaveTrptFieldAndTag(stream);
  SaveTrptRecordCount(stream, static_cast<long>(m_records.size()));
  std::vector<uint32_t> titles;
  for (size_t i = 0; i < m_records.size(); ++i) {
    SaveTrptRecordData(m_records[i], stream);
    // Positions are collected during the record pass so the title list can follow all records.
    if (m_records[i]->IsPageTitle()) titles.push_back(static_cast<uint32_t>(i));
  }
  if (!titles.empty()) {
    Put(stream->WriteString(kPageTitleMarker));
    Put(stream->WriteLong(static_cast<long>(titles.size())));
    for (uint32_t i : titles) Put(stream->WriteLong(static_cast<long>(i)));
  }
  Put(stream->WriteString(kEndMarker));
}

// Old records go first, so a successful load never mixes old and new data.
void CTrptDocument::LoadFromStream(IDataReadStream* stream) {
  DeleteAllRecord();
  Guarded in(stream);
  try {
    LoadTrptFieldAndTag(in.get());
    uint32_t count = LoadTrptRecordCount(in.get());
    // Records are made as they are read, so a count larger than the data
    // fails on the missing bytes instead of allocating first.
    for (uint32_t i = 0; i < count; ++i) LoadTrptRecordData(AddRecordItem(false, false), in.get());
    // The single marker after the records: the page-title marker starts the list, and anything
    // else, normally the end marker, finishes the load.
    CString marker = in->ReadText();
    if (DataConvert::StringEqual(marker.c_str(), kPageTitleMarker)) {
      uint32_t titles = static_cast<uint32_t>(in->ReadLong());
      CheckCount(in.get(), titles, kMinIndex, L"页面标题数");
      for (uint32_t i = 0; i < titles; ++i) {
        uint32_t index = static_cast<uint32_t>(in->ReadLong());
        // Positions past the loaded records are ignored, not refused.
        if (index < count) m_records[index]->SetPageTilte(true);
      }
    }
  } catch (...) {
    // A refused file leaves an empty document, not half of one.
    DeleteAllRecord();
    DeleteAllField();
    throw;
  }
}

CTrptRecord* CTrptDocument::AddRecordItem(bool newPage, bool pageTitle) {
  return InsertRecordItem(static_cast<unsigned int>(m_records.size()), newPage, pageTitle);
}

// An index equal to the count appends, and a larger one gives null without creating anything.
CTrptRecord* CTrptDocument::InsertRecordItem(unsigned int index, bool newPage, bool pageTitle) {
  if (index > m_records.size()) return nullptr;
  CTrptRecord* r = new CTrptRecord(this, newPage, pageTitle);
  try {
    // If inserting throws, the new record is destroyed so it does not leak.
    m_records.insert(m_records.begin() + index, r);
  } catch (...) {
    DestroyRecord(r);
    throw;
  }
  return r;
}

CTrptRecord* CTrptDocument::GetRecordItem(unsigned int index) {
  return index < m_records.size() ? m_records[index] : nullptr;
}

// Out-of-range indices are ignored.
void CTrptDocument::DeleteRecordAt(int index) {
  if (index < 0 || static_cast<size_t>(index) >= m_records.size()) return;
  DestroyRecord(m_records[static_cast<size_t>(index)]);
  m_records.erase(m_records.begin() + index);
}

void CTrptDocument::DeleteLastRecord() {
  if (m_records.empty()) return;
  DestroyRecord(m_records.back());
  m_records.pop_back();
}

// Records go before ClearRecordData because their handles point into the pool it empties; the
// cursor is reset too.
void CTrptDocument::DeleteAllRecord() {
  for (CTrptRecord* r : m_records) DestroyRecord(r);
  m_records.clear();
  m_records.shrink_to_fit();
  m_readPos = 0;
  ClearRecordData();
}

// ------------------------------------------------------------------ CTrptDocumentReader

CTrptDocumentReader::CTrptDocumentReader()
    : m_recordCount(0), m_currentIndex(0), m_record(this, false, false) {}

CTrptDocumentReader::~CTrptDocumentReader() { closeTrptFile(); }

// The handle is owned by the stream from the moment it is opened, so a failed open of the document
// still closes it.
void CTrptDocumentReader::openTrptFile(const wchar_t* path) {
  std::unique_ptr<IDataReadStream> stream(new OwnedFileReadStream(OpenForRead(path)));
  openTrptStream(std::move(stream));
}

// Reads only the definitions, tags and record count; the records are pulled one by one by
// getNextRecord. The members are set only after that header loads, so a failure leaves the reader
// closed.
void CTrptDocumentReader::openTrptStream(std::unique_ptr<IDataReadStream> stream) {
  if (!stream) throw Exception(kNullStream);
  closeTrptFile();
  // The checking wrapper points into stream's object, which is kept alive in m_stream for as long
  // as m_checked exists.
  std::unique_ptr<IDataReadStream> checked(new CheckedReadStream(stream.get()));
  try {
    LoadTrptFieldAndTag(checked.get());
    m_recordCount = LoadTrptRecordCount(checked.get());
  } catch (...) {
    m_recordCount = 0;
    DeleteAllField();
    DeleteAllRecordTag();
    throw;
  }
  m_currentIndex = 0;
  m_stream = std::move(stream);
  m_checked = std::move(checked);
}

void CTrptDocumentReader::closeTrptFile() {
  // The wrapper goes before the stream it points into.
  m_checked.reset();
  m_stream.reset();
  m_record.Clear();
  m_recordCount = 0;
  m_currentIndex = 0;
  // Records read so far hold handles into this pool, so it is cleared only when the whole file
  // closes.
  m_shareControl.Clear();
}

unsigned int CTrptDocumentReader::GetRecordCount() { return m_recordCount; }

// Every call refills the same m_record, so the pointer handed out is valid only until the next
// call or close. The value pool keeps growing across records until closeTrptFile.
void CTrptDocumentReader::getNextRecord(CTrptRecord** out) {
  if (!out) return;
  *out = nullptr;
  // Also returns null after a failed read, which moved the index to the end, or when nothing is
  // open.
  if (m_currentIndex >= m_recordCount || !m_checked) return;
  m_record.Clear();
  try {
    // m_checked is already a CheckedReadStream, so LoadTrptRecordData reads through it without a
    // second wrapper.
    LoadTrptRecordData(&m_record, m_checked.get());
  } catch (...) {
    // The stream position is lost inside the record: nothing more is read.
    m_record.Clear();
    m_currentIndex = m_recordCount;
    throw;
  }
  *out = &m_record;
  ++m_currentIndex;
}

unsigned int CTrptDocumentReader::getCurrentIndex() { return m_currentIndex; }

}  // namespace access
}  // namespace tessel
