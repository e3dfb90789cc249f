/*
 * Writes message-box text to a stdio stream and flushes it. In severity mode each line is prefixed
 * with the icon's "<N>". StandardErrorBox makes one box on standard error, deciding the mode once
 * from JOURNAL_STREAM.
 */
#include "MessageBox.h"

#include <unistd.h>

#include <cstdlib>

#include "LogSeverity.h"

void StreamMessageBox::Show(const std::string& text, Icon icon) {
  if (!severities_) {
    std::fwrite(text.data(), 1, text.size(), stream_);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stream_);
    std::fflush(stream_);
    return;
  }
  // Any icon other than stop or warning, that is information, maps to info.
  const int severity = icon == Icon::kStop      ? kSyslogError
                       : icon == Icon::kWarning ? kSyslogWarning
                                                : kSyslogInfo;
  std::string out;
  size_t from = 0;
  // Text ending in '\n' makes no empty extra line, and empty text still gives one "<N>" line.
  do {
    const size_t nl = text.find('\n', from);
    const size_t end = nl == std::string::npos ? text.size() : nl;
    out += "<" + std::to_string(severity) + ">";
    out.append(text, from, end - from);
    out += '\n';
    from = end + 1;
  } while (from < text.size());
  std::fwrite(out.data(), 1, out.size(), stream_);
  std::fflush(stream_);
}

MessageBoxPort& StandardErrorBox() {
  // The static is made on the first call, so JOURNAL_STREAM is read only once.
  static StreamMessageBox box(stderr, IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")));
  return box;
}
