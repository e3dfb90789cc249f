// The kept-writes file (KeptWritesFile.h).
#include "KeptWritesFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/file/file.h"

namespace {

// The header names the layout's version in its last character.  A file of
// an earlier version reads as it always did; a record of a kind its
// version did not have is refused as any unknown record is.
constexpr char kMagic[7] = {'D', 'R', 'V', 'K', 'E', 'P', 'T'};
// Eight bytes: the seven magic characters and one version character, which the decoder reads from
// index 7.
constexpr size_t kHeaderSize = sizeof kMagic + 1;
constexpr char kVersion = '2';
// One bound for texts on both sides: the Writer cuts a longer string to this length, and the
// Reader refuses any stored count above it, so a file can never hold a text that it would refuse.
constexpr size_t kTextMax = 255;
// A rack's relays: 256 counts of four bytes at most.
constexpr int32_t kRelaysMax = 256;

// These values are written to disk as each record's first byte, so changing one makes existing
// files refuse or misread that kind of record.
enum Kind : uint8_t {
  kRequest = 1,
  kSchedule = 2,
  kRackVersion = 3,
  kFaultRecord = 4,
  kFaultDelete = 5,
  kRelayCycles = 6,  // from version 2
  kEnd = 0xFF,
};

// The last kind of record each version has.
uint8_t LastKindOf(char version) { return version == '1' ? kFaultDelete : kRelayCycles; }

// The table is built once, on the first call, and shared by every later call; the running value
// starts at all ones and is inverted at the end, so an empty body still gives a fixed checksum.
uint32_t Crc32(const char* data, size_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Appends each field to its own string, low byte first; PutRecord then frames the whole string as
// one record body.
class Writer {
 public:
  // Each returns true, as a Reader's does when the field holds, so that one
  // list of a record's fields serves both (the *Fields functions below).
  bool U8(uint8_t v) {
    out_.push_back(static_cast<char>(v));
    return true;
  }
  bool U16(uint16_t v) { return Le(v, 2); }
  bool U32(uint32_t v) { return Le(v, 4); }
  bool I16(int16_t v) { return U16(static_cast<uint16_t>(v)); }
  bool I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  bool F64(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return Le(bits, 8);
  }
  // The count goes out as a u16 and holds the cut length, so a string over kTextMax is saved as
  // its first 255 bytes.
  bool Text(const std::string& s) {
    const size_t n = std::min(s.size(), kTextMax);
    U16(static_cast<uint16_t>(n));
    out_.append(s, 0, n);
    return true;
  }
  // Bytes of at most `max`, their count first.
  bool Bytes(const std::string& s, size_t max) {
    const size_t n = std::min(s.size(), max);
    U16(static_cast<uint16_t>(n));
    out_.append(s, 0, n);
    return true;
  }
  // A mutable reference, so that PutRecord can append the bytes without first copying them into
  // another string.
  std::string& bytes() { return out_; }

 private:
  bool Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return true;
  }
  std::string out_;
};

// Reads over a borrowed buffer of n_ bytes and never owns it; at_ never passes n_, so n_ - at_
// cannot wrap. After a false return the position is not reliable, and callers give up on the
// record.
class Reader {
 public:
  Reader(const char* p, size_t n) : p_(p), n_(n) {}
  bool U8(uint8_t& v) { return Int(v); }
  bool U16(uint16_t& v) { return Int(v); }
  bool U32(uint32_t& v) { return Int(v); }
  bool I16(int16_t& v) { return Int(v); }
  bool I32(int32_t& v) { return Int(v); }
  bool F64(double& v) {
    uint64_t x = 0;
    if (!Le(x, 8)) return false;
    std::memcpy(&v, &x, sizeof v);
    return true;
  }
  bool Text(std::string& s) {
    uint16_t n = 0;
    // A stored count above kTextMax is refused even when that many bytes follow, so lengths above
    // the cap cannot be used.
    if (!U16(n) || n > kTextMax || n > n_ - at_) return false;
    s.assign(p_ + at_, n);
    at_ += n;
    return true;
  }
  bool Bytes(std::string& s, size_t max) {
    uint16_t n = 0;
    if (!U16(n) || n > max || n > n_ - at_) return false;
    s.assign(p_ + at_, n);
    at_ += n;
    return true;
  }
  // Lets a caller refuse a record body that still has bytes left over once its fields are read.
  bool AtEnd() const { return at_ == n_; }

 private:
  // An integer of T's width, little-endian (a signed one in two's complement).
  template <typename T>
  bool Int(T& v) {
    uint64_t x = 0;
    if (!Le(x, sizeof(T))) return false;
    v = static_cast<T>(x);
    return true;
  }
  bool Le(uint64_t& v, size_t n) {
    // The check fails before at_ moves, so a short buffer leaves the position as it was.
    if (n > n_ - at_) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p_[at_ + i])) << (8 * i);
    at_ += n;
    return true;
  }
  const char* p_;
  size_t n_;
  size_t at_ = 0;
};

// Each record is framed as its length, then the checksum of the body alone, then the body.
void PutRecord(std::string& file, const std::string& body) {
  Writer head;
  head.U32(static_cast<uint32_t>(body.size()));
  head.U32(Crc32(body.data(), body.size()));
  file += head.bytes();
  file += body;
}

// The fields of each kind of record after its kind and key, in file order,
// for a Writer (from const values) and a Reader (into them) alike.
template <typename IO, typename Result>
bool RequestFields(IO& io, Result& r) {
  return io.I16(r.state) && io.Text(r.text);
}
template <typename IO, typename Result>
bool ScheduleFields(IO& io, Result& r) {
  return io.I16(r.state) && io.Text(r.text) && io.I32(r.step) && io.F64(r.actioned) && io.I32(r.actionedDay);
}
template <typename IO, typename Record>
bool FaultFields(IO& io, Record& rec) {
  return io.I16(rec.FaultType) && io.I16(rec.RackNumber) && io.I16(rec.DimmerNumber) && io.I32(rec.CircuitNumber) &&
         io.F64(rec.AriseTimestamp.days) && io.I32(rec.AriseTimestamp.status) && io.F64(rec.SubsideTimestamp.days) &&
         io.I32(rec.SubsideTimestamp.status) && io.I16(rec.Diag1) && io.I16(rec.Diag2);
}

// Counts travel as raw bytes, four per relay, with at most 1024 bytes (kRelaysMax counts); the
// decoder checks that the length is a multiple of four.
template <typename IO, typename Kept>
bool RelayCycleFields(IO& io, Kept& k) {
  return io.I32(k.rid) && io.I32(k.rack) && io.I32(k.first) && io.Bytes(k.counts, 4 * kRelaysMax);
}

// d.days == d.days is false only for NaN, so a NaN date is refused along with days outside the
// fixed bounds.
bool ValidDate(const FaultDate& d) { return d.days == d.days && d.days > -700000.0 && d.days < 3000000.0; }

// One record's body into `out`; false when a field does not hold.
bool DecodeBody(Reader& r, uint8_t kind, KeptWrites& out) {
  switch (kind) {
    case kRequest: {
      int32_t rid = 0;
      KeptWrites::RequestResult result;
      if (!r.I32(rid) || !RequestFields(r, result)) return false;
      // A duplicate key in the file is allowed: the later record overwrites the earlier one in the
      // map.
      if (rid < 1 || result.state < 3 || result.state > 6) return false;
      out.requests[rid] = std::move(result);
      return true;
    }
    case kSchedule: {
      int32_t id = 0;
      KeptWrites::ScheduleResult result;
      if (!r.I32(id) || !ScheduleFields(r, result)) return false;
      if (id < 1 || result.state < 0 || result.state > 6 || result.actionedDay < 0 || result.actionedDay > 31 ||
          !ValidDate({result.actioned, 0}))
        return false;
      out.schedules[id] = std::move(result);
      return true;
    }
    case kRackVersion: {
      int32_t rack = 0;
      std::string version;
      if (!r.I32(rack) || !r.Text(version) || rack < 1 || rack > kFaultMaxRack) return false;
      out.rackVersions[rack] = std::move(version);
      return true;
    }
    case kFaultRecord: {
      KeptWrites::Fault f;
      FaultRecord& rec = f.record;
      if (!FaultFields(r, rec)) return false;
      if (!ValidDate(rec.AriseTimestamp) || !ValidDate(rec.SubsideTimestamp)) return false;
      // Reads one argument for each entry of f.texts, the same count the encoder loops over. Each
      // argument is its kind byte, its number and its text.
      for (size_t i = 0; i < f.texts.size(); ++i) {
        uint8_t argKind = 0;
        if (!r.U8(argKind) || !r.I32(rec.args[i].number) || !r.Text(f.texts[i])) return false;
        if (argKind > static_cast<uint8_t>(FaultArg::Kind::kText)) return false;
        rec.args[i].kind = static_cast<FaultArg::Kind>(argKind);
        // The text lives in f.texts[i], not behind the pointer, so the pointer is cleared rather
        // than left pointing into the file's bytes.
        rec.args[i].text = nullptr;
      }
      out.faults.push_back(std::move(f));
      return true;
    }
    case kFaultDelete: {
      int32_t rack = 0;
      if (!r.I32(rack) || rack < 1 || rack > kFaultMaxRack) return false;
      out.faults.push_back(KeptWrites::Fault::DeleteOf(rack));
      return true;
    }
    case kRelayCycles: {
      KeptWrites::RelayCycles k;
      if (!RelayCycleFields(r, k)) return false;
      // For example, 12 bytes give n = 3, so first may range from 0 to 253, which keeps first + n
      // within 256. Six bytes give n = 1 but fail the % 4 test, and zero bytes fail n < 1.
      const int32_t n = static_cast<int32_t>(k.counts.size() / 4);
      if (k.rid < 1 || k.rack < 1 || k.rack > kFaultMaxRack || n < 1 || k.counts.size() % 4 != 0 || k.first < 0 ||
          k.first > kRelaysMax - n)
        return false;
      out.relayCycles.push_back(std::move(k));
      return true;
    }
    default: return false;
  }
}

// errno is read when this is called, so each caller builds its reason before any close or unlink
// can change errno.
std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Examples: "/x/y/z" gives "/x/y", "/a" gives "/", and "a" gives ".".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Syncing the directory makes a rename or unlink in it durable as well as the file's data; any
// nonzero result from Sync counts as failure.
bool SyncDirectory(const std::string& path, std::string& why) {
  const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    why = Reason("the directory could not be opened");
    return false;
  }
  const bool ok = platform::file::Sync(dir) == 0;
  if (!ok) why = Reason("the directory could not be synced");
  ::close(dir);
  return ok;
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  // If the current directory cannot be found, the path comes back unchanged and may still be
  // relative.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

std::string KeptWritesFileFor(const std::string& path) {
  const std::string databasePath = AbsolutePath(path);
  const size_t slash = databasePath.rfind('/');
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = databasePath.rfind('.');
  // Only a dot inside the last name counts as an extension. "/data/drovana.mdb" gives
  // "/data/drovana.kept", "/v1.2/db" gives "/v1.2/db.kept", and "/x/.hidden" gives
  // "/x/.hidden.kept" because that dot is the name's first character.
  const bool hasExtension = dot != std::string::npos && dot > nameAt;
  return (hasExtension ? databasePath.substr(0, dot) : databasePath) + ".kept";
}

// Every file is written as the current version, whatever version it was read from.
std::string EncodeKeptWrites(const KeptWrites& kept, size_t* records) {
  std::string file(kMagic, sizeof kMagic);
  file += kVersion;
  uint32_t count = 0;
  auto put = [&](Writer& w) {
    PutRecord(file, w.bytes());
    ++count;
  };
  for (const auto& [rid, result] : kept.requests) {
    Writer w;
    w.U8(kRequest);
    w.I32(rid);
    RequestFields(w, result);
    put(w);
  }
  for (const auto& [id, result] : kept.schedules) {
    Writer w;
    w.U8(kSchedule);
    w.I32(id);
    ScheduleFields(w, result);
    put(w);
  }
  for (const auto& [rack, version] : kept.rackVersions) {
    Writer w;
    w.U8(kRackVersion);
    w.I32(rack);
    w.Text(version);
    put(w);
  }
  // Before the results kept with them, as they are written.
  for (const KeptWrites::RelayCycles& k : kept.relayCycles) {
    Writer w;
    w.U8(kRelayCycles);
    RelayCycleFields(w, k);
    put(w);
  }
  for (const KeptWrites::Fault& f : kept.faults) {
    Writer w;
    // A delete record carries only its rack. Faults and deletes go out in the list's order, and
    // the decoder pushes them back in that same order.
    if (f.deleteRack) {
      w.U8(kFaultDelete);
      w.I32(f.rack);
    } else {
      const FaultRecord& rec = f.record;
      w.U8(kFaultRecord);
      FaultFields(w, rec);
      for (size_t i = 0; i < f.texts.size(); ++i) {
        w.U8(static_cast<uint8_t>(rec.args[i].kind));
        w.I32(rec.args[i].number);
        w.Text(f.texts[i]);
      }
    }
    put(w);
  }
  // The count excludes the end mark, and the same number goes into the end mark itself.
  if (records != nullptr) *records = count;
  Writer end;
  end.U8(kEnd);
  end.U32(count);
  PutRecord(file, end.bytes());
  return file;
}

bool DecodeKeptWrites(const std::string& bytes, KeptWrites& out, std::string& why) {
  out = KeptWrites{};
  // Clears out on every refusal, so records decoded before a bad one are never left in out.
  auto refuse = [&](std::string reason) {
    out = KeptWrites{};
    why = std::move(reason);
    return false;
  };
  // The size is checked before anything else, so no more than kKeptFileMaxBytes is ever walked.
  if (bytes.size() > kKeptFileMaxBytes) return refuse("it is larger than " + std::to_string(kKeptFileMaxBytes) + " bytes");
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return refuse("it does not start as a kept-writes file");
  const char version = bytes[sizeof kMagic];
  // Any character outside '1' to kVersion is refused here, and LastKindOf then limits which kinds
  // that version may hold.
  if (version < '1' || version > kVersion) return refuse("it is of a later version of TKZ");
  const uint8_t lastKind = LastKindOf(version);
  size_t at = kHeaderSize;
  uint32_t count = 0;
  while (true) {
    Reader head(bytes.data() + at, bytes.size() - at);
    uint32_t length = 0, crc = 0;
    if (!head.U32(length) || !head.U32(crc)) return refuse("it is cut short after " + std::to_string(count) + " records");
    // Only reached once both header words were read, so at stays within the buffer; the next test
    // is written as a subtraction so it cannot overflow.
    at += 8;
    if (length == 0 || length > kKeptRecordMaxBytes || length > bytes.size() - at)
      return refuse("record " + std::to_string(count + 1) + " has a bad length or is cut short");
    const char* body = bytes.data() + at;
    // The checksum covers the body before any field is parsed, so damaged bytes are refused before
    // they are decoded.
    if (Crc32(body, length) != crc) return refuse("record " + std::to_string(count + 1) + " fails its checksum");
    at += length;
    Reader r(body, length);
    uint8_t kind = 0;
    // The result can be ignored because a length of zero was refused above, so the kind byte is
    // always there.
    r.U8(kind);
    if (kind == kEnd) {
      uint32_t said = 0;
      // A count that disagrees shows that whole records were lost or added while every single
      // checksum still held.
      if (!r.U32(said) || !r.AtEnd() || said != count) return refuse("its end mark does not match its records");
      if (at != bytes.size()) return refuse("something follows its end mark");
      return true;
    }
    // kEnd was handled first, so kinds above lastKind are refused here. Kind 0 passes this test
    // but reaches DecodeBody's default and is refused there.
    if (kind > lastKind || !DecodeBody(r, kind, out) || !r.AtEnd())
      return refuse("record " + std::to_string(count + 1) + " does not hold a kept write");
    ++count;
  }
}

bool SaveKeptWritesFile(const std::string& path, const std::string& bytes, std::string& why) {
  const std::string temp = path + ".new";
  // O_TRUNC empties a temporary left from an earlier run, and O_NOFOLLOW refuses a symbolic link
  // placed at that name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why = Reason("it could not be made");
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // EINTR retries; a return of 0 counts as failure so that the loop cannot spin without
    // progress.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = Reason("it could not be written");
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the final name never points at bytes not yet on disk.
  if (platform::file::Sync(fd) != 0) {
    why = Reason("it could not be synced");
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  if (::close(fd) != 0) {
    why = Reason("it could not be closed");
    ::unlink(temp.c_str());
    return false;
  }
  // On failure the temporary is removed and the old file keeps its name.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    why = Reason("it could not be put in place");
    ::unlink(temp.c_str());
    return false;
  }
  return SyncDirectory(path, why);
}

KeptFileRead LoadKeptWritesFile(const std::string& path, KeptWrites& out, std::string& why) {
  out = KeptWrites{};
  // O_NONBLOCK keeps the open from waiting on a FIFO before the S_ISREG check can refuse it;
  // O_NOFOLLOW refuses a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is the normal case and leaves why untouched.
    if (errno == ENOENT) return KeptFileRead::kNone;
    why = Reason("it could not be opened");
    return KeptFileRead::kRefused;
  }
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok)
    why = Reason("it could not be read");
  else if (!S_ISREG(st.st_mode)) {
    ok = false;
    why = "it is not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > kKeptFileMaxBytes) {
    ok = false;
    why = "it is larger than " + std::to_string(kKeptFileMaxBytes) + " bytes";
  } else {
    // One byte more than the size said, so that a file that grew is seen.
    bytes.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        why = Reason("it could not be read");
        break;
      }
      // End of file. A file of 100 bytes fills 100 of the 101 bytes and stops here, while a file
      // that grew fills all 101, and the decoder then finds bytes after the end mark.
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (!ok) return KeptFileRead::kRefused;
  return DecodeKeptWrites(bytes, out, why) ? KeptFileRead::kRead : KeptFileRead::kRefused;
}

bool RemoveKeptWritesFile(const std::string& path, std::string& why) {
  // A file that is already gone counts as removed, and the directory is still synced.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    why = Reason("it could not be removed");
    return false;
  }
  return SyncDirectory(path, why);
}
