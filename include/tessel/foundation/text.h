// Text helpers: UTF-16LE at every byte boundary whatever wchar_t is, one
// portable printf-style formatter, and ASCII-only case folding.
#ifndef TESSEL_FOUNDATION_TEXT_H
#define TESSEL_FOUNDATION_TEXT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {

// Wide text to UTF-16 code units (surrogate pairs for characters beyond the
// Basic Multilingual Plane when wchar_t is 32 bits).
TESSEL_API std::u16string ToUtf16(const wchar_t* s, size_t n);
TESSEL_API std::u16string ToUtf16(const std::wstring& s);
// UTF-16 code units back to wide text; unpaired surrogates are kept as they are
// on 16-bit wchar_t and become U+FFFD on 32-bit wchar_t.
TESSEL_API std::wstring FromUtf16(const char16_t* s, size_t n);
// Appends the UTF-16LE bytes of a wide text.
TESSEL_API void AppendUtf16LE(std::string& out, const wchar_t* s, size_t n);
// Decodes n bytes of UTF-16LE (an odd last byte is ignored).
TESSEL_API std::wstring FromUtf16LE(const void* bytes, size_t n);
// Number of UTF-16 code units the text needs.
TESSEL_API size_t Utf16Length(const wchar_t* s, size_t n);

// Wide text to and from UTF-8.
TESSEL_API std::string ToUtf8(const std::wstring& s);
TESSEL_API std::wstring FromUtf8(const char* s, size_t n);
inline std::wstring FromUtf8(const std::string& s) { return FromUtf8(s.data(), s.size()); }

// Conversions through the process-wide ANSI code page (or the code page given).
TESSEL_API std::wstring AnsiToWide(const char* s, size_t n, uint32_t codePage = 0);
TESSEL_API std::string WideToAnsi(const std::wstring& s, uint32_t codePage = 0);
TESSEL_API uint32_t GetAnsiCodePage();
// 0 restores the platform default (the system code page on Windows, UTF-8 elsewhere).
TESSEL_API void SetAnsiCodePage(uint32_t codePage);

// printf-style formatting with the Windows meaning on every platform: %s and
// %c take wide arguments, %S a narrow string; %d %i %u %x %X %o %c %e %f %g %p
// %% with flags, width, precision and the h, l, ll, I64 and z sizes.
TESSEL_API std::wstring Format(const wchar_t* fmt, ...);
TESSEL_API std::wstring FormatV(const wchar_t* fmt, va_list args);

// For command-line hosts: whether standard error is a terminal (progress
// lines only make sense there), and standard output switched to binary.
TESSEL_API bool StandardErrorIsTerminal();
TESSEL_API void SetStandardOutputBinary();

// ASCII-only case folding: other characters are left as they are.
inline wchar_t AsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? wchar_t(c + 32) : c; }
inline wchar_t AsciiUpper(wchar_t c) { return (c >= L'a' && c <= L'z') ? wchar_t(c - 32) : c; }
TESSEL_API std::wstring AsciiToLower(const std::wstring& s);
TESSEL_API std::wstring AsciiToUpper(const std::wstring& s);
TESSEL_API bool AsciiEqualNoCase(const wchar_t* a, const wchar_t* b);
TESSEL_API int AsciiCompareNoCase(const wchar_t* a, const wchar_t* b);

}  // namespace tessel

#endif
