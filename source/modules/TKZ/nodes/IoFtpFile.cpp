// The local file of an IO_FTP job (see IoFtpFile.h).
#include "IoFtpFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "RcCodes.h"

namespace {

IoFtpFileCalls g_calls;

ssize_t ReadFile(int fd, void* buffer, size_t count) {
  return g_calls.read != nullptr ? g_calls.read(fd, buffer, count) : ::read(fd, buffer, count);
}

int CloseFile(int fd) { return g_calls.close != nullptr ? g_calls.close(fd) : ::close(fd); }

std::string ErrorText(int error) {
  char buf[128];
  // GNU strerror_r returns the text (maybe not in buf).
  return strerror_r(error, buf, sizeof buf);
}

std::string LocalName(const IoFtpRequest& request) {
  return std::string(request.localName, strnlen(request.localName, kIoFtpNameSize));
}

// Opens a file of the site directory (the current directory) for reading.
// The names come from the database, so the file is opened only where it
// lies in the site: a relative name without "." or ".." components, every
// component taken as it is and none through a symbolic link (a link in the
// site could otherwise send any file the server can read).  Opened without
// waiting, so that a FIFO in the file's place cannot hold the UI thread.
// -1 with the reason in `why` when refused.
int OpenSiteFile(const std::string& name, std::string& why) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= name.size();) {
    const size_t end = std::min(name.find('/', at), name.size());
    parts.push_back(name.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") {
      why = "it is not a file of the site directory";
      return -1;
    }
  }
  int dir = AT_FDCWD;
  int fd = -1;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const int flags = O_CLOEXEC | O_NOFOLLOW |
                      (last ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH | O_DIRECTORY);
    fd = ::openat(dir, parts[i].c_str(), flags);
    const int error = errno;
    if (fd < 0) {
      // O_NOFOLLOW refuses a link as the last component (ELOOP), and with
      // O_DIRECTORY one in the middle (ENOTDIR).
      struct stat st {};
      const bool link = ::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(st.st_mode);
      why = link ? "it is a symbolic link" : ErrorText(error);
    }
    if (dir != AT_FDCWD) ::close(dir);
    if (fd < 0) return -1;
    dir = fd;
  }
  return fd;
}

void ForgetFile(IoFtpLocalFile& file) {
  file.fd = -1;
  file.buffer.reset();
  file.bytesLeft = 0;
}

}  // namespace

uint32_t FatDateTime(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return (1u << 16) | (1u << 21);
  const uint32_t years = std::min<uint32_t>(static_cast<uint32_t>(tm.tm_year - 80), 127);
  return static_cast<uint32_t>(tm.tm_sec / 2) | (static_cast<uint32_t>(tm.tm_min) << 5) |
         (static_cast<uint32_t>(tm.tm_hour) << 11) | (static_cast<uint32_t>(tm.tm_mday) << 16) |
         (static_cast<uint32_t>(tm.tm_mon + 1) << 21) | (years << 25);
}

void IoFtpReadLocal(IoFtpRequest* request) {
  IoFtpLocalFile& file = request->file;
  if (file.fd < 0) {
    const std::string name = LocalName(*request);
    std::string why;
    const int fd = OpenSiteFile(name, why);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) != 0) why = ErrorText(errno);
    if (fd >= 0 && why.empty() && !S_ISREG(st.st_mode)) why = "it is not a regular file";
    if (!why.empty()) {
      if (fd >= 0) ::close(fd);
      ForgetFile(file);
      request->Rcode = RC_FILE_OPEN_FAILED;
      request->result.Set("Unable to open file \"%s\", %s.", CompletionArg::Text(name),
                          CompletionArg::Text(why));
      return;
    }
    file.fd = fd;
    file.size = static_cast<uint32_t>(std::min<off_t>(st.st_size, UINT32_MAX));
    file.dateTime = FatDateTime(st.st_mtime);
    file.buffer = std::make_unique<uint8_t[]>(kIoFtpBufferSize);
    file.eof = false;
  }
  size_t got = 0;
  while (got < kIoFtpBufferSize) {
    const ssize_t n = ReadFile(file.fd, file.buffer.get() + got, kIoFtpBufferSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      CloseFile(file.fd);
      ForgetFile(file);
      request->Rcode = RC_FILE_READ_FAILED;
      request->result.Set("Unable to read from file \"%s\", %s.",
                          CompletionArg::Text(LocalName(*request)),
                          CompletionArg::Text(ErrorText(error)));
      return;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  file.bytesLeft = static_cast<int32_t>(got);
  file.offset = 0;
  if (got < kIoFtpBufferSize) file.eof = true;
}

void IoFtpCloseLocal(IoFtpRequest* request) {
  IoFtpLocalFile& file = request->file;
  if (file.fd >= 0 && CloseFile(file.fd) != 0 && request->Rcode == 0) {
    const int error = errno;
    request->Rcode = RC_FILE_CLOSE_FAILED;
    request->result.Set("Unable to close file, %s.", CompletionArg::Text(ErrorText(error)));
  }
  ForgetFile(file);
}

IoFtpFileCalls SetIoFtpFileCalls(const IoFtpFileCalls& calls) {
  const IoFtpFileCalls previous = g_calls;
  g_calls = calls;
  return previous;
}
