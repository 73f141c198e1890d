// What the McbXML parser and writer share.
#ifndef TESSEL_SRC_ACCESS_XML_MCBXML_INTERNAL_H
#define TESSEL_SRC_ACCESS_XML_MCBXML_INTERNAL_H

#include <cstddef>

namespace tessel {
namespace access {
namespace mcb {

// malloc'ed room for chars wide characters and a terminator; throws the
// out-of-memory failure instead of returning null.
wchar_t* NewString(size_t chars);

}  // namespace mcb
}  // namespace access
}  // namespace tessel

#endif
