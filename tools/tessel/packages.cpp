// Sub-commands over packages: check, ls, cat, add, rm, extract, pack.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>

#include "tessel/tessel.h"
#include "tool.h"

namespace fs = std::filesystem;
using tessel::access::c_buffer_ptr;
using tessel::access::CFileDataReadStream;
using tessel::access::CMemoryDataReadStream;
using tessel::access::CTarFilePackage;
using tessel::access::CTarFilePackageEx;
using tessel::access::CZipFilePackage;
using tessel::access::FILEENTRY;
using tessel::access::IFilePackage;
using tessel::access::IRandomReadStream;

namespace tool {
namespace {

// The three package formats. NewPackage turns each into one library class, and the per-kind
// branches in Compression and PutFiles depend on it.
enum class Kind { Project, Tar, Zip };

// These names also serve as the values that --kind accepts, and they appear in both the text and
// the JSON output.
const char* KindName(Kind k) { return k == Kind::Project ? "project" : k == Kind::Tar ? "tar" : "zip"; }

// True only for regular files, so a folder counts as missing. The error_code overload turns a bad
// path or a permission error into false instead of throwing.
bool FileExists(const std::wstring& path) {
  std::error_code ec;
  return fs::is_regular_file(ToPath(path), ec);
}

// Used for new files, and whenever DetectKind cannot decide. The comparison ignores case, so
// "Data.ZIP" is a zip, while "data.prj" or a name with no extension is a project package.
Kind KindFromExtension(const std::wstring& path) {
  std::wstring ext = tessel::AsciiToLower(tessel::commkit::CFileToolkit::GetFileExtendName(path));
  if (ext == L".zip") return Kind::Zip;
  if (ext == L".tar") return Kind::Tar;
  return Kind::Project;
}

// The key DetectKind uses to unscramble a header: the --password value when it is given, otherwise
// the library's default package key.
std::wstring PackageKey(const Args& args) {
  return args.Has("password") ? args.Value("password") : tessel::access::GetDefaultPackageKey();
}

// Reads the first 60 bytes as UTF-16LE (30 characters), cuts the text at the first NUL, and
// compares it without case against the three known tags. The third tag contains a tab character.
bool IsPackageTag(const unsigned char* header) {
  static const wchar_t* const kTags[] = {L"Varnex Resource Database File", L"Velto Kq Prj File",
                                         L"Varnex BillItem\tDatabase File"};
  std::wstring tag = tessel::FromUtf16LE(header, 60);
  tag = tag.substr(0, tag.find(L'\0'));
  for (const wchar_t* t : kTags)
    if (tessel::AsciiEqualNoCase(tag.c_str(), t)) return true;
  return false;
}

// Assembles a little-endian 32-bit value, so the bytes 10 02 00 00 give 0x210, which is 528.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The kind a file's first bytes show: zip signatures, else the tar header
// shared by tar and project packages (plain or scrambled), told apart by the
// check code, the tag and the size of the first table record.
bool DetectKind(const std::wstring& path, const std::wstring& key, Kind* kind) {
  CFileDataReadStream in;
  // Failing to open the file is an error. A false return means only "cannot tell", after which the
  // caller falls back to the extension.
  if (!in.OpenFile(path.c_str())) Fail("cannot open " + U8(path));
  unsigned char b[512] = {};
  unsigned long n = 0;
  // Reads up to 512 bytes. b starts zeroed, so the bytes beyond a short file's end read as zero,
  // and n records how many bytes are real.
  in.Read(b, sizeof b, n);
  // Checks for the two-byte lead "PK" or "VT" followed by 3,4 or 5,6. Accepting 5,6 lets an empty
  // zip archive through, because such an archive starts with its end-of-central-directory record.
  if (n >= 4 && ((b[0] == 'P' && b[1] == 'K') || (b[0] == 'V' && b[1] == 'T')) &&
      ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6))) {
    *kind = Kind::Zip;
    return true;
  }
  // A file shorter than the 136-byte header cannot be told apart, so the extension decides.
  if (n < 136) return false;
  // Works on a copy of the header, so unscrambling leaves b untouched; bytes 136 and up of b are
  // still needed for the table record.
  unsigned char h[136];
  std::memcpy(h, b, sizeof h);
  bool scrambled = false;
  if (!IsPackageTag(h)) {
    // The same buffer routine unscrambles the header with the key. If the tag is still unreadable,
    // the file is refused outright rather than judged by its extension, so a wrong --password on a
    // scrambled package stops here.
    CTarFilePackage::_encryptDataBuffer(h, sizeof h, key.c_str(), static_cast<unsigned long>(key.size()));
    if (!IsPackageTag(h)) Fail(U8(path) + " is neither a zip archive nor a tar or project package");
    scrambled = true;
  }
  // The tag is read again from h, which may now hold the unscrambled bytes.
  std::wstring tag = tessel::FromUtf16LE(h, 60);
  tag = tag.substr(0, tag.find(L'\0'));
  bool checkCode = false;
  for (int i = 60; i < 68; ++i) checkCode |= h[i] != 0;
  // Only the resource-database tag without a check code can be a tar package. Any non-zero byte in
  // 60 to 67, or either of the other tags, means a project package.
  if (checkCode || !tessel::AsciiEqualNoCase(tag.c_str(), L"Varnex Resource Database File")) {
    *kind = Kind::Project;
    return true;
  }
  uint32_t tableLength = Le32(h + 132);
  // Bit 0 of the word at offset 124 marks the table as scrambled. A scrambled header implies a
  // scrambled table even when that bit is clear.
  bool tableScrambled = (Le32(h + 124) & 1) != 0 || scrambled;
  unsigned char t[20];
  // The first table record is 20 bytes long, so at least 156 bytes must have been read.
  if (n < 136 + sizeof t) return false;
  std::memcpy(t, b + 136, sizeof t);
  if (tableScrambled)
    CTarFilePackage::_encryptDataBuffer(t, sizeof t, key.c_str(), static_cast<unsigned long>(key.size()));
  // A zero first word is read as an empty table, where both formats look alike, so the extension
  // decides.
  if (Le32(t) == 0) return false;  // empty: either kind
  // The first entry's data begins right after the header and the table. With a table length of
  // 528, firstData is 664. A tar record holds that offset at byte 8 and a project record holds it
  // at byte 12; if neither matches, the kind stays undecided.
  uint32_t firstData = 136 + tableLength;
  if (Le32(t + 8) == firstData) {
    *kind = Kind::Tar;
    return true;
  }
  if (Le32(t + 12) == firstData) {
    *kind = Kind::Project;
    return true;
  }
  return false;
}

// --kind wins over everything, even for files that do not exist yet, and an unknown value is a
// usage error (exit 2). Without it, an existing file is sniffed first, and the extension is the
// fallback. Passing existing=false avoids reading a file that has not been created.
Kind KindOf(const Args& args, const std::wstring& path, bool existing) {
  if (args.Has("kind")) {
    std::wstring k = args.Value("kind");
    if (k == L"project") return Kind::Project;
    if (k == L"tar") return Kind::Tar;
    if (k == L"zip") return Kind::Zip;
    throw UsageError{"--kind is project, tar or zip, not " + U8(k)};
  }
  Kind kind;
  if (existing && DetectKind(path, PackageKey(args), &kind)) return kind;
  return KindFromExtension(path);
}

// Maps Project to CTarFilePackageEx, Tar to CTarFilePackage and Zip to CZipFilePackage. The
// password is set only when --password is given; the caller owns the returned package.
std::unique_ptr<IFilePackage> NewPackage(Kind kind, const Args& args) {
  std::unique_ptr<IFilePackage> p;
  if (kind == Kind::Project)
    p.reset(new CTarFilePackageEx);
  else if (kind == Kind::Tar)
    p.reset(new CTarFilePackage);
  else
    p.reset(new CZipFilePackage);
  if (args.Has("password")) p->setPassword(args.Value("password").c_str());
  return p;
}

// Keeps the detected kind next to the package, because listing and adding behave differently per
// kind.
struct Opened {
  Kind kind;
  std::unique_ptr<IFilePackage> package;
};

Opened OpenExisting(const Args& args, const std::wstring& path) {
  if (args.Has("kind")) KindOf(args, path, false);  // a wrong --kind is a usage error first
  if (!FileExists(path)) Fail("no such file: " + U8(path));
  Opened o;
  o.kind = KindOf(args, path, true);
  o.package = NewPackage(o.kind, args);
  // The kind is settled before opening, so a file that is no package at all fails in DetectKind
  // with its own message rather than inside the library.
  o.package->open(path.c_str());
  return o;
}

// Collects the entry pointers into a vector. Every caller keeps its Opened package alive for as
// long as it uses them.
std::vector<FILEENTRY*> Entries(IFilePackage& p) {
  std::vector<FILEENTRY*> all;
  std::unique_ptr<tessel::access::IEntryEnumeration> e = p.getEntries();
  while (e->hasMoreElements()) all.push_back(e->nextElement());
  return all;
}

// Copies a stream to a sink in large blocks. Always through a buffer of our
// own: a package's stream may view a file mapping, and writing from pages not
// yet faulted in makes the kernel zero and retry whole folios.
uint64_t CopyStream(IRandomReadStream* s, const std::function<void(const char*, size_t)>& sink,
                    Progress* progress) {
  // Allocated once and shared by every call, so two copies must never nest or run on different
  // threads at the same time.
  static std::vector<char> buf(64 << 10);
  uint64_t total = 0;
  for (;;) {
    unsigned long got = 0;
    s->Read(buf.data(), static_cast<unsigned long>(buf.size()), got);
    // A read that returns zero bytes ends the copy, and Read's return value is not consulted.
    // Callers compare the returned total with the entry's size to find short streams.
    if (got == 0) break;
    sink(buf.data(), got);
    total += got;
    if (progress) progress->Add(got);
  }
  return total;
}

// Reads an outside file wholly into a memory stream (what the project
// package keeps added entries in).
std::unique_ptr<IRandomReadStream> LoadFile(const std::wstring& path, uint64_t size, Progress* progress) {
  // Large reads straight into the entry's buffer: one copy, few calls.
  std::ifstream in(ToPath(path), std::ios::binary);
  if (!in) Fail("cannot open " + U8(path));
  // The buffer is sized to the length recorded when the file was listed. PutFiles has already
  // refused sizes of 4 GiB and over, so the cast to unsigned long keeps the whole value.
  c_buffer_ptr buf = c_buffer_ptr::alloc(static_cast<unsigned long>(size));
  uint64_t done = 0;
  while (done < size) {
    // Reads in 16 MiB slices, so a 40 MiB file takes three reads of 16, 16 and 8 MiB, and progress
    // advances after each one.
    std::streamsize want = static_cast<std::streamsize>(std::min<uint64_t>(size - done, 16u << 20));
    in.read(reinterpret_cast<char*>(buf.get()) + done, want);
    // A short read means the file shrank after its size was taken. Bytes beyond the recorded size
    // are never read.
    if (in.gcount() != want) Fail("cannot read " + U8(path) + " (it changed while being read?)");
    done += static_cast<uint64_t>(want);
    if (progress) progress->Add(static_cast<uint64_t>(want));
  }
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(buf));
}

// A file's bytes, opened on the first read and closed at its end, so that a
// package holding thousands of added files keeps at most one open.
class FileStream : public IRandomReadStream {
 public:
  // The constructor opens nothing; the first Read or a seek into the middle opens the file.
  FileStream(const std::wstring& path, unsigned long length, Progress* progress)
      : m_path(path), m_length(length), m_progress(progress) {}
  // Returns 1 only when the whole clamped count was read and 0 otherwise. A count of zero returns
  // 1 with nothing read, while a read at the end returns 0 with read set to 0, which is how
  // CopyStream stops.
  int Read(void* buffer, unsigned long count, unsigned long& read) override {
    read = 0;
    if (m_pos >= m_length || count == 0) return count == 0;
    if (!Open()) return 0;
    // Clamps the count to what remains, so a 100-byte file read with a 64 KiB buffer asks the
    // underlying file for only 100 bytes.
    if (count > m_length - m_pos) count = m_length - m_pos;
    m_file->Read(buffer, count, read);
    m_pos += read;
    if (m_progress) m_progress->Add(read);
    // Closing the file here means a later SetPosition back into the range reopens it.
    if (m_pos >= m_length) m_file.reset();
    return read == count;
  }
  unsigned long GetPosition() override { return m_pos; }
  // Refuses any position past the length. Positions 0 and m_length need no open file, so a rewind
  // before the first read, or a seek to the end, opens nothing.
  int SetPosition(unsigned long position) override {
    if (position > m_length) return 0;
    if (m_file && !m_file->SetPosition(position)) return 0;
    if (!m_file && position < m_length && position != 0) {
      if (!Open() || !m_file->SetPosition(position)) return 0;
    }
    m_pos = position;
    return 1;
  }
  unsigned long GetLength() override { return m_length; }

 private:
  // The only return value is true, since failures are reported through Fail. After a reopen the
  // file resumes at m_pos, so a stream closed at its end and then rewound continues from the right
  // place.
  bool Open() {
    if (m_file) return true;
    m_file.reset(new CFileDataReadStream);
    if (!m_file->OpenFile(m_path.c_str())) Fail("cannot open " + U8(m_path));
    if (m_pos && !m_file->SetPosition(m_pos)) Fail("cannot read " + U8(m_path));
    return true;
  }
  std::wstring m_path;
  unsigned long m_length;
  unsigned long m_pos = 0;
  Progress* m_progress;
  std::unique_ptr<CFileDataReadStream> m_file;
};

// Holds the source path, the entry name and the size taken when the file was listed. LoadFile and
// FileStream trust that size.
struct InputFile {
  std::wstring path;
  std::wstring name;
  uint64_t size;
};

// Every file below a folder, named by its relative path with '/'.
// The package itself, when it lies in the folder, is left out.
void CollectFolder(const std::wstring& folder, const std::wstring& prefix, const std::wstring& package,
                   std::vector<InputFile>* out) {
  std::error_code ec;
  fs::path root = ToPath(folder);
  // The package path is made absolute and normalized, so that "pkg.tar" and "out/../pkg.tar"
  // compare equal to the walked paths.
  fs::path self = fs::absolute(ToPath(package), ec).lexically_normal();
  std::vector<InputFile> found;
  // The walk stops at the first error. That error is then reported after the loop, and nothing is
  // appended.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::error_code same;
    // Uses its own error code, so a failure here skips nothing and does not end the walk.
    if (fs::absolute(it->path(), same).lexically_normal() == self) continue;
    fs::path rel = it->path().lexically_relative(root);
    std::wstring name = prefix + FromPath(rel);
    // Example: a folder "docs" holding img\a.png with the prefix "docs/" yields "docs/img/a.png",
    // with the same separators on every platform.
    std::replace(name.begin(), name.end(), L'\\', L'/');
    found.push_back({FromPath(it->path()), name, static_cast<uint64_t>(it->file_size(ec))});
  }
  if (ec) Fail("cannot list " + U8(folder) + ": " + ec.message());
  // Sorts by the wide-character name, so the package order does not depend on the order the
  // directory is read in. Only each folder's own files are sorted; the files from different
  // arguments keep their command-line order.
  std::sort(found.begin(), found.end(), [](const InputFile& a, const InputFile& b) { return a.name < b.name; });
  out->insert(out->end(), found.begin(), found.end());
}

void PutFiles(IFilePackage& p, Kind kind, const std::vector<InputFile>& files, Progress* progress) {
  for (const InputFile& f : files) {
    // The streams and buffers carry lengths as unsigned long, so the size must stay below
    // 0xFFFFFFFF.
    if (f.size >= 0xFFFFFFFFull) Fail(U8(f.path) + " is too large for a package (4 GiB and over)");
    if (f.name.size() > 259) Fail("entry name longer than 259 characters: " + U8(f.name));
    std::unique_ptr<IRandomReadStream> s;
    // The tar and project packages save only added entries they hold in
    // memory; the zip package reads any stream.
    if (kind != Kind::Zip)
      s = LoadFile(f.path, f.size, progress);
    else
      s.reset(new FileStream(f.path, static_cast<unsigned long>(f.size), progress));
    // The stream is moved into the package, which then holds it until the package is saved.
    p.putNextEntry(f.name.c_str(), std::move(s));
  }
}

// The total in bytes for the progress display. For zip it is reached while submit reads the
// FileStreams, and for the other kinds while LoadFile runs.
uint64_t TotalSize(const std::vector<InputFile>& files) {
  uint64_t total = 0;
  for (const InputFile& f : files) total += f.size;
  return total;
}

// Creates an empty file for a new package (the project package opens only
// existing files) and removes it again unless Keep() is called.
class NewFile {
 public:
  explicit NewFile(const std::wstring& path) : m_path(path) {
    // Truncates the file. Callers use this class only when the path did not exist or has just been
    // removed.
    std::ofstream out(ToPath(path), std::ios::binary | std::ios::trunc);
    if (!out) Fail("cannot create " + U8(path));
  }
  // Any Fail or exception between creation and Keep() removes the half-made package, so a failed
  // run leaves no empty or partial file behind.
  ~NewFile() {
    if (!m_keep) {
      std::error_code ec;
      fs::remove(ToPath(m_path), ec);
    }
  }
  void Keep() { m_keep = true; }

 private:
  std::wstring m_path;
  bool m_keep = false;
};

// Tar entries are always "none". A zip entry whose name ends in a separator is a "folder", and it
// is "deflate" when it is stored smaller, e.g. 1000 bytes stored in 420; otherwise it is "stored".
// A project entry is "zip" whenever its two sizes differ.
std::string Compression(Kind kind, const FILEENTRY* e) {
  if (kind == Kind::Tar) return "none";
  if (kind == Kind::Zip) {
    size_t n = std::wcslen(e->name);
    if (n && (e->name[n - 1] == L'/' || e->name[n - 1] == L'\\')) return "folder";
    return e->storedSize < e->size ? "deflate" : "stored";
  }
  return e->storedSize != e->size ? "zip" : "none";
}

// Refuses entry names that would leave the target folder; gives the parts.
std::vector<std::wstring> SafeParts(const std::wstring& name) {
  std::vector<std::wstring> parts;
  std::wstring part;
  auto bad = [&]() { Fail("refusing entry name that would leave the folder: " + U8(name)); };
  // A leading separator would make the name absolute.
  if (name.empty() || name[0] == L'/' || name[0] == L'\\') bad();
  // Running i up to name.size() treats the end of the name as one more separator, so the last part
  // is checked and kept.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == L'/' || name[i] == L'\\') {
      if (part.empty()) {
        // An empty part at the very end is allowed, so "dir/" gives ["dir"]. Inside the name an
        // empty part is refused, so "a//b" fails.
        if (i != name.size()) bad();  // "a//b"
        continue;
      }
      wchar_t badChar = 0;
      // Refuses "." and "..", as well as any part the library's file-name check rejects.
      // "docs/a.txt" gives ["docs", "a.txt"], while "../x" fails.
      if (part == L"." || part == L".." || !tessel::commkit::CFileToolkit::CheckFileNameValidate(part, &badChar))
        bad();
      parts.push_back(part);
      part.clear();
    } else {
      part += name[i];
    }
  }
  if (parts.empty()) bad();
  return parts;
}

// ------------------------------------------------------------------ check

struct CheckResult {
  // The textual result that RunCheck prints and judges by: "sound" and "recovered" pass, and any
  // other status makes the command exit with 3.
  std::string status;
  // The library's error number for project packages, or 3 when reading back a tar or zip package
  // fails.
  int code = 0;
  std::wstring message;
  std::wstring recovery;
  std::wstring backup;
  bool recovered = false;
  // Negative means the entry count is unknown; the JSON output shows null for it.
  long long entries = -1;
  // Set only by CheckByReading, and RunCheck prints it nowhere.
  uint64_t bytes = 0;
};

// Turns the numeric check result into the status text. Any number outside 0 to 4 is reported as
// "open-failed".
const char* ProjectStatus(int r) {
  switch (r) {
    case 0: return "sound";
    case 1: return "empty";
    case 2: return "not-a-project";
    case 3: return "damaged";
    case 4: return "recoverable";
    default: return "open-failed";
  }
}

// Finds the first unused name: if "a.prj.damaged" exists, it tries "a.prj.damaged.2", then ".3",
// and so on, so an earlier backup is never overwritten.
std::wstring FreeName(const std::wstring& base) {
  std::wstring name = base;
  for (int i = 2; FileExists(name); ++i) name = base + L"." + std::to_wstring(i);
  return name;
}

CheckResult CheckProject(const Args& args, const std::wstring& path) {
  CTarFilePackageEx p;
  if (args.Has("password")) p.setPassword(args.Value("password").c_str());
  CheckResult r;
  tessel::CString recovery;
  tessel::access::ErrorType e = tessel::access::etNone;
  {
    // One library call: on a terminal, the elapsed time shows while it runs.
    Progress progress("checking", 0);
    // Progress has a total of 0 here and only wraps the single library call. recovery receives the
    // path of the offered copy.
    progress.During([&] { e = p.check(path.c_str(), recovery); });
  }
  r.code = e;
  r.status = ProjectStatus(e);
  r.message = p.GetLastError();
  if (e == tessel::access::etRecoverable) {
    r.recovery = recovery;
    if (args.Has("recover")) {
      r.backup = FreeName(path + L".damaged");
      std::error_code ec;
      // The damaged file is moved aside before the copy is placed, so it is never overwritten.
      fs::rename(ToPath(path), ToPath(r.backup), ec);
      if (ec) Fail("cannot keep the damaged file as " + U8(r.backup) + ": " + ec.message());
      // Copying rather than moving leaves the offered copy in place as well.
      fs::copy_file(ToPath(recovery), ToPath(path), ec);
      if (ec) {
        // On a failed copy the damaged file is moved back, so the package path is where the user
        // left it.
        fs::rename(ToPath(r.backup), ToPath(path), ec);
        Fail("cannot restore " + U8(recovery) + ": " + ec.message());
      }
      CTarFilePackageEx again;
      if (args.Has("password")) again.setPassword(args.Value("password").c_str());
      tessel::CString unused;
      // A fresh package object checks the restored file again; only this second result decides
      // "recovered".
      e = again.check(path.c_str(), unused);
      r.recovered = e == tessel::access::etNone;
      r.code = e;
      r.status = r.recovered ? "recovered" : ProjectStatus(e);
      r.message = r.recovered ? tessel::CString() : again.GetLastError();
    }
  }
  // Only a sound or recovered package is opened once more to count its entries. That opening goes
  // through OpenExisting, which sniffs the kind again.
  if (r.code == 0) {
    Opened o = OpenExisting(args, path);
    r.entries = static_cast<long long>(Entries(*o.package).size());
  }
  return r;
}

// Tar and zip: the package opens and every entry reads back whole.
CheckResult CheckByReading(const Args& args, const std::wstring& path) {
  CheckResult r;
  try {
    Opened o = OpenExisting(args, path);
    std::vector<FILEENTRY*> all = Entries(*o.package);
    uint64_t total = 0;
    for (FILEENTRY* e : all) total += e->size;
    Progress progress("checking", total);
    for (FILEENTRY* e : all) {
      std::unique_ptr<IRandomReadStream> s = o.package->getReadStream(e);
      // A missing stream counts as zero bytes and is not a failure, as with zip folder entries.
      // Only a stream that yields a byte count other than the entry's size is damage.
      uint64_t got = s ? CopyStream(s.get(), [](const char*, size_t) {}, &progress) : 0;
      if (got != e->size && s) Fail(U8(e->name) + ": " + std::to_string(got) + " of " + std::to_string(e->size) + " bytes read");
    }
    r.entries = static_cast<long long>(all.size());
    r.bytes = total;
    r.status = "sound";
  } catch (Failure& f) {
    r.status = "damaged";
    r.code = 3;
    r.message = W(f.message);
  } catch (tessel::Exception& e) {
    r.status = "damaged";
    r.code = 3;
    r.message = std::wstring(e.what()) + e.detail();
  }
  return r;
}

// Unlike OneLine, keeps the newlines of a multi-line library message and drops only the carriage
// returns.
std::string Lines(const std::wstring& text) {
  std::string s = U8(text), out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

}  // namespace

int RunCheck(Args& args) {
  if (args.positional.size() != 1) throw UsageError{"one package expected"};
  std::wstring path = args.positional[0];
  // The result is discarded: a wrong --kind is reported as a usage error before the file is even
  // looked for.
  if (args.Has("kind")) KindOf(args, path, false);
  if (!FileExists(path)) Fail("no such file: " + U8(path));
  Kind kind = KindOf(args, path, true);
  // Only the project check can restore a copy, so --recover with any other kind is a usage error.
  if (args.Has("recover") && kind != Kind::Project) throw UsageError{"--recover is for project packages"};
  CheckResult r = kind == Kind::Project ? CheckProject(args, path) : CheckByReading(args, path);
  bool sound = r.status == "sound" || r.status == "recovered";
  if (args.Has("json")) {
    Json j;
    j.BeginObject().Key("path").String(path).Key("kind").String(KindName(kind));
    j.Key("status").String(r.status).Key("code").Int(r.code).Key("sound").Bool(sound);
    j.Key("message").String(r.message);
    j.Key("recovery");
    // Absent strings are written as JSON null rather than "".
    r.recovery.empty() ? j.Null() : j.String(r.recovery);
    j.Key("recovered").Bool(r.recovered);
    j.Key("backup");
    r.backup.empty() ? j.Null() : j.String(r.backup);
    j.Key("entries");
    r.entries < 0 ? j.Null() : j.Int(r.entries);
    j.EndObject();
    Out(j.str());
  } else {
    std::string out = U8(path) + ": " + r.status + " (" + KindName(kind) + " package";
    if (r.entries >= 0) out += ", " + std::to_string(r.entries) + " entries";
    out += ")\n";
    if (!r.message.empty()) out += Lines(r.message) + "\n";
    if (r.recovered)
      out += "restored from " + U8(r.recovery) + "; the damaged file is kept as " + U8(r.backup) + "\n";
    else if (!r.recovery.empty())
      out += "a sound copy is offered: " + U8(r.recovery) + " (tessel check --recover restores it)\n";
    Out(out);
  }
  // The report above is already written to stdout; Fail then adds a one-line reason on stderr and
  // sets exit code 3. For "recoverable" the reason reads "damaged; a sound saved copy is offered".
  if (!sound) {
    const char* why = r.status == "empty"           ? "the file is empty"
                      : r.status == "not-a-project" ? "not a project file"
                      : r.status == "recoverable"   ? "damaged; a sound saved copy is offered"
                      : r.status == "open-failed"   ? "cannot be opened"
                                                    : "damaged";
    Fail(U8(path) + ": " + why, 3);
  }
  return 0;
}

int RunLs(Args& args) {
  if (args.positional.size() != 1) throw UsageError{"one package expected"};
  std::wstring path = args.positional[0];
  Opened o = OpenExisting(args, path);
  std::vector<FILEENTRY*> all = Entries(*o.package);
  // 64-bit sums, so the totals stay exact even when they pass 4 GiB.
  uint64_t size = 0, stored = 0;
  for (FILEENTRY* e : all) {
    size += e->size;
    stored += e->storedSize;
  }
  if (args.Has("json")) {
    Json j;
    j.BeginObject().Key("path").String(path).Key("kind").String(KindName(o.kind));
    j.Key("count").Int(static_cast<long long>(all.size()));
    j.Key("size").Int(static_cast<long long>(size)).Key("stored").Int(static_cast<long long>(stored));
    j.Key("entries").BeginArray();
    for (FILEENTRY* e : all) {
      j.BeginObject().Key("name").String(std::wstring(e->name)).Key("size").Int(e->size);
      j.Key("stored").Int(e->storedSize).Key("compression").String(Compression(o.kind, e)).EndObject();
    }
    j.EndArray().EndObject();
    Out(j.str());
    return 0;
  }
  std::string out = "        size       stored  compression  name\n";
  for (FILEENTRY* e : all) {
    char line[96];
    // Right-aligns both sizes in twelve columns, and the name follows unpadded, so names of any
    // length fit.
    std::snprintf(line, sizeof line, "%12lu %12lu  %-11s  ", static_cast<unsigned long>(e->size),
                  static_cast<unsigned long>(e->storedSize), Compression(o.kind, e).c_str());
    out += line + U8(e->name) + "\n";
  }
  char sum[128];
  std::snprintf(sum, sizeof sum, "%zu entries, %llu bytes, %llu stored (%s package)\n", all.size(),
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(stored), KindName(o.kind));
  Out(out + sum);
  return 0;
}

int RunCat(Args& args) {
  if (args.positional.size() != 2) throw UsageError{"a package and an entry name expected"};
  Opened o = OpenExisting(args, args.positional[0]);
  // The library looks the name up; the name must match an entry as the package stores it.
  FILEENTRY* e = o.package->getEntry(args.positional[1].c_str());
  if (!e) Fail("no entry " + U8(args.positional[1]) + " in " + U8(args.positional[0]));
  std::unique_ptr<IRandomReadStream> s = o.package->getReadStream(e);
  // A missing stream is an error only when the entry has content; an empty entry gives empty
  // output and exit code 0.
  if (!s) {
    if (e->size == 0) return 0;
    Fail("cannot read entry " + U8(e->name));
  }
  // Binary mode keeps the bytes unchanged, with no newline translation, so the output can be piped
  // or redirected as a file.
  SetStdoutBinary();
  CopyStream(s.get(), [](const char* d, size_t n) { OutBytes(d, n); }, nullptr);
  return 0;
}

int RunAdd(Args& args) {
  if (args.positional.size() < 2) throw UsageError{"a package and at least one file expected"};
  std::wstring path = args.positional[0];
  std::vector<InputFile> files;
  for (size_t i = 1; i < args.positional.size(); ++i) {
    std::wstring f = args.positional[i];
    std::error_code ec;
    fs::path fp = ToPath(f);
    // A folder's files go under the folder's own name: for "photos/", the normalized absolute path
    // has an empty filename, so its parent gives "photos" and the prefix "photos/".
    if (fs::is_directory(fp, ec)) {
      fs::path abs = fs::absolute(fp, ec).lexically_normal();
      if (abs.filename().empty()) abs = abs.parent_path();
      std::wstring base = FromPath(abs.filename());
      CollectFolder(f, base.empty() ? std::wstring() : base + L"/", path, &files);
    } else if (fs::is_regular_file(fp, ec)) {
      // A single file goes in under its bare file name, without any folders.
      files.push_back({f, FromPath(fp.filename()), static_cast<uint64_t>(fs::file_size(fp, ec))});
    } else {
      Fail("no such file: " + U8(f));
    }
  }
  // Checked after expansion, so a folder counts as its files: --name with one folder holding two
  // files is refused.
  if (args.Has("name")) {
    if (files.size() != 1) throw UsageError{"--name needs exactly one file"};
    files[0].name = args.Value("name");
  }
  bool exists = FileExists(path);
  std::unique_ptr<NewFile> created;
  Opened o;
  if (exists) {
    o = OpenExisting(args, path);
  } else {
    o.kind = KindOf(args, path, false);
    o.package = NewPackage(o.kind, args);
    // The file is created before open, because the project package opens only existing files. If
    // anything later fails, NewFile removes it again.
    created.reset(new NewFile(path));
    o.package->open(path.c_str());
  }
  Progress progress("adding", TotalSize(files));
  PutFiles(*o.package, o.kind, files, &progress);
  progress.Phase("saving", 0);
  // Everything is written by submit; Keep below runs only after submit has returned.
  progress.During([&] { o.package->submit(L""); });
  progress.Done();
  if (created) created->Keep();
  Out("added " + std::to_string(files.size()) + " file(s) to " + U8(path) + " (" + KindName(o.kind) + " package)\n");
  return 0;
}

int RunRm(Args& args) {
  if (args.positional.size() < 2) throw UsageError{"a package and at least one entry name expected"};
  Opened o = OpenExisting(args, args.positional[0]);
  for (size_t i = 1; i < args.positional.size(); ++i) {
    // submit is reached only when every name was found; the first unknown name ends the command
    // with a failure.
    FILEENTRY* e = o.package->getEntry(args.positional[i].c_str());
    if (!e) Fail("no entry " + U8(args.positional[i]) + " in " + U8(args.positional[0]));
    o.package->removeEntry(e);
  }
  o.package->submit(L"");
  // Chooses "entry" for exactly one name and "entries" otherwise.
  Out("removed " + std::to_string(args.positional.size() - 1) + " entr" +
      (args.positional.size() == 2 ? "y" : "ies") + " from " + U8(args.positional[0]) + "\n");
  return 0;
}

int RunExtract(Args& args) {
  if (args.positional.empty()) throw UsageError{"a package expected"};
  Opened o = OpenExisting(args, args.positional[0]);
  std::vector<FILEENTRY*> chosen;
  // When no names are given, every entry is extracted.
  if (args.positional.size() == 1) {
    chosen = Entries(*o.package);
  } else {
    for (size_t i = 1; i < args.positional.size(); ++i) {
      FILEENTRY* e = o.package->getEntry(args.positional[i].c_str());
      if (!e) Fail("no entry " + U8(args.positional[i]) + " in " + U8(args.positional[0]));
      chosen.push_back(e);
    }
  }
  // Every name is checked before anything is written.
  std::vector<std::vector<std::wstring> > parts;
  uint64_t total = 0;
  for (FILEENTRY* e : chosen) {
    parts.push_back(SafeParts(e->name));
    total += e->size;
  }
  fs::path root = ToPath(args.Value("to", L"."));
  std::error_code ec;
  // Any error here is ignored, because is_directory on the next line tells whether the folder is
  // usable.
  fs::create_directories(root, ec);
  if (!fs::is_directory(root, ec)) Fail("cannot create folder " + U8(FromPath(root)));
  Progress progress("extracting", total);
  // One 64 KiB buffer is handed to each output file in turn; it outlives every ofstream that uses
  // it.
  std::vector<char> buffer(64 << 10);
  for (size_t i = 0; i < chosen.size(); ++i) {
    FILEENTRY* e = chosen[i];
    fs::path target = root;
    for (const std::wstring& p : parts[i]) target /= ToPath(p);
    std::unique_ptr<IRandomReadStream> s = o.package->getReadStream(e);
    size_t n = std::wcslen(e->name);
    // An entry with no stream whose name ends in a separator is a folder. SafeParts has already
    // refused empty names, so n - 1 is a valid index.
    bool folder = !s && (e->name[n - 1] == L'/' || e->name[n - 1] == L'\\');
    fs::create_directories(folder ? target : target.parent_path(), ec);
    if (folder) continue;
    if (!s && e->size != 0) Fail("cannot read entry " + U8(e->name));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (!out) Fail("cannot create " + U8(FromPath(target)));
    uint64_t got = s ? CopyStream(s.get(), [&](const char* d, size_t k) { out.write(d, static_cast<std::streamsize>(k)); },
                                  &progress)
                     : 0;
    // Closing flushes the remaining bytes, so the stream state checked next also covers write
    // errors from that last flush.
    out.close();
    if (!out) Fail("cannot write " + U8(FromPath(target)));
    // A short entry is reported after its file has been written, so the truncated file stays on
    // disk.
    if (got != e->size) Fail(U8(e->name) + ": " + std::to_string(got) + " of " + std::to_string(e->size) + " bytes read");
  }
  progress.Done();
  Out("extracted " + std::to_string(chosen.size()) + " entr" + (chosen.size() == 1 ? "y" : "ies") + " (" +
      std::to_string(total) + " bytes) to " + U8(FromPath(root)) + "\n");
  return 0;
}

int RunPack(Args& args) {
  if (args.positional.size() != 2) throw UsageError{"a folder and a package expected"};
  std::wstring folder = args.positional[0], path = args.positional[1];
  std::error_code ec;
  if (!fs::is_directory(ToPath(folder), ec)) Fail("no such folder: " + U8(folder));
  // Without --force an existing path is refused; with it, the old package is removed before the
  // folder is listed.
  if (fs::exists(ToPath(path), ec)) {
    if (!args.Has("force")) Fail(U8(path) + " exists (--force replaces it)");
    fs::remove(ToPath(path), ec);
  }
  std::vector<InputFile> files;
  CollectFolder(folder, L"", path, &files);
  // The file is new, so only --kind or the extension decides its kind.
  Kind kind = KindOf(args, path, false);
  std::unique_ptr<IFilePackage> p = NewPackage(kind, args);
  NewFile created(path);
  p->open(path.c_str());
  // For tar and project packages the bytes are read during PutFiles, and submit is then shown as a
  // separate "saving" phase. For zip, the reads happen inside submit, so the whole count stays
  // under "packing".
  Progress progress(kind != Kind::Zip ? "reading" : "packing", TotalSize(files));
  PutFiles(*p, kind, files, &progress);
  if (kind != Kind::Zip) progress.Phase("saving", 0);
  progress.During([&] { p->submit(L""); });
  p->close();
  progress.Done();
  // Reached only after submit and close, so any failure before this point removes the new package.
  created.Keep();
  Out("packed " + std::to_string(files.size()) + " files (" + std::to_string(TotalSize(files)) + " bytes) into " +
      U8(path) + " (" + KindName(kind) + " package)\n");
  return 0;
}

}  // namespace tool
