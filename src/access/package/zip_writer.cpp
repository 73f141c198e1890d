// The zip writer: local headers and data as items are added, the central
// directory and the end record when the archive is closed.
#include <zlib.h>
#ifdef TESSEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "access/package/zip_engine.h"
#include "access/package/zip_format.h"
#include "platform/file_attributes.h"
#include "tessel/foundation/text.h"
#include "util/coding.h"

namespace tessel {
namespace access {

using namespace zipfmt;

namespace {

bool IsAscii(const std::wstring& s) {
  for (wchar_t c : s)
    if (static_cast<uint32_t>(c) >= 0x80) return false;
  return true;
}

// Items up to this size are deflated in one call (libdeflate); larger ones by
// zlib in a stream. Queued items hold at most kInFlight bytes of input.
const uint32_t kWholeBound = 64u * 1024 * 1024;
// Any single item at most kWholeBound long can still be queued, because AddData only waits on the
// in-flight total while the queue holds something.
const uint64_t kInFlight = 64u * 1024 * 1024;
// Smaller items are deflated on the caller's thread while nothing is queued.
const uint32_t kMinQueued = 64u * 1024;

// One compressor per thread, made on first use.
class Deflater {
 public:
  // Keeps the level in zlib's 0..9 range before it reaches either library.
  explicit Deflater(int level) : m_level(Clamp(level)) {}
  ~Deflater() {
#ifdef TESSEL_HAVE_LIBDEFLATE
    if (m_c != nullptr) libdeflate_free_compressor(m_c);
#endif
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Frees the libdeflate compressor only when the clamped level really changes, so the next
  // Deflate makes one at the new level; the same level reuses it.
  void SetLevel(int level) {
    if (Clamp(level) == m_level) return;
    m_level = Clamp(level);
#ifdef TESSEL_HAVE_LIBDEFLATE
    if (m_c != nullptr) libdeflate_free_compressor(m_c);
    m_c = nullptr;
#endif
  }

  // Deflates data into out (room bytes). Returns the size, 0 when the result
  // would not fit, or -1 on failure.
  int64_t Deflate(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t room) {
#ifdef TESSEL_HAVE_LIBDEFLATE
    // libdeflate works on the whole buffer at once and returns 0 when the result does not fit in
    // room; larger items, or a failed allocation, fall through to zlib.
    if (length <= kWholeBound) {
      if (m_c == nullptr) m_c = libdeflate_alloc_compressor(m_level);
      if (m_c != nullptr) return static_cast<int64_t>(libdeflate_deflate_compress(m_c, data, length, out, room));
    }
#endif
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Negative window bits make raw deflate with no zlib header or trailer, which is what zip
    // method 8 stores.
    if (deflateInit2(&zs, m_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = length;
    zs.next_out = out;
    zs.avail_out = room;
    int z = deflate(&zs, Z_FINISH);
    int64_t size = static_cast<int64_t>(zs.total_out);
    deflateEnd(&zs);
    if (z == Z_STREAM_ERROR) return -1;
    // When room runs out, deflate stops before Z_STREAM_END, and that becomes 0 so the caller
    // stores the item instead.
    return z == Z_STREAM_END ? size : 0;
  }

 private:
  // Example: -1 (zlib's default) becomes 6, 12 becomes 9, and 0 stays 0.
  static int Clamp(int level) { return level < 0 ? 6 : std::min(level, 9); }
  int m_level;
#ifdef TESSEL_HAVE_LIBDEFLATE
  libdeflate_compressor* m_c = nullptr;
#endif
};

}  // namespace

// An item's data as it will be written: deflated (method 8) or as it is.
struct CZipWriter::Packed {
  std::unique_ptr<uint8_t[]> buf;
  uint64_t size = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
  uint32_t rc = ZR_OK;

  // The CRC is always taken from the raw data, whatever method wins. Empty data stays stored with
  // no buffer; rc records allocation or deflate failure for WritePacked to report later.
  void Make(const uint8_t* data, uint32_t length, Deflater* d) {
    crc = Crc(0, data, length);
    method = 0;
    if (length == 0) return;
    // Output as long as the input at most: a longer result is stored instead.
    // Not zero-filled: every byte used is written first.
    buf.reset(new (std::nothrow) uint8_t[length]);
    if (!buf) {
      rc = ZR_NOALLOC;
      return;
    }
    // Room equals the input length, so any deflate result that is not smaller comes back as 0.
    int64_t n = d->Deflate(data, length, buf.get(), length);
    if (n < 0) {
      rc = ZR_FLATE;
      buf.reset();
    } else if (n > 0 && static_cast<uint64_t>(n) < length) {
      method = 8;
      size = static_cast<uint64_t>(n);
    } else {
      buf.reset();
    }
  }
};

// One queued item: its record, its input (owned copies it when the caller's buffer cannot be
// kept), the level, and the result the worker fills in. done is read and written only under the
// pipeline mutex.
struct CZipWriter::Job {
  Record r;
  std::unique_ptr<uint8_t[]> owned;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  int level = 6;
  Packed packed;
  bool done = false;
};

// Worker threads deflating queued items; the writer takes them back in order.
class CZipWriter::Pipeline {
 public:
  // Each thread runs Run on this object, so the pipeline must not move while threads live.
  explicit Pipeline(unsigned threads) {
    try {
      for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
    } catch (...) {
      // Joining matters: destroying a joinable std::thread ends the program.
      Stop();  // the threads made so far end before the error leaves
      throw;
    }
  }
  ~Pipeline() { Stop(); }
  bool Empty() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_jobs.empty();
  }
  uint64_t InFlight() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_inFlight;
  }
  void Push(std::unique_ptr<Job> job) {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_inFlight += job->length;
      m_jobs.push_back(std::move(job));
    }
    m_work.notify_one();
  }
  // The first queued job once deflated (waiting for it when asked), else null.
  std::unique_ptr<Job> PopDone(bool wait) {
    std::unique_lock<std::mutex> lock(m_mu);
    // Jobs are taken only from the front, so items come back in the order they were pushed even
    // when later ones finish first.
    if (wait) m_done.wait(lock, [this] { return m_jobs.empty() || m_jobs.front()->done; });
    if (m_jobs.empty() || !m_jobs.front()->done) return nullptr;
    std::unique_ptr<Job> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    // A done job has been taken by a worker, so m_next is at least 1 here; popping the front
    // shifts every index down by one.
    --m_next;  // a finished job was claimed
    // m_inFlight counts input bytes of every queued job, taken or not, and bounds memory in
    // AddData.
    m_inFlight -= job->length;
    return job;
  }

 private:
  // Workers end at their next wait even if jobs are still queued, so callers that need the output
  // call Drain first.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_stop = true;
    }
    m_work.notify_all();
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
  }
  // Each worker keeps its own Deflater, so a libdeflate compressor is reused across jobs. The
  // mutex is released while deflating.
  void Run() {
    Deflater deflater(6);
    std::unique_lock<std::mutex> lock(m_mu);
    for (;;) {
      m_work.wait(lock, [this] { return m_stop || m_next < m_jobs.size(); });
      if (m_stop) return;
      // The Job pointer stays valid after unlocking: the job is heap-owned and is popped only once
      // done is set, which happens under the lock.
      Job* job = m_jobs[m_next++].get();
      lock.unlock();
      deflater.SetLevel(job->level);
      job->packed.Make(job->data, job->length, &deflater);
      lock.lock();
      job->done = true;
      // notify_all, because PopDone waits only on the front job, and that may not be the one that
      // just finished.
      m_done.notify_all();
    }
  }

  std::mutex m_mu;
  std::condition_variable m_work, m_done;
  std::deque<std::unique_ptr<Job>> m_jobs;
  size_t m_next = 0;  // first job no worker has taken
  uint64_t m_inFlight = 0;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

// Z_DEFAULT_COMPRESSION is -1, which Deflater turns into level 6. m_threads 0 means one thread per
// hardware thread.
CZipWriter::CZipWriter()
    : m_mode(kNone),
      m_file(nullptr),
      m_capacity(0),
      m_offset(0),
      m_ended(false),
      m_broken(false),
      m_private(false),
      m_level(Z_DEFAULT_COMPRESSION),
      m_streamThreshold(16u * 1024 * 1024),
      m_time(0),
      m_date(0),
      m_threads(0) {}

CZipWriter::~CZipWriter() {
  try {
    Close();
  } catch (...) {
    // Out of memory while ending: the archive stays unfinished.
  }
}

bool CZipWriter::ReserveBuffer() {
  // File archives buffer up to kChunk bytes; with the room taken up front,
  // writing (the directory at the end too) allocates nothing more.
  try {
    m_out.reserve(kChunk);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Swapping with an empty vector frees the buffer's memory, which clear() would keep. Resetting
// m_pipe joins any workers.
void CZipWriter::Reset() {
  m_mode = kNone;
  m_file = nullptr;
  std::vector<uint8_t>().swap(m_out);
  m_capacity = 0;
  m_offset = 0;
  m_ended = false;
  m_broken = false;
  m_private = false;
  m_password.clear();
  m_records.clear();
  m_pipe.reset();
}

// The DOS time and date are read once here and given to every item that has no time of its own.
uint32_t CZipWriter::Begin(const char* password, bool privateSignature) {
  m_password = password ? password : "";
  m_private = privateSignature;
  m_offset = 0;
  m_ended = false;
  m_broken = false;
  m_records.clear();
  ZipDosNow(&m_time, &m_date);
  return ZR_OK;
}

uint32_t CZipWriter::CreateOnPath(const wchar_t* path, const char* password, bool privateSignature) {
  if (m_mode != kNone) return ZR_NOCHANGE;
  if (path == nullptr || *path == 0) return ZR_ARGS;
  // kCreateAlways starts the file empty. The handle is closed again if the buffer cannot be
  // reserved.
  platform::FileHandle h = platform::OpenFile(path, platform::kAccessWrite, platform::kShareRead,
                                              platform::kCreateAlways);
  if (h == nullptr) return ZR_NOFILE;
  if (!ReserveBuffer()) {
    platform::CloseFile(h);
    return ZR_NOALLOC;
  }
  m_file = h;
  m_mode = kOwnFile;
  return Begin(password, privateSignature);
}

// The caller keeps ownership of this handle: Close closes only kOwnFile handles.
uint32_t CZipWriter::CreateOnHandle(void* hFile, const char* password, bool privateSignature) {
  if (m_mode != kNone) return ZR_NOCHANGE;
  if (hFile == nullptr) return ZR_ARGS;
  if (!ReserveBuffer()) return ZR_NOALLOC;
  m_file = hFile;
  m_mode = kHandle;
  return Begin(password, privateSignature);
}

// Capacity bounds the whole archive in bytes, the end records included, and Emit checks it. No
// chunk buffer is reserved for memory archives.
uint32_t CZipWriter::CreateInMemory(uint32_t capacity, const char* password, bool privateSignature) {
  if (m_mode != kNone) return ZR_NOCHANGE;
  if (capacity == 0) return ZR_ARGS;
  m_mode = kMemory;
  m_capacity = capacity;
  return Begin(password, privateSignature);
}

// The checks run in order, so an archive that was never created reports ZR_ARGS before any state.
uint32_t CZipWriter::CanAdd() const {
  if (m_mode == kNone) return ZR_ARGS;
  if (m_broken) return ZR_FAILED;
  if (m_ended) return ZR_ENDED;
  if (m_records.size() >= 0xFFFFFFFFu) return ZR_ARGS;
  return ZR_OK;
}

// Writes in pieces of at most 1 GiB to fit the 32-bit count. A write that reports 0 bytes counts
// as failure, so the loop cannot spin.
uint32_t CZipWriter::FlushOut() {
  if (m_mode == kMemory || m_out.empty()) return ZR_OK;
  size_t done = 0;
  while (done < m_out.size()) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(m_out.size() - done, 1u << 30));
    uint32_t written = 0;
    if (!platform::WriteFile(m_file, m_out.data() + done, n, &written) || written == 0) {
      // The buffer is emptied on failure too, and the caller marks the archive broken.
      m_out.clear();
      return ZR_WRITE;
    }
    done += written;
  }
  m_out.clear();
  return ZR_OK;
}

// m_offset counts every byte emitted so far, in all modes, and becomes the offset of the next
// header.
uint32_t CZipWriter::Emit(const void* data, size_t size) {
  if (size == 0) return ZR_OK;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (m_mode == kMemory) {
    // Example: capacity 100 with 90 bytes held refuses a 20-byte write whole, and m_offset does
    // not move.
    if (m_out.size() + static_cast<uint64_t>(size) > m_capacity) return ZR_MEMSIZE;
    try {
      m_out.insert(m_out.end(), p, p + size);
    } catch (const std::bad_alloc&) {
      return ZR_NOALLOC;
    }
  } else {
    // A large block goes straight to the file, after flushing the buffer so that the bytes stay in
    // order.
    if (size >= kChunk) {
      uint32_t rc = FlushOut();
      if (rc != ZR_OK) return rc;
      size_t done = 0;
      while (done < size) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(size - done, 1u << 30));
        uint32_t written = 0;
        if (!platform::WriteFile(m_file, p + done, n, &written) || written == 0) return ZR_WRITE;
        done += written;
      }
    } else {
      // Flushing before the append keeps m_out within the kChunk reserved, so the insert does not
      // reallocate.
      if (m_out.size() + size > kChunk) {
        uint32_t rc = FlushOut();
        if (rc != ZR_OK) return rc;
      }
      m_out.insert(m_out.end(), p, p + size);
    }
  }
  m_offset += size;
  return ZR_OK;
}

// The keys change with each byte they encrypt, so successive calls with the same keys continue one
// cipher stream. That is how the 12-byte header and the body chain.
uint32_t CZipWriter::EmitEncrypted(const uint8_t* data, size_t size, ZipCryptoKeys* keys) {
  if (keys == nullptr) return Emit(data, size);
  uint8_t buf[8192];
  while (size > 0) {
    size_t n = std::min(size, sizeof buf);
    for (size_t i = 0; i < n; ++i) buf[i] = keys->EncryptByte(data[i]);
    uint32_t rc = Emit(buf, n);
    if (rc != ZR_OK) return rc;
    data += n;
    size -= n;
  }
  return ZR_OK;
}

// The private flag swaps the first two bytes of every signature, so these archives are not
// standard zip.
void CZipWriter::Sig(uint8_t* p, uint8_t a, uint8_t b) const {
  p[0] = m_private ? 'V' : 'P';
  p[1] = m_private ? 'T' : 'K';
  p[2] = a;
  p[3] = b;
}

// Flags are only ORed: the UTF-8 bit is added to whatever the caller set before.
uint32_t CZipWriter::EncodeName(const wchar_t* name, bool folder, std::string* out,
                                uint16_t* flags) const {
  if (name == nullptr) return ZR_ARGS;
  std::wstring n(name);
  for (wchar_t& c : n)
    if (c == L'\\') c = L'/';
  // Item names are relative.
  size_t start = n.find_first_not_of(L'/');
  // Example: L"\\docs\\a.txt" becomes "docs/a.txt", while L"///" becomes empty and is refused.
  n = start == std::wstring::npos ? std::wstring() : n.substr(start);
  if (folder) {
    if (n.empty()) return ZR_ARGS;
    if (n.back() != L'/') n += L'/';
  }
  if (n.empty()) return ZR_ARGS;
  if (IsAscii(n)) {
    out->assign(n.begin(), n.end());
    return ZR_OK;
  }
  // The ANSI code page when it holds every character (readers that decode
  // in the system code page see the name right), else UTF-8 with the flag.
  uint32_t cp = platform::AnsiCodePage();
  if (cp != platform::kCodePageUtf8) {
    *out = platform::WideToMultiByte(n.data(), n.size(), cp);
    // The round trip must return exactly the same name; a character the code page lacks would come
    // back changed and send the name to UTF-8.
    if (!out->empty() && platform::MultiByteToWide(out->data(), out->size(), cp) == n) {
      // The name length field in both headers is 16 bits.
      if (out->size() > 0xFFFF) return ZR_ARGS;
      return ZR_OK;
    }
  }
  *out = ToUtf8(n);
  *flags |= kFlagUtf8Name;
  if (out->size() > 0xFFFF) return ZR_ARGS;
  return ZR_OK;
}

// 30 fixed bytes followed by the name. Version needed is 2.0, and no extra field is written.
uint32_t CZipWriter::WriteLocalHeader(const Record& r) {
  uint8_t h[30];
  Sig(h, 3, 4);
  coding::EncodeFixed16(h + 4, 20);
  coding::EncodeFixed16(h + 6, r.flags);
  coding::EncodeFixed16(h + 8, r.method);
  coding::EncodeFixed16(h + 10, r.time);
  coding::EncodeFixed16(h + 12, r.date);
  // Flag bit 3 means the CRC and sizes follow the data in a descriptor, so the header holds zeros
  // for them.
  bool descriptor = (r.flags & 8) != 0;
  coding::EncodeFixed32(h + 14, descriptor ? 0 : r.crc);
  coding::EncodeFixed32(h + 18, descriptor ? 0 : r.csize);
  coding::EncodeFixed32(h + 22, descriptor ? 0 : r.usize);
  coding::EncodeFixed16(h + 26, static_cast<uint32_t>(r.name.size()));
  coding::EncodeFixed16(h + 28, 0);
  uint32_t rc = Emit(h, sizeof h);
  if (rc == ZR_OK) rc = Emit(r.name.data(), r.name.size());
  return rc;
}

// Sets the record's offset, CRC, method and compressed size, then writes the header and body. The
// record joins m_records only after every byte is emitted, so the directory never lists a partly
// written item.
uint32_t CZipWriter::WritePacked(Record& r, const uint8_t* data, uint32_t length, Packed& p) {
  if (p.rc != ZR_OK) return p.rc;
  // Entries carry 32-bit offsets, so no item may start beyond kMax32.
  if (m_offset > kMax32) return ZR_WRITE;
  r.offset = m_offset;
  r.crc = p.crc;
  r.method = p.method;
  const uint8_t* body = r.method == 8 ? p.buf.get() : data;
  uint64_t bodySize = r.method == 8 ? p.size : length;
  // Empty items are never encrypted and keep flag bit 0 clear.
  bool encrypt = !m_password.empty() && length > 0;
  // Encryption adds the 12-byte header to the compressed size.
  uint64_t csize = bodySize + (encrypt ? 12 : 0);
  if (csize > kMax32) return ZR_ARGS;
  r.csize = static_cast<uint32_t>(csize);
  if (encrypt) r.flags |= 1;

  uint32_t rc = WriteLocalHeader(r);
  if (rc == ZR_OK && encrypt) {
    ZipCryptoKeys keys(m_password);
    uint8_t head[12];
    if (!platform::RandomBytes(head, 11))
      for (int i = 0; i < 11; ++i) head[i] = static_cast<uint8_t>(rand());
    // With the CRC known ahead of the data, the last header byte is its high byte.
    head[11] = static_cast<uint8_t>(r.crc >> 24);
    rc = EmitEncrypted(head, 12, &keys);
    if (rc == ZR_OK) rc = EmitEncrypted(body, static_cast<size_t>(bodySize), &keys);
  } else if (rc == ZR_OK) {
    rc = Emit(body, static_cast<size_t>(bodySize));
  }
  if (rc != ZR_OK) {
    m_broken = true;
    return rc;
  }
  m_records.push_back(r);
  return ZR_OK;
}

// Called without waiting, it writes only what has already finished and never blocks.
uint32_t CZipWriter::WriteDone(bool wait) {
  if (!m_pipe) return ZR_OK;
  // Waits for the oldest item at most; writes every finished one after it.
  for (bool first = true;; first = false) {
    std::unique_ptr<Job> job = m_pipe->PopDone(wait && first);
    if (!job) return ZR_OK;
    if (m_broken) continue;  // an earlier item failed: the rest is dropped
    uint32_t rc = WritePacked(job->r, job->data, job->length, job->packed);
    if (rc != ZR_OK) {
      m_broken = true;  // the caller was told this item was taken
      return rc;
    }
  }
}

// Waits until every queued item is written or dropped. It returns ZR_FAILED only when m_broken
// became set during this call.
uint32_t CZipWriter::Drain() {
  if (!m_pipe) return ZR_OK;
  bool broken = m_broken;
  while (!m_pipe->Empty()) {
    uint32_t rc = WriteDone(true);
    if (rc != ZR_OK) return rc;
  }
  return !broken && m_broken ? ZR_FAILED : ZR_OK;
}

// owned, when given, holds data and is kept alive by a queued job. AddBuffer passes none, so
// queued buffers are copied.
uint32_t CZipWriter::AddData(const wchar_t* name, const uint8_t* data, uint32_t length,
                             uint16_t time, uint16_t date, std::unique_ptr<uint8_t[]> owned) {
  Record r;
  r.flags = 0;
  uint32_t rc = EncodeName(name, false, &r.name, &r.flags);
  if (rc != ZR_OK) return rc;
  if (data == nullptr && length > 0) return ZR_ARGS;
  r.time = time;
  r.date = date;
  r.usize = length;
  r.extAttr = kZipAttrArchive;

  // File archives deflate larger items on worker threads; memory archives
  // stay on the caller's thread so that running out of room shows at once.
  unsigned threads = m_threads != 0 ? m_threads : std::max(1u, std::thread::hardware_concurrency());
  // Small items are queued too while the queue is not empty, instead of waiting for it to drain.
  bool queued = m_mode != kMemory && threads > 1 && length <= kWholeBound &&
                (length >= kMinQueued || (m_pipe && !m_pipe->Empty()));
  if (queued) {
    if (!m_pipe) {
      try {
        m_pipe.reset(new Pipeline(threads));
      } catch (...) {
        m_pipe.reset();
        queued = false;  // no threads to be had: deflate here
      }
    }
  }
  // The caller may reuse its buffer once this returns, so queued data needs its own copy. If that
  // allocation fails, the item is deflated here instead.
  if (queued && !owned && length > 0) {
    owned.reset(new (std::nothrow) uint8_t[length]);
    if (owned) std::memcpy(owned.get(), data, length);
    else queued = false;
  }
  if (queued) {
    std::unique_ptr<Job> job(new (std::nothrow) Job);
    if (!job) return ZR_NOALLOC;
    job->r = std::move(r);
    job->data = owned ? owned.get() : data;
    job->owned = std::move(owned);
    job->length = length;
    job->level = m_level;
    // Bounded memory: wait for the oldest items while the queue is full.
    while (!m_pipe->Empty() && m_pipe->InFlight() + length > kInFlight) {
      // Example: with 40 MiB queued, a 30 MiB item makes 70 MiB, over the 64 MiB limit, so the
      // oldest items are written first.
      rc = WriteDone(true);
      if (rc != ZR_OK) return rc;
      if (m_broken) return ZR_FAILED;
    }
    m_pipe->Push(std::move(job));
    // Writes any items already finished without blocking. A failure in an earlier item shows up on
    // this call.
    rc = WriteDone(false);
    if (rc == ZR_OK && m_broken) rc = ZR_FAILED;
    return rc;
  }

  // Queued items go out before this one, so the archive keeps the order of the calls.
  rc = Drain();
  if (rc != ZR_OK) return rc;
  Deflater deflater(m_level);
  Packed p;
  p.Make(data, length, &deflater);
  return WritePacked(r, data, length, p);
}

// Deflates a file in kChunk pieces without knowing its size beforehand. The CRC and sizes go into
// a data descriptor after the data.
uint32_t CZipWriter::AddStreamed(const wchar_t* name, platform::FileHandle h, uint16_t time,
                                 uint16_t date) {
  Record r;
  r.flags = 8;  // sizes and CRC follow the data
  uint32_t rc = EncodeName(name, false, &r.name, &r.flags);
  if (rc != ZR_OK) return rc;
  rc = Drain();
  if (rc != ZR_OK) return rc;
  // The header is written at m_offset, which must fit in 32 bits.
  if (m_offset > kMax32) return ZR_WRITE;
  r.time = time;
  r.date = date;
  r.method = 8;
  r.extAttr = kZipAttrArchive;
  r.offset = m_offset;
  bool encrypt = !m_password.empty();
  if (encrypt) r.flags |= 1;

  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, m_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return ZR_FLATE;
  std::vector<uint8_t> in(kChunk), out(kChunk);
  ZipCryptoKeys keys(m_password);
  uint32_t crc = 0;
  uint64_t total = 0, packed = encrypt ? 12 : 0;
  rc = WriteLocalHeader(r);
  if (rc == ZR_OK && encrypt) {
    uint8_t head[12];
    if (!platform::RandomBytes(head, 11))
      for (int i = 0; i < 11; ++i) head[i] = static_cast<uint8_t>(rand());
    head[11] = static_cast<uint8_t>(r.time >> 8);  // with a descriptor the check byte is the time's
    rc = EmitEncrypted(head, 12, &keys);
  }
  bool done = false;
  while (rc == ZR_OK && !done) {
    uint32_t got = 0;
    if (!platform::ReadFile(h, in.data(), static_cast<uint32_t>(in.size()), &got)) {
      rc = ZR_READ;
      break;
    }
    // A read of 0 bytes marks end of file, and Z_FINISH then flushes the stream.
    int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    crc = Crc(crc, in.data(), got);
    total += got;
    // Sizes are 32-bit with no Zip64 per item, so a file that grew while being read past kMax32 is
    // refused.
    if (total > kMax32) {
      rc = ZR_ARGS;
      break;
    }
    zs.next_in = in.data();
    zs.avail_in = got;
    // Runs deflate until it leaves output room free, so all of this input is used before the next
    // read.
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      int z = deflate(&zs, flush);
      if (z == Z_STREAM_ERROR) {
        rc = ZR_FLATE;
        break;
      }
      size_t have = out.size() - zs.avail_out;
      packed += have;
      rc = EmitEncrypted(out.data(), have, encrypt ? &keys : nullptr);
      if (z == Z_STREAM_END) done = true;
    } while (rc == ZR_OK && zs.avail_out == 0);
  }
  deflateEnd(&zs);
  // packed includes the 12-byte encryption header.
  if (rc == ZR_OK && packed > kMax32) rc = ZR_ARGS;
  if (rc == ZR_OK) {
    r.crc = crc;
    r.csize = static_cast<uint32_t>(packed);
    r.usize = static_cast<uint32_t>(total);
    uint8_t dd[16];
    // 16 bytes: the signature, then the CRC and both sizes.
    Sig(dd, 7, 8);
    coding::EncodeFixed32(dd + 4, r.crc);
    coding::EncodeFixed32(dd + 8, r.csize);
    coding::EncodeFixed32(dd + 12, r.usize);
    rc = Emit(dd, sizeof dd);
  }
  if (rc != ZR_OK) {
    m_broken = true;
    return rc;
  }
  m_records.push_back(r);
  return ZR_OK;
}

uint32_t CZipWriter::AddBuffer(const wchar_t* name, const void* data, uint32_t length) {
  uint32_t rc = CanAdd();
  if (rc != ZR_OK) return rc;
  return AddData(name, static_cast<const uint8_t*>(data), length, m_time, m_date, nullptr);
}

// Opening shares reading and writing, so a file that is in use can still be added. Its size
// decides between streaming and reading it whole.
uint32_t CZipWriter::AddFile(const wchar_t* name, const wchar_t* path) {
  uint32_t rc = CanAdd();
  if (rc != ZR_OK) return rc;
  if (path == nullptr || *path == 0) return ZR_ARGS;
  platform::FileHandle h = platform::OpenFile(path, platform::kAccessRead,
                                              platform::kShareRead | platform::kShareWrite,
                                              platform::kOpenExisting);
  if (h == nullptr) return ZR_NOFILE;
  int64_t size = 0;
  if (!platform::GetFileSize(h, &size) || size < 0) {
    platform::CloseFile(h);
    return ZR_READ;
  }
  if (static_cast<uint64_t>(size) > kMax32) {
    platform::CloseFile(h);
    return ZR_ARGS;
  }
  // Items carry the file's own time, as other zip tools do.
  uint16_t time = m_time, date = m_date;
  platform::LocalTime lt;
  // The DOS year is 7 bits from 1980, so only the years 1980 to 2107 fit; other years keep the
  // archive's own time.
  if (platform::GetFileLocalWriteTime(path, &lt) && lt.year >= 1980 && lt.year <= 2107) {
    // Seconds are stored halved. Example: 14:30:58 gives (14<<11)|(30<<5)|29 = 29661.
    time = static_cast<uint16_t>((lt.hour << 11) | (lt.minute << 5) | (lt.second / 2));
    date = static_cast<uint16_t>(((lt.year - 1980) << 9) | (lt.month << 5) | lt.day);
  }
  // Files above m_streamThreshold (16 MiB by default) are streamed; smaller ones are read whole
  // and may be deflated on workers.
  if (static_cast<uint64_t>(size) > m_streamThreshold) {
    rc = AddStreamed(name, h, time, date);
    platform::CloseFile(h);
    return rc;
  }
  // At least one byte is allocated, so the pointer is not null even for an empty file.
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size > 0 ? static_cast<size_t>(size) : 1]);
  if (!data) {
    platform::CloseFile(h);
    return ZR_NOALLOC;
  }
  size_t have = 0, want = static_cast<size_t>(size);
  while (have < want) {
    uint32_t got = 0;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(want - have, 1u << 30));
    if (!platform::ReadFile(h, data.get() + have, n, &got)) {
      platform::CloseFile(h);
      return ZR_READ;
    }
    if (got == 0) break;  // shrank meanwhile: take what is there
    have += got;
  }
  platform::CloseFile(h);
  const uint8_t* bytes = data.get();
  // The item records only the bytes actually read.
  return AddData(name, bytes, static_cast<uint32_t>(have), time, date, std::move(data));
}

// A folder is stored with zero sizes and the directory attribute. It has only a local header,
// written after the queue is drained.
uint32_t CZipWriter::AddFolder(const wchar_t* name) {
  uint32_t rc = CanAdd();
  if (rc != ZR_OK) return rc;
  Record r;
  r.flags = 0;
  rc = EncodeName(name, true, &r.name, &r.flags);
  if (rc != ZR_OK) return rc;
  rc = Drain();
  if (rc != ZR_OK) return rc;
  if (m_offset > kMax32) return ZR_WRITE;
  r.method = 0;
  r.time = m_time;
  r.date = m_date;
  r.crc = r.csize = r.usize = 0;
  r.extAttr = kZipAttrDirectory;
  r.offset = m_offset;
  rc = WriteLocalHeader(r);
  if (rc != ZR_OK) {
    m_broken = true;
    return rc;
  }
  m_records.push_back(r);
  return ZR_OK;
}

// Returns OK again once ended. It writes the central directory, the optional Zip64 end record and
// locator, and the end record, then flushes.
uint32_t CZipWriter::Finish() {
  if (m_ended) return ZR_OK;
  uint32_t drained = Drain();
  // Resetting the pipeline joins the worker threads whether or not draining succeeded.
  m_pipe.reset();
  if (drained != ZR_OK) {
    m_broken = true;
    return drained;
  }
  if (m_broken) return ZR_FAILED;
  uint64_t cdStart = m_offset;
  for (const Record& r : m_records) {
    uint8_t h[46];
    Sig(h, 1, 2);
    // Made by MS-DOS, version 2.0 (external attributes are DOS ones); UTF-8
    // names as made by NTFS, whose names Info-ZIP takes as they are instead
    // of converting them from the OEM code page.
    coding::EncodeFixed16(h + 4, (r.flags & kFlagUtf8Name) ? (11u << 8) | 20 : 20);
    // Version needed to extract is 2.0 for every entry.
    coding::EncodeFixed16(h + 6, 20);
    coding::EncodeFixed16(h + 8, r.flags);
    coding::EncodeFixed16(h + 10, r.method);
    coding::EncodeFixed16(h + 12, r.time);
    coding::EncodeFixed16(h + 14, r.date);
    coding::EncodeFixed32(h + 16, r.crc);
    coding::EncodeFixed32(h + 20, r.csize);
    coding::EncodeFixed32(h + 24, r.usize);
    coding::EncodeFixed16(h + 28, static_cast<uint32_t>(r.name.size()));
    coding::EncodeFixed16(h + 30, 0);
    coding::EncodeFixed16(h + 32, 0);
    coding::EncodeFixed16(h + 34, 0);
    coding::EncodeFixed16(h + 36, 0);
    coding::EncodeFixed32(h + 38, r.extAttr);
    // WritePacked, AddStreamed and AddFolder refuse offsets beyond kMax32, so this cast keeps the
    // value.
    coding::EncodeFixed32(h + 42, static_cast<uint32_t>(r.offset));
    uint32_t rc = Emit(h, sizeof h);
    if (rc == ZR_OK) rc = Emit(r.name.data(), r.name.size());
    if (rc != ZR_OK) {
      m_broken = true;
      return rc;
    }
  }
  uint64_t cdSize = m_offset - cdStart;
  // The end record holds the directory size and start in 32 bits.
  if (cdStart > kMax32 || cdSize > kMax32) {
    m_broken = true;
    return ZR_WRITE;
  }
  uint32_t rc = ZR_OK;
  const uint64_t count = m_records.size();
  // 0xFFFF itself is the end record's mark for "see Zip64", so a count of exactly 0xFFFF also gets
  // the Zip64 records.
  if (count >= 0xFFFF) {
    // More items than the end record can count: the Zip64 end record and
    // its locator carry the count (sizes and offsets still fit 32 bits).
    uint8_t z[56 + 20];
    Sig(z, 6, 6);
    // The Zip64 record's size field leaves out its first 12 bytes: 56 - 12 = 44.
    coding::EncodeFixed64(z + 4, 44);
    coding::EncodeFixed16(z + 12, 45);
    coding::EncodeFixed16(z + 14, 45);
    coding::EncodeFixed32(z + 16, 0);
    coding::EncodeFixed32(z + 20, 0);
    coding::EncodeFixed64(z + 24, count);
    coding::EncodeFixed64(z + 32, count);
    coding::EncodeFixed64(z + 40, cdSize);
    coding::EncodeFixed64(z + 48, cdStart);
    uint8_t* l = z + 56;
    Sig(l, 6, 7);
    coding::EncodeFixed32(l + 4, 0);
    // m_offset is where the Zip64 record starts, since nothing has been emitted since the
    // directory.
    coding::EncodeFixed64(l + 8, m_offset);
    coding::EncodeFixed32(l + 16, 1);
    rc = Emit(z, sizeof z);
  }
  uint8_t e[22];
  Sig(e, 5, 6);
  coding::EncodeFixed16(e + 4, 0);
  coding::EncodeFixed16(e + 6, 0);
  // Counts above 0xFFFF are clamped to 0xFFFF, which tells readers to take the Zip64 count.
  coding::EncodeFixed16(e + 8, static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFF)));
  coding::EncodeFixed16(e + 10, static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFF)));
  coding::EncodeFixed32(e + 12, static_cast<uint32_t>(cdSize));
  coding::EncodeFixed32(e + 16, static_cast<uint32_t>(cdStart));
  coding::EncodeFixed16(e + 20, 0);
  if (rc == ZR_OK) rc = Emit(e, sizeof e);
  // Writes out the buffered bytes, then asks the platform to flush the file. Memory archives skip
  // both.
  if (rc == ZR_OK) rc = FlushOut();
  if (rc == ZR_OK && m_mode != kMemory && !platform::FlushFile(m_file)) rc = ZR_WRITE;
  if (rc != ZR_OK) {
    m_broken = true;
    return rc;
  }
  m_ended = true;
  return ZR_OK;
}

uint32_t CZipWriter::GetMemory(const void** data, uint32_t* length) {
  if (data == nullptr || length == nullptr) return ZR_ARGS;
  if (m_mode != kMemory) return ZR_NOTMMAP;
  // The archive is finished first. The pointer refers to m_out and holds only until Close or Reset
  // frees it.
  uint32_t rc = Finish();
  if (rc != ZR_OK) return rc;
  *data = m_out.data();
  *length = static_cast<uint32_t>(m_out.size());
  return ZR_OK;
}

uint32_t CZipWriter::Close() {
  if (m_mode == kNone) return ZR_ARGS;
  uint32_t rc = Finish();
  // Only a file this writer opened is closed; a caller's handle stays open. Reset then returns the
  // writer to kNone for a new Create.
  if (m_mode == kOwnFile) platform::CloseFile(m_file);
  Reset();
  return rc;
}

}  // namespace access
}  // namespace tessel
