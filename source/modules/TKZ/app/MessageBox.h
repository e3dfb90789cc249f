// Message boxes of the server, behind a port so that start-up failures can
// be shown by whatever front end runs (standard error without a display).
#pragma once

#include <cstdio>
#include <string>

class MessageBoxPort {
 public:
  enum class Icon { kStop, kWarning, kInformation };
  virtual ~MessageBoxPort() = default;
  // Shows text to the operator and returns when it has been seen (a
  // front end may block until the box is closed).
  virtual void Show(const std::string& text, Icon icon) = 0;
};

// Writes each message to a stream (standard error by default), ending it
// with a newline when it has none.  With severities (the stream is the
// journal's) each of its lines carries the icon's syslog severity: "<3>"
// stop, "<4>" warning, "<6>" information.
class StreamMessageBox final : public MessageBoxPort {
 public:
  explicit StreamMessageBox(std::FILE* stream = stderr, bool severities = false)
      : stream_(stream), severities_(severities) {}
  void Show(const std::string& text, Icon icon) override;

 private:
  std::FILE* stream_;
  bool severities_;
};

// Standard error as a message box, with severities when it is the journal's
// (JOURNAL_STREAM).  Lives for the whole process.
MessageBoxPort& StandardErrorBox();
