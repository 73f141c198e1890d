// The report data document: field definitions, records of values referring to
// them, named record tags and the set of page-title records, kept in memory by
// CTrptDocument or read record by record by CTrptDocumentReader.
//
// Equal values (same field, same type, integers equal, doubles within 1e-6,
// texts equal) are stored once in the document's value pool and records hold
// handles to them; the handles stay valid until the records are emptied
// (DeleteAllRecord, LoadFromStream, closing or reopening a reader).
//
// The file is a sequence of typed stream records (WriteLong/WriteString, see
// streams.h); docs/formats.md gives the layout. A damaged or truncated file
// fails with tessel::Exception; nothing is allocated beyond what the stream
// actually holds.
#ifndef TESSEL_ACCESS_REPORT_TRPT_DOCUMENT_H
#define TESSEL_ACCESS_REPORT_TRPT_DOCUMENT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tessel/access/stream/streams.h"
#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

class CTrptRecord;

class TESSEL_API CTrptDocumentBase {
 public:
  enum FieldTypeEnum { ftLong = 0, ftDouble = 1, ftString = 2 };

  struct FIELDDEF {
    int index;           // position when it was added
    FieldTypeEnum type;
    CString name;        // lookup key, ASCII letter case ignored
    CString caption;     // the name when not given
    CString thirdText;
    int first;           // default 100
    int second;          // default 0
    bool flag;           // default true
  };

  // One value. strVal points into the owning document's string pool.
  struct tagFIELDVAL {
    uint8_t fieldIndex;  // definition index, 255 when the name was not found
    uint8_t type;        // a FieldTypeEnum value
    union {
      int32_t lVal;
      double dblVal;
      const wchar_t* strVal;
    };
    CString fieldName;

    tagFIELDVAL() : fieldIndex(255), type(ftLong), dblVal(0.0) {}
  };

  // The pool of shared values and the string pool behind text values. Each
  // distinct value (and each distinct text) is stored once; handles and text
  // pointers stay valid until Clear.
  class TESSEL_API CFieldValShareControl {
   public:
    typedef const tagFIELDVAL* RHandle;

    CFieldValShareControl();
    ~CFieldValShareControl();
    CFieldValShareControl(const CFieldValShareControl&) = delete;
    CFieldValShareControl& operator=(const CFieldValShareControl&) = delete;

    // The pooled value equal to val, added (its text copied into the string
    // pool) when there is none.
    RHandle Share(const tagFIELDVAL& val);
    RHandle ShareLong(uint8_t fieldIndex, const CString& fieldName, int32_t v);
    RHandle ShareDouble(uint8_t fieldIndex, const CString& fieldName, double v);
    RHandle ShareString(uint8_t fieldIndex, const CString& fieldName, const wchar_t* text);
    void Clear();
    size_t GetValueCount() const;   // distinct values held
    size_t GetStringCount() const;  // distinct texts held

   private:
    struct Impl;
    Impl* m_impl;
  };
  typedef CFieldValShareControl::RHandle RHandle;

  struct RECORDTAG {
    CString type;
    CString name;
    uint32_t recordIndex;
    RECORDTAG() : recordIndex(0) {}
  };

  CTrptDocumentBase();
  virtual ~CTrptDocumentBase();
  CTrptDocumentBase(const CTrptDocumentBase&) = delete;
  CTrptDocumentBase& operator=(const CTrptDocumentBase&) = delete;

  virtual unsigned int GetRecordCount() = 0;
  virtual void getNextRecord(CTrptRecord** out) = 0;
  virtual unsigned int getCurrentIndex() = 0;

  // ---- field definitions
  // A null caption means the name.
  void AddFieldDef(FieldTypeEnum type, const wchar_t* name, const wchar_t* caption = nullptr,
                   const wchar_t* thirdText = nullptr, int first = 100, int second = 0,
                   bool flag = true);
  int GetFieldCount();
  // An index outside the definitions throws CAtlException(E_INVALIDARG).
  const FIELDDEF& GetFieldDef(int index);
  // The first definition of that name (ASCII case ignored).
  bool FindFieldDef(const wchar_t* name, int& index);
  void DeleteAllField();

  // ---- record tags (a record has at most one name per tag type)
  void AddRecordTag(const wchar_t* type, const wchar_t* name, unsigned int recordIndex);
  bool LookupRecordTag(unsigned int recordIndex, const wchar_t* type, RECORDTAG& tag);
  bool LookupRecordTag(unsigned int recordIndex, RECORDTAG& tag);
  bool LookupRecordTag(const wchar_t* type, const wchar_t* name, unsigned int& recordIndex);
  void GetTagTypeRecArr(const wchar_t* type, std::vector<unsigned int>& records);
  void GetTagTypeArr(std::vector<CString>& types);
  // False when the type has no tags; throws "删除标记失败" when the record has
  // no tag of the type (the name is not compared).
  bool DeleteRecordTag(const wchar_t* type, const wchar_t* name, unsigned int recordIndex);
  // Removes the record's tag of the first tag type (map order) that has one.
  bool DeleteRecordTag(unsigned int recordIndex);
  // Removes the tag of that type carrying that name.
  bool DeleteRecordTag(const wchar_t* type, const wchar_t* name);
  void DeleteAllRecordTag();

  // ---- format pieces
  void SaveTrptFieldAndTag(IDataWriteStream* stream);
  void LoadTrptFieldAndTag(IDataReadStream* stream);
  void SaveTrptRecordCount(IDataWriteStream* stream, long count);
  unsigned int LoadTrptRecordCount(IDataReadStream* stream);
  void LoadTrptRecordData(CTrptRecord* record, IDataReadStream* stream);

  // The definition index a value of that field stores, with the definition's
  // name; 255 and a null name when there is none.
  uint8_t ResolveFieldIndex(const wchar_t* name, const CString** fieldName);
  CFieldValShareControl& GetShareControl() { return m_shareControl; }

 protected:
  // Writes one record's values (item 11 of the layout).
  void SaveTrptRecordData(CTrptRecord* record, IDataWriteStream* stream);
  // Empties the tags, the string pool and the shared values.
  void ClearRecordData();

  std::vector<FIELDDEF> m_fieldDefs;
  std::map<CString, std::map<uint32_t, CString> > m_tags;
  CFieldValShareControl m_shareControl;  // holds the string pool too
};

class TESSEL_API CTrptRecord {
 public:
  typedef CTrptDocumentBase::RHandle RHandle;
  typedef CTrptDocumentBase::tagFIELDVAL tagFIELDVAL;
  enum { kFlagNewPage = 1, kFlagHasTag = 16 };

  CTrptRecord(CTrptDocumentBase* doc, bool newPage, bool pageTitle);

  // Copies the flags (not the page-title mark) and appends copies of the
  // source's values, shared in this record's document. Null for a null source.
  virtual CTrptRecord* CopyFrom(const CTrptRecord* src);

  void AddField(const wchar_t* name, const wchar_t* text);
  void AddField(const wchar_t* name, double value);
  void AddField(const wchar_t* name, long value);
  void AddField(const tagFIELDVAL& value);
  // Replace the record's value of the field, or add one when it has none.
  void ModifyFieldOfStr(const wchar_t* name, const wchar_t* text);
  void ModifyFieldOfDbl(const wchar_t* name, double value);
  void ModifyFieldOfLng(const wchar_t* name, long value);
  CString GetFieldOfStr(const wchar_t* name);
  double GetFieldOfDbl(const wchar_t* name);
  long GetFieldOfLng(const wchar_t* name);
  // Position of the record's value of the field; -1 when the field or the
  // value is missing.
  int FindFieldValIndex(const wchar_t* name);
  // An index outside the values throws CAtlException(E_INVALIDARG).
  const tagFIELDVAL& GetFieldVal(int index);
  bool FindFieldVal(const wchar_t* name, RHandle& value);
  int GetFieldCount();
  void Clear();

  bool HasNewPage() const { return (m_flags & kFlagNewPage) != 0; }
  void SetNewPage(bool on);
  bool HasTag() const { return (m_flags & kFlagHasTag) != 0; }
  void SetHasTag(bool on);
  bool IsPageTitle() const { return m_pageTitle; }
  void SetPageTilte(bool on) { m_pageTitle = on; }

  CTrptDocumentBase* GetDocument() const { return m_doc; }
  // Appends a handle of this record's document's pool.
  void AppendHandle(RHandle value) { m_values.push_back(value); }

 private:
  void ReplaceOrAppend(int position, RHandle value);

  std::vector<RHandle> m_values;
  uint32_t m_flags;
  CTrptDocumentBase* m_doc;
  bool m_pageTitle;
};

class TESSEL_API CTrptDocument : public CTrptDocumentBase {
 public:
  CTrptDocument();
  ~CTrptDocument() override;

  unsigned int GetRecordCount() override;
  // The record at the read position (then advanced), null at the end.
  void getNextRecord(CTrptRecord** out) override;
  unsigned int getCurrentIndex() override;
  // Replaces everything but tags and page-title marks with src's content.
  virtual void CopyFrom(const CTrptDocument* src);

  // Failures throw tessel::Exception (the OS error text when the file cannot
  // be opened).
  void SaveToFile(const wchar_t* path);
  void LoadFromFile(const wchar_t* path);
  void SaveToStream(IDataWriteStream* stream);
  void LoadFromStream(IDataReadStream* stream);

  CTrptRecord* AddRecordItem(bool newPage = false, bool pageTitle = false);
  // Null when index is beyond the record count; index == count appends.
  CTrptRecord* InsertRecordItem(unsigned int index, bool newPage = false, bool pageTitle = false);
  // Null when out of range.
  CTrptRecord* GetRecordItem(unsigned int index);
  void DeleteRecordAt(int index);
  void DeleteLastRecord();
  // Records, tags, the string pool and the shared values; fields stay.
  void DeleteAllRecord();

 private:
  std::vector<CTrptRecord*> m_records;
  unsigned int m_readPos;
};

class TESSEL_API CTrptDocumentReader : public CTrptDocumentBase {
 public:
  CTrptDocumentReader();
  ~CTrptDocumentReader() override;

  void openTrptFile(const wchar_t* path);
  // Takes the stream; a null one throws "stream：空指针".
  void openTrptStream(std::unique_ptr<IDataReadStream> stream);
  void closeTrptFile();

  unsigned int GetRecordCount() override;
  // The next record in an embedded record that the next call overwrites;
  // null after the last one.
  void getNextRecord(CTrptRecord** out) override;
  unsigned int getCurrentIndex() override;

 private:
  unsigned int m_recordCount;
  unsigned int m_currentIndex;
  std::unique_ptr<IDataReadStream> m_stream;
  std::unique_ptr<IDataReadStream> m_checked;  // guards m_stream against short reads
  CTrptRecord m_record;
};

}  // namespace access
}  // namespace tessel

#endif
