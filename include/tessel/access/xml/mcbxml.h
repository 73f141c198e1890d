// McbXML: a stand-alone XML tree of plain structures with free functions to
// parse, search, enumerate, build, write and delete it. All memory of a tree
// and of returned strings comes from malloc: free strings with free() and
// trees with McbDeleteRoot / McbDeleteElement.
#ifndef TESSEL_ACCESS_XML_MCBXML_H
#define TESSEL_ACCESS_XML_MCBXML_H

#include "tessel/config.h"

namespace tessel {
namespace access {

enum McbXMLError {
  eXMLErrorNone = 0,
  eXMLErrorEmpty = 1,
  eXMLErrorFirstNotStartTag = 2,
  eXMLErrorMissingTagName = 3,
  eXMLErrorMissingEndTagName = 4,
  eXMLErrorNoMatchingQuote = 5,
  eXMLErrorUnmatchedEndTag = 6,
  eXMLErrorUnexpectedToken = 7,
  eXMLErrorInvalidTag = 8,
  eXMLErrorNoElements = 9
};

// Types of the entries of an element.
enum McbXMLNodeType {
  eNodeEmpty = 0,
  eNodeAttribute = 1,
  eNodeElement = 2,
  eNodeText = 3,
  eNodeClear = 4
};

struct McbXMLElement;

struct McbXMLAttribute {
  wchar_t* lpszName;
  wchar_t* lpszValue;  // may be null
};

struct McbXMLText {
  wchar_t* lpszValue;
};

// A section kept verbatim ("<![CDATA[" ... "]]>" and the like). The tags
// point to fixed texts, not copies.
struct McbXMLClear {
  const wchar_t* lpszOpenTag;
  wchar_t* lpszValue;
  const wchar_t* lpszCloseTag;
};

struct McbXMLNode {
  int type;  // McbXMLNodeType
  union {
    McbXMLAttribute* pAttrib;
    McbXMLElement* pElement;
    McbXMLText* pText;
    McbXMLClear* pClear;
  } node;
};

struct McbXMLElement {
  wchar_t* lpszName;  // null for the nameless root
  int nSize;          // entries in use
  int nMax;           // capacity of pEntries
  int nIsDeclaration; // written as <?name ...?>
  McbXMLNode* pEntries;
  McbXMLElement* pParent;
};

struct McbXMLResults {
  McbXMLError error;
  int nLine;
  int nColumn;
};

// Parses wide text into a new nameless root holding the top-level entries;
// null on error (results, when given, receive the code and the line and
// column reached, both from 1).
TESSEL_API McbXMLElement* McbParseXML(const wchar_t* text, McbXMLResults* results);
TESSEL_API const wchar_t* McbGetError(McbXMLError error);

TESSEL_API McbXMLElement* McbCreateRoot();
TESSEL_API void McbDeleteRoot(McbXMLElement* root);
// Frees the entries, entry array and name; the structure itself stays.
TESSEL_API void McbDeleteElement(McbXMLElement* element);

// When the entry array is full it grows by `grow` entries. With decode,
// entities are replaced and one enclosing pair of double quotes removed.
TESSEL_API McbXMLElement* McbAddElement(McbXMLElement* parent, const wchar_t* name, int isDeclaration,
                                        int grow);
TESSEL_API McbXMLAttribute* McbAddAttribute(McbXMLElement* element, const wchar_t* name,
                                            const wchar_t* value, int grow, bool decode);
TESSEL_API McbXMLText* McbAddText(McbXMLElement* element, const wchar_t* text, int grow, bool decode);
TESSEL_API McbXMLClear* McbAddCData(McbXMLElement* element, const wchar_t* text, int grow);

// Path of names separated by "/"; the first child element matching at each
// level. Names match case-insensitively over the length of the searched name.
TESSEL_API McbXMLElement* McbFindElement(McbXMLElement* element, const wchar_t* path);
TESSEL_API McbXMLElement* McbCreateElements(McbXMLElement* element, const wchar_t* path);
TESSEL_API McbXMLAttribute* McbFindAttribute(McbXMLElement* element, const wchar_t* name);

// The next child element / attribute / entry at or after entry *index;
// *index moves past it. Null at the end.
TESSEL_API McbXMLElement* McbEnumElements(McbXMLElement* element, int* index);
TESSEL_API McbXMLAttribute* McbEnumAttributes(McbXMLElement* element, int* index);
TESSEL_API McbXMLNode* McbEnumNodes(McbXMLElement* element, int* index);

// The element as text in a new string (caller frees); null for a null
// element or an empty result. format non-zero indents with tabs.
TESSEL_API wchar_t* McbCreateXMLString(McbXMLElement* element, int format, int* length);
// Writes into buffer (or only counts when it is null); depth -1 means no
// indentation. Returns the number of characters.
TESSEL_API int McbCreateXMLStringR(McbXMLElement* element, wchar_t* buffer, int depth);

TESSEL_API wchar_t* McbdupText2XmlFormat(const wchar_t* text, bool quote);
TESSEL_API wchar_t* McbdupXml2TextFormat(const wchar_t* text, bool unquote);
// Copy of the first length characters (the whole string for 0).
TESSEL_API wchar_t* McbStrdup(const wchar_t* text, int length);

}  // namespace access
}  // namespace tessel

#endif
