// A host's command line as switches ("-k", "/k") and values ("-k:v", -k:"a b").
#ifndef TESSEL_COMMKIT_UTIL_CMD_LINE_PARSER_H
#define TESSEL_COMMKIT_UTIL_CMD_LINE_PARSER_H

#include <map>

#include "tessel/foundation/types.h"

namespace tessel {
namespace commkit {

// Holds a command line as a map from switch name to value, kept in key order, next to the raw text
// and a case-sensitivity flag; Parse fills the map and the lookups read it through the private
// helpers.
class TESSEL_API CCmdLineParser {
 public:
  typedef std::map<CString, CString> CValsMap;
  typedef CValsMap::const_iterator POSITION;

  explicit CCmdLineParser(const wchar_t* cmdLine = nullptr, bool caseSensitive = false);
  virtual ~CCmdLineParser() {}

  bool Parse(const wchar_t* cmdLine);
  bool HasKey(const wchar_t* key) const;
  bool HasVal(const wchar_t* key) const;
  const wchar_t* GetVal(const wchar_t* key) const;
  bool GetVal(const wchar_t* key, CString& value) const;

  bool getCaseSensitive() const { return m_bCaseSensitive; }
  void setCaseSensitive(bool on) { m_bCaseSensitive = on; }
  const CString& getCmdLine() const { return m_sCmdLine; }
  const CValsMap& getVals() const { return m_ValsMap; }

  // Walk the switches in key order: start at getFirst, advance with getNext, which returns the
  // next position and leaves its argument unchanged, and stop once isLast is true. getLast is the
  // end position, not the last entry.
  POSITION getFirst() const { return m_ValsMap.begin(); }
  POSITION getNext(POSITION it) const { return ++it; }
  POSITION getLast() const { return m_ValsMap.end(); }
  bool isLast(POSITION it) const { return it == m_ValsMap.end(); }

 private:
  CString Key(const wchar_t* key) const;
  void Store(CString key, const CString& value);
  CValsMap::const_iterator FindKey(const wchar_t* key) const;

  CString m_sCmdLine;
  CValsMap m_ValsMap;
  bool m_bCaseSensitive;
};

}  // namespace commkit
}  // namespace tessel

#endif
