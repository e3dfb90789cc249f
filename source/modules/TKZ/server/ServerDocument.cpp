// The server's document, made here apart from the rack-message layer's
// headers.
#include <algorithm>
#include <cstdint>

#include "App.h"
#include "Doc.h"
#include "Server.h"

std::unique_ptr<CDocument> MakeServerDocument(MessageBoxPort* box, DocCommPort* comm) {
  DocPorts ports;
  ports.app = &theApp;
  ports.messageBox = box;
  ports.comm = comm;
  // A third of the watchdog's time when that is shorter than the usual
  // budget: a feed then comes at most the feed interval, one tick and one
  // budget after the last, well inside the watchdog's time.
  const std::int64_t watchdogUsec = theApp.Notifier().WatchdogUsec();
  if (watchdogUsec > 0)
    ports.databaseBudgetMs =
        static_cast<int>(std::clamp<std::int64_t>(watchdogUsec / 3000, 1, kDocDatabaseBudgetMs));
  return std::make_unique<CTKZDoc>(ports);
}
