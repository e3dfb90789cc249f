// The framework's document, as far as the application object needs it: the
// single-document template creates one, runs its open, and at the end runs
// its close and destroys it.
//
// Ownership: CApp owns the document it created (see CApp::SetDocumentFactory)
// from creation until its close has run; UI thread only.
#pragma once

class CDocument {
 public:
  virtual ~CDocument() = default;
  // The open of a new document; false ends start-up.
  virtual bool OnNewDocument() { return true; }
  // Runs once, on the way out, before the document is destroyed.
  virtual void OnCloseDocument() {}
  // A turn of the program's main loop begins (the frame's messages, a
  // stop, the close): what the document waits for in one turn is bounded
  // as a whole.
  virtual void BeginTurn() {}
  // After the close: the program's exit status that the document asks
  // for (0, or non-zero when it ended the run because of a failure).
  virtual int ExitStatus() const { return 0; }
};
