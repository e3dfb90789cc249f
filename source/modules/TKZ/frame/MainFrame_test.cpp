/*
 * Tests the main frame by driving its queue as a front end would. A fixture builds the frame over
 * recording fakes of the window, tray, login dialog factory, clipboard, file dialogs, message box
 * and handlers, with the timer in manual mode so each tick comes only from msgq::FireTimer. Tests
 * post messages to the frame's handle and then pump, or call OnCommand and QueryCommand directly,
 * then read what the fakes recorded, the process-wide switches, and the ids that reached the comm
 * queue. The comm thread is stood for by a real queue whose handle sits in g_hCommWnd, so clearing
 * that handle simulates a missing comm thread. The DbLogin tests run against workgroup files
 * written to a temp directory.
 */
#include "MainFrame.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DisplayFlags.h"
#include "FrameHandlers.h"
#include "IoFtpRequest.h"
#include "IpcComm.h"
#include "LogBuffer.h"
#include "LogSink.h"
#include "MessageIds.h"
#include "RackMsg.h"
#include "RcCodes.h"
#include "TestSupport.h"
#include "ThreadMsgs.h"
#include "dao/workgroup.h"
#include "platform/time/fake_clock.h"
#include "site.h"

namespace {

// ---- fakes of the front end -----------------------------------------------------

struct FakeWindow final : FrameWindowPort {
  void SetTitle(const std::string& t) override { title = t; }
  void AttachLog(LogBuffer* v) override { view = v; }
  void SetTaskbarButton(bool shown) override { taskbar = shown; }
  // Showing also clears the minimised state, as restoring a window does; the minimised test relies
  // on this to see a double-click bring the window back.
  void ShowWindow() override {
    visible = true;
    minimised = false;
    ++shows;
  }
  void HideWindow() override { visible = false; }
  bool IsWindowVisible() const override { return visible; }
  bool IsWindowMinimised() const override { return minimised; }
  void CopySelection() override { ++copies; }
  void MoveCaretToEnd() override { ++caretToEnd; }
  void CloseFrame() override { ++closes; }
  // modalBox is true only while a waiting box's whileOpen callback runs, so the frame sees a box
  // open exactly then.
  bool ModalBoxOpen() const override { return modalBox; }
  void RaiseModalBox() override { ++boxRaises; }
  std::string title;
  LogBuffer* view = nullptr;
  // Starts true, so the Destroy test can see a frame created behind the icon switch the task-bar
  // button off.
  bool taskbar = true;
  bool visible = false;
  bool minimised = false;
  bool modalBox = false;
  int shows = 0, copies = 0, caretToEnd = 0, closes = 0, boxRaises = 0;
};

struct FakeTray final : TrayPort {
  bool Available() const override { return available; }
  // Adding succeeds only while the area is available, and shown follows that result, so flipping
  // available between ticks simulates a tray host starting or stopping.
  bool AddIcon(msgq::Handle) override {
    shown = available;
    return available;
  }
  void RemoveIcon() override { shown = false; }
  void ShowStandIn(msgq::Handle) override { standIn = true; }
  void HideStandIn() override { standIn = false; }
  bool available = true;
  bool shown = false;
  bool standIn = false;
};

struct FakeLoginDialog final : LoginDialogPort {
  // alive points at the factory's counter, so tests can check that the frame frees each dialog
  // after it has been closed.
  explicit FakeLoginDialog(int* alive) : alive_(alive) { ++*alive_; }
  ~FakeLoginDialog() override { --*alive_; }
  void Open() override {
    open = true;
    ++opens;
  }
  bool Accepted() const override { return accepted; }
  std::string Name() const override { return name; }
  std::string Password() const override { return password; }
  bool open = false, accepted = false;
  int opens = 0;
  std::string name, password;
  int* alive_;
};

struct FakeLoginFactory final : LoginDialogFactory {
  // Keeps the frame handle so Close can post WM_LOGIN_CLOSED back to it, and a raw pointer to the
  // newest dialog while the frame owns it.
  std::unique_ptr<LoginDialogPort> CreateLoginDialog(msgq::Handle f) override {
    frame = f;
    ++created;
    auto d = std::make_unique<FakeLoginDialog>(&alive);
    last = d.get();
    return d;
  }
  // The operator fills the dialog and presses OK (or Cancel).
  void Close(bool ok, const std::string& name = "", const std::string& password = "") {
    // Close needs a dialog the frame created; clearing last afterwards makes a second Close
    // without a new dialog fail here. ASSERT in a void helper returns from the helper, not the
    // test.
    ASSERT_NE(last, nullptr);
    last->accepted = ok;
    last->name = name;
    last->password = password;
    last = nullptr;
    // The answer reaches the frame only when the test pumps, as with a real dialog posting to the
    // frame's queue.
    PostLoginClosed(frame);
  }
  msgq::Handle frame;
  FakeLoginDialog* last = nullptr;
  int created = 0, alive = 0;
};

struct FakeClipboard final : ClipboardPort {
  void SetText(const std::string& t) override { text = t; }
  std::string text;
};

struct FakeDialogs final : FrameDialogsPort {
  std::optional<std::string> AskOpenFile(const std::string& ext, const std::string& name,
                                         const std::string& filter) override {
    // The record joins extension, default name and filter with spaces; whileOpen runs before the
    // answer returns, modelling clicks delivered while the dialog is modal.
    asked.push_back(ext + " " + name + " " + filter);
    if (whileOpen) whileOpen();
    return answer;
  }
  void ShowAbout(const std::string& l, const std::string& v, const std::string& b) override {
    about = l + "/" + v + "/" + b;
    if (whileOpen) whileOpen();
  }
  // Runs while a modal dialog waits for its answer (the toolkit's loop runs
  // the frame's queue meanwhile).
  std::function<void()> whileOpen;
  // nullopt stands for Cancel.
  std::optional<std::string> answer;
  std::vector<std::string> asked;
  std::string about;
};

struct RecordingHandlers final : FrameHandlers {
  void OnMsgDone(RackMsg* m) override { Take("msg done", m); }
  void OnFtpDone(IoFtpRequest* r) override { Note("ftp done", r); }
  void OnFtpRead(IoFtpRequest* r) override { Note("ftp read", r); }
  void OnFtpClose(IoFtpRequest* r) override { Note("ftp close", r); }
  void OnRackEvent(RackMsg* m) override { Take("rack event", m); }
  void OnNodeStatus(uint32_t id, bool up) override {
    calls.push_back("node " + std::to_string(id) + (up ? " up" : " down"));
  }
  void OnRackStatus(uint32_t rack, bool up) override {
    calls.push_back("rack " + std::to_string(rack) + (up ? " up" : " down"));
  }
  void ReportSchedule() override { calls.push_back("schedule"); }
  // openResult lets a test make the open fail.
  bool OpenNetLog(const std::string& path) override {
    calls.push_back("open " + path);
    return openResult;
  }
  void CloseNetLog() override { calls.push_back("close"); }
  // Destroy passes still-queued FTP jobs here; the Destroy test expects the done job discarded and
  // the read and close jobs lent back.
  void DiscardFtpRequest(IoFtpRequest* r) override { Note("ftp discarded", r); }
  void ReturnLentFtpRequest(IoFtpRequest* r) override { Note("ftp lent back", r); }

  // A rack message handed to a handler is the handler's to free, so each is freed once recorded.
  void Take(const char* what, RackMsg* m) {
    calls.push_back(std::string(what) + " rack " + std::to_string(m->Rack));
    FreeRackMsg(m);
  }
  // Prints the pointer as an integer, which is why a posted 0x1000 shows as 4096; these FTP
  // pointers are never dereferenced.
  void Note(const char* what, IoFtpRequest* r) {
    calls.push_back(std::string(what) + " " + std::to_string(reinterpret_cast<intptr_t>(r)));
  }
  std::vector<std::string> calls;
  bool openResult = true;
};

// ---- fixture -------------------------------------------------------------------------

class FrameTest : public ::testing::Test {
 protected:
  // The log writes under the temp dir with the fake clock; time stamps are off so observed lines
  // compare as plain text, and the process-wide login and shown flags start false. Posts to the
  // comm thread land on comm_.
  FrameTest() : log_(clock_, dir_.path()) {
    log_.AddObserver(&observer_);
    g_bTimeStampLog = false;
    g_bLoggedIn = false;
    g_bWindowShown = false;
    g_hCommWnd.store(comm_.handle());
  }
  ~FrameTest() override {
    // The frame is reset before g_hCommWnd is cleared, so its destruction still sees the comm
    // queue.
    frame_.reset();
    g_hCommWnd.store(msgq::Handle{});
    g_bLoggedIn = false;
    g_bWindowShown = false;
  }

  FramePorts Ports() {
    FramePorts p;
    p.app = &app_;
    p.handlers = &handlers_;
    p.messageBox = &box_;
    p.window = &window_;
    p.tray = &tray_;
    p.login = &login_;
    p.clipboard = &clipboard_;
    p.dialogs = &dialogs_;
    // Accepts only one name and password pair and records every attempt, so tests can count
    // attempts and see that Cancel makes none.
    p.checkLogin = [this](const std::string& n, const std::string& pw) {
      logins_.push_back(n + ":" + pw);
      return n == "admin" && pw == "demo";
    };
    // The frame's timer then fires only when a test calls FireTimer, so ticks are deterministic.
    p.timerMode = msgq::TimerMode::Manual;
    return p;
  }
  CMainFrame& Make(bool inSysTray, FramePorts ports) {
    // g_bInSysTray is set before construction and Create, since Create adds the icon only with it;
    // ShowAtStart gets the inverse, as start-up passes it.
    g_bInSysTray = inSysTray;
    frame_ = std::make_unique<CMainFrame>(ports);
    EXPECT_TRUE(frame_->Create());
    frame_->ShowAtStart(!inSysTray);
    return *frame_;
  }
  CMainFrame& Make(bool inSysTray) { return Make(inSysTray, Ports()); }

  void Post(uint32_t message, uintptr_t w = 0, intptr_t l = 0) {
    ASSERT_TRUE(msgq::PostMessage(frame_->Handle(), message, w, l));
  }
  void Pump() { frame_->PumpMessages(); }
  void DoubleClick() {
    Post(WM_TRAY_NOTIFY, kTrayIconId, WM_LBUTTONDBLCLK);
    Pump();
  }
  // FireTimer returns false once the timer is killed, so a tick after closing fails here.
  void Tick() {
    ASSERT_TRUE(msgq::FireTimer(frame_->Handle(), kFrameTimerId));
    Pump();
  }
  void LogIn() {
    login_.Close(true, "admin", "demo");
    Pump();
  }
  // Message ids the comm thread's queue received.
  std::vector<uint32_t> CommPosts() { return TakeMessageIds(comm_.handle()); }

  TempDir dir_;
  FlagGuard flags_;
  platform::time::FakeClock clock_{2026, 3, 14, 9, 30, 0};
  RecordingObserver observer_;
  LogBuffer log_;
  CApp app_;
  msgq::Queue comm_{msgq::TimerMode::Manual};
  RecordingHandlers handlers_;
  RecordingMessageBox box_;
  FakeWindow window_;
  FakeTray tray_;
  FakeLoginFactory login_;
  FakeClipboard clipboard_;
  FakeDialogs dialogs_;
  std::vector<std::string> logins_;
  // Declared last, so it is destroyed before every fake it points to.
  std::unique_ptr<CMainFrame> frame_;
};

// ---- the timer and the comm thread's messages ------------------------------------

std::vector<uint32_t> g_ticks;
// Records the id each callback receives; the test expects kFrameTimerId, 1, for both ticks.
int RecordTick(void*, uint32_t id) {
  g_ticks.push_back(id);
  return 0;
}

TEST_F(FrameTest, OneSecondTimerDrivesTheAppCallbacksUntilTheFrameCloses) {
  g_ticks.clear();
  app_.AddTimerCallback(&RecordTick, nullptr);
  CMainFrame& f = Make(false);
  EXPECT_EQ(f.TimerId(), kFrameTimerId);
  EXPECT_EQ(g_hFrameWnd.load(), f.Handle());
  ASSERT_TRUE(msgq::FireTimer(f.Handle(), kFrameTimerId));
  Pump();
  ASSERT_TRUE(msgq::FireTimer(f.Handle(), kFrameTimerId));
  Pump();
  EXPECT_EQ(g_ticks, (std::vector<uint32_t>{1, 1}));

  // Only the comm thread's report closes the frame; closing kills the timer, so the next FireTimer
  // fails, TimerId reads 0 and no third tick reaches the callback.
  Post(WM_DOC_COMM_STOPPED);
  Pump();
  EXPECT_FALSE(msgq::FireTimer(f.Handle(), kFrameTimerId));  // killed
  EXPECT_EQ(f.TimerId(), 0u);
  EXPECT_EQ(g_ticks.size(), 2u);
  app_.RemoveTimerCallback(&RecordTick, nullptr);
}

// A flood that stops before its interval ends still gets its count, from the
// one-second timer, without another line to carry it.
TEST_F(FrameTest, TheTimerWritesTheCountOfAFloodThatHasStopped) {
  CMainFrame& f = Make(false);
  // Fifty equal lines in one interval; the count line reports 47, so 50 - 47 = 3 were written
  // before counting began.
  for (int i = 0; i < 50; ++i) LogPrintf("Error: the same line.\n");
  const std::string before = observer_.text();
  // A full interval passes with no new line, so only the timer's tick can write the count.
  clock_.AdvanceMs(LogRepeats::kIntervalMs);
  ASSERT_TRUE(msgq::FireTimer(f.Handle(), kFrameTimerId));
  Pump();
  EXPECT_EQ(observer_.text(), before + "Error: the same line. (repeated 47 more times in 10 s)\n");
}

TEST_F(FrameTest, CommThreadMessagesReachTheirHandlersWithTheirArguments) {
  Make(false);
  // Rack messages travel by pointer in lParam and become the handler's to free.
  RackMsg* done = AllocRackMsg();
  done->Rack = 7;
  RackMsg* event = AllocRackMsg();
  event->Rack = 9;
  Post(WM_DOC_MSG_DONE, 0, reinterpret_cast<intptr_t>(done));
  Post(WM_DOC_RACK_EVENT, 0, reinterpret_cast<intptr_t>(event));
  Post(WM_DOC_FTP_DONE, 0, 0x1000);
  Post(WM_DOC_FTP_READ, 0, 0x2000);
  Post(WM_DOC_FTP_CLOSE, 0, 0x3000);
  // wParam carries up or down and lParam the id: 1 with 42 gives "node 42 up", 0 with 43 "node 43
  // down".
  Post(WM_DOC_NODE_STATUS, 1, 42);
  Post(WM_DOC_NODE_STATUS, 0, 43);
  Post(WM_DOC_RACK_STATUS, 0, 12);
  // A null object is nobody's to handle.
  Post(WM_DOC_MSG_DONE, 0, 0);
  Pump();
  // The null MSG_DONE is absent, and the order matches the post order.
  EXPECT_EQ(handlers_.calls,
            (std::vector<std::string>{"msg done rack 7", "rack event rack 9", "ftp done 4096",
                                      "ftp read 8192", "ftp close 12288", "node 42 up",
                                      "node 43 down", "rack 12 down"}));
}

TEST_F(FrameTest, LinesQueuedByOtherThreadsAreDrainedThroughTheFrameQueue) {
  CMainFrame& f = Make(false);
  // A queued line from another thread is not written at once; it leaves WM_LOG_DRAIN on the
  // frame's queue, set up by Create, and appears only when that message is dispatched.
  std::thread([] { LogPrintfQueued("from the comm thread\n"); }).join();
  EXPECT_EQ(observer_.text().find("from the comm thread"), std::string::npos);
  msgq::Msg m;
  ASSERT_TRUE(msgq::PeekMessage(f.Handle(), &m));
  EXPECT_EQ(m.message, WM_LOG_DRAIN);
  f.Dispatch(m);
  EXPECT_NE(observer_.text().find("from the comm thread\n"), std::string::npos);
}

// ---- closing ---------------------------------------------------------------------------

TEST_F(FrameTest, CloseBoxShutsDownWithoutTrayButOnlyHidesWithTray) {
  struct Case {
    bool inSysTray;
    bool shutsDown;
  } cases[] = {{false, true}, {true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inSysTray);
    // Each case gets a fresh fake window, since the fake keeps counts and state; Make replaces the
    // frame.
    window_ = FakeWindow{};
    CMainFrame& f = Make(c.inSysTray);
    if (c.inSysTray) g_bLoggedIn = true;
    // Made visible by hand so the check can tell hiding from staying shown.
    window_.visible = true;
    Post(WM_FRAME_CLOSE);
    Pump();
    EXPECT_EQ(f.ShuttingDown(), c.shutsDown);
    // Without the tray the close request becomes one WM_IPC_SHUTDOWN; with it nothing is posted.
    EXPECT_EQ(CommPosts(), c.shutsDown ? std::vector<uint32_t>{WM_IPC_SHUTDOWN}
                                       : std::vector<uint32_t>{});
    EXPECT_EQ(window_.visible, c.shutsDown);  // the window stays while shutting down
    EXPECT_FALSE(f.Closed());
    EXPECT_TRUE(g_bLoggedIn == c.inSysTray);  // hiding keeps the login
    g_bLoggedIn = false;
  }
}

TEST_F(FrameTest, ExitShutsDownOnceAndTheFrameClosesOnlyWhenCommStops) {
  CMainFrame& f = Make(true);
  Post(WM_FRAME_COMMAND, ID_APP_EXIT);
  Post(WM_FRAME_COMMAND, ID_APP_EXIT);  // a second request while waiting
  Post(WM_FRAME_CLOSE);
  Pump();
  // Two exits and a close give one shutdown post, and the frame keeps waiting.
  EXPECT_EQ(CommPosts(), std::vector<uint32_t>{WM_IPC_SHUTDOWN});
  EXPECT_FALSE(f.Closed());
  EXPECT_EQ(window_.closes, 0);

  // The comm thread's report closes the frame, through the window port's CloseFrame, exactly once.
  Post(WM_DOC_COMM_STOPPED);
  Pump();
  EXPECT_TRUE(f.Closed());
  EXPECT_EQ(window_.closes, 1);
  msgq::Msg m;
  // Closing also posts WM_QUIT to the frame's own queue.
  ASSERT_TRUE(msgq::PeekMessage(f.Handle(), &m));
  EXPECT_EQ(m.message, msgq::WM_QUIT);  // a headless loop ends too
}

TEST_F(FrameTest, CloseWithoutACommThreadClosesAtOnceInsteadOfWaitingForever) {
  // With no comm handle nobody could report WM_DOC_COMM_STOPPED, so the close request closes the
  // frame at once.
  g_hCommWnd.store(msgq::Handle{});
  CMainFrame& f = Make(false);
  Post(WM_FRAME_CLOSE);
  Pump();
  EXPECT_TRUE(f.Closed());
  EXPECT_EQ(window_.closes, 1);
}

TEST_F(FrameTest, DestroyReleasesWhatIsStillQueuedAndClearsTheTargets) {
  CMainFrame& f = Make(true);
  EXPECT_TRUE(tray_.shown);
  EXPECT_FALSE(window_.taskbar);  // behind the icon: no task-bar button
  // Two rack messages and three FTP pointers stay unpumped; Destroy frees the rack messages itself
  // and hands the FTP ones to the handlers.
  Post(WM_DOC_MSG_DONE, 0, reinterpret_cast<intptr_t>(AllocRackMsg()));
  Post(WM_DOC_RACK_EVENT, 0, reinterpret_cast<intptr_t>(AllocRackMsg()));
  Post(WM_DOC_FTP_DONE, 0, 0x40);
  Post(WM_DOC_FTP_READ, 0, 0x41);
  Post(WM_DOC_FTP_CLOSE, 0, 0x42);
  f.Destroy();  // the sanitizer build tells a leaked message
  EXPECT_FALSE(tray_.shown);
  EXPECT_FALSE(g_hFrameWnd.load());
  // No rack message reaches a handler: only the three FTP jobs are reported.
  EXPECT_EQ(handlers_.calls, (std::vector<std::string>{"ftp discarded 64", "ftp lent back 65",
                                                       "ftp lent back 66"}));
}

// The server's handlers: a job lent to the UI thread for a read or a close
// that is still queued when the frame goes is handed back to the comm
// thread with RC_FLUSHED; with no comm thread it is freed (the sanitizer
// build tells a leaked job).
TEST_F(FrameTest, LentFtpJobStillQueuedAtDestroyGoesBackToTheCommThreadOrIsFreed) {
  for (const bool commThere : {true, false}) {
    SCOPED_TRACE(commThere ? "comm thread there" : "comm thread gone");
    // From this pass on the comm handle stays cleared, so lent jobs have nowhere to go back to.
    if (!commThere) g_hCommWnd.store(msgq::Handle{});
    ServerFrameHandlers server;
    FramePorts ports = Ports();
    ports.handlers = &server;
    CMainFrame& f = Make(false, ports);
    auto* read = new IoFtpRequest;
    auto* close = new IoFtpRequest;
    read->lent = close->lent = true;
    Post(WM_DOC_FTP_READ, 0, reinterpret_cast<intptr_t>(read));
    Post(WM_DOC_FTP_CLOSE, 0, reinterpret_cast<intptr_t>(close));
    f.Destroy();
    std::vector<IoFtpRequest*> back;
    msgq::Msg m;
    // Each returned job comes as WM_IPC_FTP_CONTINUE with the job in lParam, in the order the jobs
    // were queued.
    while (msgq::PeekMessage(comm_.handle(), &m)) {
      EXPECT_EQ(m.message, WM_IPC_FTP_CONTINUE);
      back.push_back(reinterpret_cast<IoFtpRequest*>(m.lParam));
    }
    if (commThere) {
      EXPECT_EQ(back, (std::vector<IoFtpRequest*>{read, close}));
      for (IoFtpRequest* job : back) EXPECT_EQ(job->Rcode, RC_FLUSHED);
    } else {
      EXPECT_TRUE(back.empty());
    }
    // Returned jobs are now the test's to free; the frame is reset before the next pass so it does
    // not outlive server, which it points to.
    for (IoFtpRequest* job : back) delete job;
    frame_.reset();
  }
}

// ---- notification icon and login ----------------------------------------------------

TEST_F(FrameTest, DoubleClickLogsInThenTogglesTheWindow) {
  Make(true);
  EXPECT_FALSE(window_.visible);
  DoubleClick();
  // The first double-click while hidden and logged out creates the login dialog and opens it.
  ASSERT_EQ(login_.created, 1);
  EXPECT_TRUE(login_.last->open);
  DoubleClick();  // the dialog is open: no second one, it only comes forward
  EXPECT_EQ(login_.created, 1);
  EXPECT_EQ(login_.last->opens, 2);

  login_.Close(true, "admin", "demo");
  Pump();
  // OK runs checkLogin once, then shows the window and frees the dialog.
  EXPECT_EQ(logins_, std::vector<std::string>{"admin:demo"});
  EXPECT_TRUE(g_bLoggedIn);
  EXPECT_TRUE(window_.visible);
  EXPECT_EQ(login_.alive, 0);  // the dialog is freed

  // Logged in and visible: the double-click hides and clears g_bWindowShown.
  DoubleClick();
  EXPECT_FALSE(window_.visible);
  EXPECT_FALSE(g_bWindowShown);
  DoubleClick();  // logged in: shown without a new login
  EXPECT_TRUE(window_.visible);
  EXPECT_TRUE(g_bWindowShown);
  EXPECT_EQ(login_.created, 1);

  // Logout hides and forgets the login.
  Post(WM_FRAME_COMMAND, ID_FILE_LOGOUT);
  Pump();
  EXPECT_FALSE(window_.visible);
  EXPECT_FALSE(g_bLoggedIn);
  DoubleClick();
  EXPECT_EQ(login_.created, 2);
}

TEST_F(FrameTest, FailedOrCancelledLoginLeavesTheWindowHidden) {
  Make(true);
  DoubleClick();
  // A rejected pair shows "Login failed." in a box and frees the dialog.
  login_.Close(true, "admin", "wrong");
  Pump();
  EXPECT_EQ(box_.texts(), std::vector<std::string>{"Login failed."});
  EXPECT_FALSE(window_.visible);
  EXPECT_FALSE(g_bLoggedIn);
  EXPECT_EQ(login_.alive, 0);

  DoubleClick();  // a new dialog after a failure
  EXPECT_EQ(login_.created, 2);
  login_.Close(false);
  Pump();
  EXPECT_EQ(logins_.size(), 1u);  // Cancel is no login attempt
  EXPECT_EQ(box_.texts().size(), 1u);
  EXPECT_EQ(login_.alive, 0);
  EXPECT_FALSE(window_.visible);
}

TEST_F(FrameTest, OnlyADoubleClickOnTheIconCounts) {
  Make(true);
  Post(WM_TRAY_NOTIFY, kTrayIconId, 0x0201);  // a single click
  Post(WM_TRAY_NOTIFY, kTrayIconId + 1, WM_LBUTTONDBLCLK);
  Post(WM_LOGIN_CLOSED);  // a stray close without a dialog
  Pump();
  EXPECT_EQ(login_.created, 0);
  EXPECT_TRUE(logins_.empty());
}

TEST_F(FrameTest, WithoutANotificationAreaTheLoginIsOfferedAtStart) {
  tray_.available = false;
  Make(true);
  // With no notification area, Create offers the login at once in the icon's place.
  EXPECT_EQ(login_.created, 1);
  // A failed attempt brings the dialog back: there is no icon to ask again.
  login_.Close(true, "admin", "typo");
  Pump();
  EXPECT_EQ(box_.texts(), std::vector<std::string>{"Login failed."});
  EXPECT_EQ(login_.created, 2);
  login_.Close(true, "admin", "demo");
  Pump();
  EXPECT_TRUE(window_.visible);
}

TEST_F(FrameTest, WithoutANotificationAreaTheHiddenWindowStaysReachableThroughTheLogin) {
  tray_.available = false;
  Make(true);
  login_.Close(true, "admin", "demo");
  Pump();
  ASSERT_TRUE(window_.visible);
  // The close box (logged in stays) and Logout (logged out) hide the window;
  // with no icon to double-click the login dialog takes its place.
  struct Case {
    const char* what;
    uint32_t message;
    uintptr_t command;
    bool loggedInAfter;
  } cases[] = {
      {"close box", WM_FRAME_CLOSE, 0, true},
      {"logout", WM_FRAME_COMMAND, ID_FILE_LOGOUT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int created = login_.created;
    // command is the wParam; 0 for the close box.
    Post(c.message, c.command);
    Pump();
    EXPECT_FALSE(window_.visible);
    EXPECT_EQ(g_bLoggedIn, c.loggedInAfter);
    // Each hiding opens a new dialog at once, since there is no icon to double-click.
    ASSERT_EQ(login_.created, created + 1);
    EXPECT_TRUE(login_.last->open);
    login_.Close(true, "admin", "demo");
    Pump();
    EXPECT_TRUE(window_.visible);
  }
  EXPECT_TRUE(CommPosts().empty());  // hiding never shuts down
}

TEST_F(FrameTest, MinimisedWindowCountsAsHiddenAndADoubleClickRestoresIt) {
  Make(true);
  DoubleClick();
  LogIn();
  ASSERT_TRUE(window_.visible);
  // The window's own minimise button: still "visible", but out of sight,
  // and in tray mode without a task-bar button to bring it back.
  window_.minimised = true;
  // Minimised counts as hidden, so the double-click shows and restores instead of hiding.
  DoubleClick();
  EXPECT_TRUE(window_.visible);
  EXPECT_FALSE(window_.minimised);
  EXPECT_TRUE(g_bWindowShown);
  DoubleClick();  // shown and restored: the next one hides
  EXPECT_FALSE(window_.visible);
}

TEST_F(FrameTest, IconMovesBetweenTheNotificationAreaAndTheStandInAsTheAreaComesAndGoes) {
  tray_.available = false;
  CMainFrame& f = Make(true);
  EXPECT_FALSE(f.TrayIconShown());
  EXPECT_TRUE(tray_.standIn);
  Tick();
  EXPECT_TRUE(tray_.standIn);
  EXPECT_FALSE(tray_.shown);

  tray_.available = true;  // a tray host starts
  Tick();
  EXPECT_TRUE(f.TrayIconShown());
  EXPECT_TRUE(tray_.shown);
  EXPECT_FALSE(tray_.standIn);
  EXPECT_NE(observer_.text().find("The notification-area icon was added.\n"), std::string::npos);

  tray_.available = false;  // and goes away again
  Tick();
  EXPECT_FALSE(f.TrayIconShown());
  EXPECT_FALSE(tray_.shown);
  EXPECT_TRUE(tray_.standIn);

  f.Destroy();
  EXPECT_FALSE(tray_.standIn);
}

TEST_F(FrameTest, WithoutInSysTrayThereIsNeitherIconNorStandIn) {
  tray_.available = true;
  CMainFrame& f = Make(false);
  // A tick, where placement is checked, adds neither without InSysTray.
  Tick();
  EXPECT_FALSE(f.TrayIconShown());
  EXPECT_FALSE(tray_.shown);
  EXPECT_FALSE(tray_.standIn);
}

TEST_F(FrameTest, WithoutANotificationAreaCancelLeavesTheStandInAsTheWayBack) {
  tray_.available = false;
  CMainFrame& f = Make(true);
  ASSERT_EQ(login_.created, 1);
  login_.Close(false);  // Cancel, Escape or the dialog's close box
  Pump();
  EXPECT_FALSE(f.LoginDialogOpen());
  EXPECT_EQ(login_.created, 1);  // not forced back on the operator
  EXPECT_TRUE(tray_.standIn);
  DoubleClick();  // what the stand-in posts
  EXPECT_EQ(login_.created, 2);
  LogIn();
  EXPECT_TRUE(window_.visible);
}

// A message box that runs `whileOpen` before it is answered.
struct WaitingMessageBox final : MessageBoxPort {
  // Records the text, then runs whileOpen before returning, as a modal box's loop keeps pumping
  // the frame's queue.
  void Show(const std::string& text, Icon) override {
    texts.push_back(text);
    if (whileOpen) whileOpen();
  }
  std::function<void()> whileOpen;
  std::vector<std::string> texts;
};

// A box waits for its answer (the failed login's message, About, the
// network log's file dialog): the icon, double-clicked meanwhile, brings the
// box to the front and neither hides nor shows the window nor opens a login.
TEST_F(FrameTest, WhileAModalBoxWaitsTheIconBringsItToTheFront) {
  WaitingMessageBox box;
  FramePorts ports = Ports();
  ports.messageBox = &box;
  Make(true, ports);
  struct Seen {
    int raises = 0, logins = 0;
    bool visible = false;
  };
  Seen seen;
  // Double-clicks while the box is open, as the toolkit's loop delivers them.
  const auto whileOpen = [&] {
    window_.modalBox = true;
    const bool visibleBefore = window_.visible;
    const int loginsBefore = login_.created;
    DoubleClick();
    DoubleClick();
    seen.raises = window_.boxRaises;
    seen.logins = login_.created - loginsBefore;
    // True when visibility did not change.
    seen.visible = window_.visible == visibleBefore;
    // Clears the counter and the flag, so the answered box no longer redirects the icon.
    window_.boxRaises = 0;
    window_.modalBox = false;
  };
  box.whileOpen = whileOpen;
  dialogs_.whileOpen = whileOpen;

  DoubleClick();
  // The failed login's message box is the first waiting box.
  login_.Close(true, "admin", "wrong");
  Pump();
  ASSERT_EQ(box.texts, std::vector<std::string>{"Login failed."});
  EXPECT_EQ(seen.raises, 2) << "login failed";
  EXPECT_EQ(seen.logins, 0) << "login failed";
  EXPECT_TRUE(seen.visible) << "login failed";
  EXPECT_FALSE(frame_->LoginDialogOpen());

  DoubleClick();
  LogIn();
  ASSERT_TRUE(window_.visible);
  // About and the network-log file dialog are the other two waits; with answer unset the file
  // dialog ends as Cancel.
  for (uint32_t command : {ID_APP_ABOUT, ID_FILE_OPEN_NETLOG}) {
    seen = Seen{};
    Post(WM_FRAME_COMMAND, command);
    Pump();
    EXPECT_EQ(seen.raises, 2) << command;
    EXPECT_EQ(seen.logins, 0) << command;
    EXPECT_TRUE(seen.visible) << command;
    EXPECT_TRUE(window_.visible) << command;
  }

  // The box answered, the icon toggles the window again.
  DoubleClick();
  EXPECT_FALSE(window_.visible);
  EXPECT_EQ(window_.boxRaises, 0);
}

// ---- DbLogin against a workgroup --------------------------------------------------------

TEST(DbLogin, OnlyAMemberOfAdministratorsInExactCaseLogsIn) {
  TempDir dir;
  FlagGuard flags;
  const std::string site = (dir.path() / "site").string();
  // CreateSite builds a site whose workgroup file lies in the site directory, with the accepted
  // pair as its administrator.
  drovana::site::CreateSite({site, "drovana", "admin", "demo"});
  const std::string wg = site + "/drovana.mdw";
  const std::string other = (dir.path() / "other.mdw").string();
  {
    // Written in its own scope so the writer is gone before DbLogin opens the file; its group is a
    // lowercase "administrators".
    dao::WorkgroupWriter w = dao::WorkgroupWriter::Create(other);
    w.AddGroup("administrators");
    w.AddGroup("Users");
    w.AddUser("tech", "pw");
    w.AddMembership("tech", "Users");
    w.AddMembership("tech", "administrators");
  }
  struct Case {
    const std::string* file;
    const char* name;
    const char* password;
    bool ok;
  } cases[] = {
      {&wg, "admin", "demo", true},
      {&wg, "ADMIN", "demo", true},  // user names ignore case
      {&wg, "admin", "Demo", false},
      {&wg, "admin", "", false},
      {&wg, "", "", false},  // what an untouched dialog holds
      {&wg, "TKZ", "vqd", false},  // the server's own account is no operator
      {&wg, "nobody", "demo", false},
      {&other, "tech", "pw", false},  // "administrators" is not "Administrators"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ":" + c.password);
    // Each case uses the form with an explicit file, so g_strWorkgroupFile plays no part.
    EXPECT_EQ(DbLogin(*c.file, c.name, c.password), c.ok);
  }
}

TEST(DbLogin, LogsItsStepsWithTheDocLayerSwitch) {
  TempDir dir;
  FlagGuard flags;
  platform::time::FakeClock clock{2026, 3, 14, 9, 30, 0};
  RecordingObserver observer;
  LogBuffer log(clock, dir.path());
  log.AddObserver(&observer);
  g_bTimeStampLog = false;
  const std::string site = (dir.path() / "site").string();
  drovana::site::CreateSite({site, "drovana", "admin", "demo"});
  const std::string wg = site + "/drovana.mdw";

  // With the Doc Layer switch on both attempts log: the success lists the user's groups, the
  // failure logs the workgroup's error before "Login failed.".
  g_bDocDebug = true;
  EXPECT_TRUE(DbLogin(wg, "admin", "demo"));
  EXPECT_FALSE(DbLogin(wg, "admin", "nope"));
  EXPECT_EQ(observer.text(),
            "User admin belongs to the following groups:\n"
            "\n"
            "Login succeeded.\n"
            "doc.cpp#5432: Error 3029 : Not a valid account name or password.\n"
            "Login failed.\n");
  // With the switch off a failed attempt adds nothing to the log.
  g_bDocDebug = false;
  const size_t before = observer.text().size();
  EXPECT_FALSE(DbLogin(wg, "admin", "nope"));
  EXPECT_EQ(observer.text().size(), before);
}

// ---- menu commands ------------------------------------------------------------------------

TEST_F(FrameTest, DisplayAllTurnsFiveSwitchesOnUnlessFourAreOn) {
  Make(false);
  // Three of the four on and Direct Connect off: All is unchecked, so the command turns all five
  // on.
  g_bDocDebug = g_bCommDebug = g_bIpcCommDebug = true;
  g_bCommFaults = false;
  g_bDirectConnectDebug = false;
  EXPECT_FALSE(frame_->QueryCommand(ID_DISPLAY_ALL).checked);
  frame_->OnCommand(ID_DISPLAY_ALL);
  for (auto* f : {&g_bDocDebug, &g_bCommDebug, &g_bIpcCommDebug, &g_bCommFaults,
                  &g_bDirectConnectDebug})
    EXPECT_TRUE(f->load());
  // All is checked once the four are on, so the second command turns all five off.
  EXPECT_TRUE(frame_->QueryCommand(ID_DISPLAY_ALL).checked);
  frame_->OnCommand(ID_DISPLAY_ALL);
  for (auto* f : {&g_bDocDebug, &g_bCommDebug, &g_bIpcCommDebug, &g_bCommFaults,
                  &g_bDirectConnectDebug})
    EXPECT_FALSE(f->load());
  // Direct Connect is not one of the four: with the four on, All turns it off.
  g_bDocDebug = g_bCommDebug = g_bIpcCommDebug = g_bCommFaults = true;
  g_bDirectConnectDebug = false;
  frame_->OnCommand(ID_DISPLAY_ALL);
  EXPECT_FALSE(g_bDirectConnectDebug.load());
  EXPECT_FALSE(g_bDocDebug.load());
}

TEST_F(FrameTest, EachSwitchTogglesAndShowsItsCheckMark) {
  Make(false);
  const std::map<uint32_t, std::atomic<bool>*> switches = {
      {ID_DISPLAY_DOC, &g_bDocDebug},         {ID_DISPLAY_COMM, &g_bCommDebug},
      {ID_DISPLAY_COMM_FAULTS, &g_bCommFaults}, {ID_DISPLAY_IPC_COMM, &g_bIpcCommDebug},
      {ID_DISPLAY_DIRECT_CONNECT, &g_bDirectConnectDebug},
      {ID_DISPLAY_TIME_STAMP, &g_bTimeStampLog}, {ID_DISPLAY_LOG_TO_DISK, &g_bLogToDisk}};
  // Each command flips its switch, and the check mark follows the switch.
  for (const auto& [id, flag] : switches) {
    SCOPED_TRACE(id);
    const bool before = flag->load();
    EXPECT_EQ(frame_->QueryCommand(id).checked, before);
    frame_->OnCommand(id);
    EXPECT_EQ(flag->load(), !before);
    EXPECT_EQ(frame_->QueryCommand(id).checked, !before);
    // Log to Disk also starts or stops the disk log itself, seen in g_bDiskLogActive.
    if (id == ID_DISPLAY_LOG_TO_DISK) {
      EXPECT_EQ(g_bDiskLogActive.load(), !before);
    }
  }
}

TEST_F(FrameTest, LogoutIsOnlyOfferedBehindTheIcon) {
  Make(false);
  EXPECT_FALSE(frame_->QueryCommand(ID_FILE_LOGOUT).enabled);
  g_bLoggedIn = true;
  window_.visible = true;
  frame_->OnCommand(ID_FILE_LOGOUT);
  EXPECT_TRUE(g_bLoggedIn);  // disabled: nothing happened
  EXPECT_TRUE(window_.visible);
  // QueryCommand reads g_bInSysTray each time, so setting it afterwards enables Logout on the same
  // frame.
  g_bInSysTray = true;
  EXPECT_TRUE(frame_->QueryCommand(ID_FILE_LOGOUT).enabled);
}

TEST_F(FrameTest, OpeningANetworkLogClosesTheOpenOneFirst) {
  Make(false);
  EXPECT_FALSE(frame_->QueryCommand(ID_FILE_CLOSE_NETLOG).enabled);
  dialogs_.answer = std::nullopt;  // Cancel
  frame_->OnCommand(ID_FILE_OPEN_NETLOG);
  EXPECT_TRUE(handlers_.calls.empty());
  ASSERT_EQ(dialogs_.asked.size(), 1u);
  // Extension, default name and filter as joined by the fake.
  EXPECT_EQ(dialogs_.asked[0], "bin net.bin Binary Files|*.bin|All files|*.*||");

  dialogs_.answer = "/tmp/a.bin";
  frame_->OnCommand(ID_FILE_OPEN_NETLOG);
  dialogs_.answer = "/tmp/b.bin";
  frame_->OnCommand(ID_FILE_OPEN_NETLOG);
  // Each successful pick closes first, even when none is open, then opens the chosen path.
  EXPECT_EQ(handlers_.calls, (std::vector<std::string>{"close", "open /tmp/a.bin", "close",
                                                        "open /tmp/b.bin"}));
  EXPECT_TRUE(frame_->NetLogOpen());
  EXPECT_TRUE(frame_->QueryCommand(ID_FILE_CLOSE_NETLOG).enabled);

  handlers_.openResult = false;  // a failed open leaves it closed
  frame_->OnCommand(ID_FILE_OPEN_NETLOG);
  EXPECT_FALSE(frame_->NetLogOpen());
  handlers_.openResult = true;
  frame_->OnCommand(ID_FILE_OPEN_NETLOG);
  frame_->OnCommand(ID_FILE_CLOSE_NETLOG);
  EXPECT_FALSE(frame_->NetLogOpen());
  EXPECT_EQ(handlers_.calls.back(), "close");
}

TEST_F(FrameTest, ViewReportsArePostedToTheCommThread) {
  Make(false);
  // Four View reports become comm-thread posts in order; Schedule is reported on the UI thread
  // through the handlers.
  for (uint32_t id : {ID_VIEW_WHO, ID_VIEW_NET_STATS, ID_VIEW_RACK_STATUS, ID_VIEW_RACK_VERSION})
    frame_->OnCommand(id);
  frame_->OnCommand(ID_VIEW_SCHEDULE);
  EXPECT_EQ(CommPosts(), (std::vector<uint32_t>{WM_IPC_NODE_LIST, WM_IPC_NET_STATS,
                                                 WM_IPC_RACK_TABLE, WM_IPC_RACK_VERSIONS}));
  EXPECT_EQ(handlers_.calls, std::vector<std::string>{"schedule"});
}

TEST_F(FrameTest, EditCommandsWorkOnTheLog) {
  // The app's own log view is the one the Edit menu works on.
  CwdGuard cwd;
  const char* oldXdg = getenv("XDG_CONFIG_HOME");
  const std::string savedXdg = oldXdg != nullptr ? oldXdg : "";
  // Pointed into the temp dir while the app starts, and restored at the end.
  setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  const std::string site = (dir_.path() / "site").string();
  drovana::site::CreateSite({site, "drovana", "admin", "demo"});
  app_.SetCommandLine(site);
  app_.SetClock(&clock_);
  g_bLogToDisk = false;
  g_bInSysTray = false;
  FramePorts p = Ports();
  frame_ = std::make_unique<CMainFrame>(p);
  // Here the app starts the frame through InitInstance instead of Make.
  app_.SetFrame(frame_.get());
  ASSERT_TRUE(app_.InitInstance());
  // "InSysTray" defaults to 1: created hidden behind the icon, and it stays so.
  EXPECT_FALSE(window_.visible);
  EXPECT_TRUE(tray_.shown);
  EXPECT_EQ(window_.title, "Drovana - TKZ");
  EXPECT_EQ(window_.view, app_.LogView());  // the window shows the app's log
  LogPrintf("second line\n");
  frame_->OnCommand(ID_EDIT_COPY_ALL);
  EXPECT_NE(clipboard_.text.find("second line\n"), std::string::npos);
  // Copy All puts the whole log on the clipboard and moves the caret to the end.
  EXPECT_EQ(window_.caretToEnd, 1);
  frame_->OnCommand(ID_EDIT_COPY);
  EXPECT_EQ(window_.copies, 1);
  frame_->OnCommand(ID_EDIT_CLEAR);
  EXPECT_EQ(app_.LogView()->CopyAllText(), "");
  frame_->OnCommand(ID_APP_ABOUT);
  EXPECT_EQ(dialogs_.about, "Drovana Communications Server/Version 5.0.1/Built on: Feb  5 2004");
  frame_->Destroy();
  // Destroy detaches the log view from the window.
  EXPECT_EQ(window_.view, nullptr);
  app_.SetFrame(nullptr);
  app_.ExitInstance();
  if (oldXdg != nullptr)
    setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

TEST_F(FrameTest, HeadlessFrameKeepsItsRulesWithoutAWindow) {
  // Only app, handlers and message box: no window, tray, login factory, clipboard or dialogs.
  FramePorts p;
  p.app = &app_;
  p.handlers = &handlers_;
  p.messageBox = &box_;
  p.timerMode = msgq::TimerMode::Manual;
  CMainFrame& f = Make(true, p);
  // Commands that need a missing port are disabled.
  for (uint32_t id : {ID_FILE_OPEN_NETLOG, ID_EDIT_COPY_ALL, ID_EDIT_COPY, ID_APP_ABOUT})
    EXPECT_FALSE(f.QueryCommand(id).enabled) << id;
  DoubleClick();  // no icon, no dialog: nothing
  // Shutdown still goes through the comm thread and closes on its report.
  f.OnCommand(ID_APP_EXIT);
  EXPECT_EQ(CommPosts(), std::vector<uint32_t>{WM_IPC_SHUTDOWN});
  Post(WM_DOC_COMM_STOPPED);
  Pump();
  EXPECT_TRUE(f.Closed());
}

}  // namespace
