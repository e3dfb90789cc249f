/*
 * Reads a bounded regular file and appends whole records to a file, refusing anything that is not
 * a regular file. ReadRegularFile checks the name with stat before opening and the descriptor with
 * fstat after, and reads one byte past the bound to detect an oversize file. AppendFile holds a
 * descriptor, the last errno and a not-regular flag; Append loops over short writes and cuts a
 * partial record back off, closing the file if that cut fails. Sync goes through one process-wide
 * replaceable hook, which is fsync when empty.
 */
#include "platform/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform::file {

namespace {

std::function<int(int)>& SyncHook() {
  static std::function<int(int)> hook;
  return hook;
}

}  // namespace

int Sync(int fd) {
  const std::function<int(int)>& hook = SyncHook();
  // An empty hook falls through to the system fsync.
  return hook ? hook(fd) : ::fsync(fd);
}

void SetSyncForTest(std::function<int(int fd)> sync) { SyncHook() = std::move(sync); }

ReadResult ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes,
                           std::string& out, int& error) {
  out.clear();
  error = 0;
  // The name is looked at first, so that a FIFO or a device is not even
  // opened; the descriptor is looked at again, in case the name changed
  // hands in between, and opened without waiting for a FIFO's writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = errno;
    // ENOTDIR covers a name below a regular file, such as "exact/x", which counts as missing
    // rather than failed.
    return error == ENOENT || error == ENOTDIR ? ReadResult::kMissing : ReadResult::kFailed;
  }
  if (!S_ISREG(st.st_mode)) return ReadResult::kNotRegular;
  // The cast avoids a signed/unsigned comparison; bound 100 with st_size 101 is refused here
  // without opening.
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return ReadResult::kTooLarge;
  // O_NONBLOCK keeps open from waiting for a FIFO's writer if the name was swapped after stat;
  // O_NOCTTY stops a terminal from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = errno;
    return error == ENOENT || error == ENOTDIR ? ReadResult::kMissing : ReadResult::kFailed;
  }
  ReadResult result = ReadResult::kOk;
  if (::fstat(fd, &st) != 0) {
    error = errno;
    result = ReadResult::kFailed;
  } else if (!S_ISREG(st.st_mode)) {
    result = ReadResult::kNotRegular;
  } else {
    // A file that grows while it is read is still read no further than one
    // byte past the bound.
    out.resize(maxBytes + 1);
    std::size_t got = 0;
    // Reads until the maxBytes+1 buffer is full or end of file; EINTR is retried.
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        result = ReadResult::kFailed;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Bound 100 and a file grown to 150: got reaches 101, which is over the bound, so kTooLarge.
    if (result == ReadResult::kOk && got > maxBytes) result = ReadResult::kTooLarge;
    // Any result but kOk leaves out empty, so a caller never sees partial content.
    out.resize(result == ReadResult::kOk ? got : 0);
  }
  ::close(fd);
  return result;
}

std::string ReadResultText(ReadResult result, std::size_t maxBytes, int error) {
  switch (result) {
    case ReadResult::kOk:
      return "read";
    case ReadResult::kMissing:
      return "no such file";
    case ReadResult::kNotRegular:
      return "not a regular file";
    case ReadResult::kTooLarge:
      return "larger than " + std::to_string(maxBytes) + " bytes";
    case ReadResult::kFailed:
      break;
  }
  // kFailed lands here; an error of 0 falls back to EIO's text so there is always a message.
  return std::strerror(error != 0 ? error : EIO);
}

bool LastModified(const std::filesystem::path& path, long long& unixSeconds) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Whole seconds only; the nanosecond part is dropped.
  unixSeconds = static_cast<long long>(st.st_mtim.tv_sec);
  return true;
}

AppendFile::~AppendFile() { Close(); }

long long AppendFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool AppendFile::StillAt(const std::filesystem::path& path) const {
  struct stat open {}, named {};
  if (fd_ < 0 || ::fstat(fd_, &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  // Deletion makes stat fail; a rename away or a new file under the name shows a different inode.
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool AppendFile::Open(const std::filesystem::path& path, bool truncate) {
  Close();
  // Reset so an earlier not-regular refusal does not override the text for this open's error.
  notRegular_ = false;
  const int flags =
      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (truncate ? O_TRUNC : 0);
  fd_ = ::open(path.c_str(), flags, 0644);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  struct stat st {};
  // A device such as /dev/null opens fine and is refused only here; EINVAL plus the flag make
  // ErrorText say "not a regular file".
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = EINVAL;
    notRegular_ = true;
    Close();
    return false;
  }
  return true;
}

std::string AppendFile::ErrorText() const {
  if (notRegular_) return "not a regular file";
  return std::strerror(error_ != 0 ? error_ : EIO);
}

void AppendFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AppendFile::Append(const void* data, std::size_t n) {
  if (fd_ < 0) {
    // Keeps the errno of a failed Open, e.g. ENOENT, rather than replacing it with EBADF.
    if (error_ == 0) error_ = EBADF;
    return false;
  }
  // Cleared so ErrorText reports this append's errno, not an earlier refusal.
  notRegular_ = false;
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 bytes is treated as a full disk.
      error_ = w < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (done == n) return true;
  if (done > 0) {
    // Appending leaves the offset at the end of what was written: the
    // record began `done` bytes before it.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    // Example: 90-byte file, 30-byte record, 10 bytes written then EFBIG: offset 100, cut back to
    // 90. If lseek fails or returns less than done, or ftruncate fails, the file is closed so
    // nothing follows a torn record.
    if (end < static_cast<off_t>(done) || ::ftruncate(fd_, end - static_cast<off_t>(done)) != 0)
      Close();
  }
  return false;
}

}  // namespace platform::file
