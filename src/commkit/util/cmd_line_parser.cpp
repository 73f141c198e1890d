/*
 * Splits a command line into switches that start with '-' or '/'. A switch has an optional value
 * after a colon, and the value may be quoted. Pairs are kept in m_ValsMap; when the parser is
 * case-insensitive, the key is lower-cased. Every lookup folds its key the same way through Key.
 */
#include "tessel/commkit/util/cmd_line_parser.h"

namespace tessel {
namespace commkit {

CCmdLineParser::CCmdLineParser(const wchar_t* cmdLine, bool caseSensitive) : m_bCaseSensitive(caseSensitive) {
  if (cmdLine) Parse(cmdLine);
}

// Only ASCII A–Z are folded. A null key becomes empty.
CString CCmdLineParser::Key(const wchar_t* key) const {
  CString k = key ? key : L"";
  if (!m_bCaseSensitive)
    for (wchar_t& c : k)
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return k;
}

void CCmdLineParser::Store(CString key, const CString& value) {
  if (key.empty()) return;
  // An empty key is dropped.
  m_ValsMap.emplace(Key(key.c_str()), value);  // a duplicate keeps its first value
}

// Text before each '-' or '/' is skipped. For example, -a /b:x -c:"d e" gives a = "", b = "x" and
// c = "d e". A trailing "key:" gets an empty value, and an unclosed quote takes the rest of the
// line. Returns true only when at least one key was stored.
bool CCmdLineParser::Parse(const wchar_t* text) {
  if (!text) return false;
  m_sCmdLine = text;
  m_ValsMap.clear();
  const CString& s = m_sCmdLine;
  const size_t npos = CString::npos;
  size_t p = 0;
  while (p < s.size()) {
    size_t sw = s.find_first_of(L"-/", p);
    if (sw == npos) break;
    size_t keyStart = sw + 1;
    if (keyStart >= s.size()) break;
    size_t sep = s.find_first_of(L" :", keyStart);
    if (sep == npos) {
      Store(s.substr(keyStart), CString());
      break;
    }
    if (s[sep] == L' ' || sep + 1 == s.size()) {
      Store(s.substr(keyStart, sep - keyStart), CString());
      p = sep + 1;
      continue;
    }
    CString key = s.substr(keyStart, sep - keyStart);
    size_t valStart = sep + 1;
    size_t valEnd;
    if (s[valStart] == L'"') {
      ++valStart;
      valEnd = s.find(L'"', valStart);
    } else {
      valEnd = s.find(L' ', valStart);
    }
    if (valEnd == npos) {
      Store(key, s.substr(valStart));
      break;
    }
    Store(key, s.substr(valStart, valEnd - valStart));
    p = valEnd + 1;
  }
  return !m_ValsMap.empty();
}

CCmdLineParser::CValsMap::const_iterator CCmdLineParser::FindKey(const wchar_t* key) const {
  return m_ValsMap.find(Key(key));
}

bool CCmdLineParser::HasKey(const wchar_t* key) const { return FindKey(key) != m_ValsMap.end(); }

// True only when the key exists and its value is non-empty.
bool CCmdLineParser::HasVal(const wchar_t* key) const {
  auto it = FindKey(key);
  return it != m_ValsMap.end() && !it->second.empty();
}

// The pointer refers into the map and stays valid until the next Parse. A missing key gives "".
const wchar_t* CCmdLineParser::GetVal(const wchar_t* key) const {
  auto it = FindKey(key);
  return it == m_ValsMap.end() ? L"" : it->second.c_str();
}

// value is left untouched when the key is missing.
bool CCmdLineParser::GetVal(const wchar_t* key, CString& value) const {
  auto it = FindKey(key);
  if (it == m_ValsMap.end()) return false;
  value = it->second;
  return true;
}

}  // namespace commkit
}  // namespace tessel
