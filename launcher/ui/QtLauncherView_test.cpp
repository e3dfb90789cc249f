/*
 * Smoke tests that drive the Qt launcher view through a real QApplication, with a
 * FakeProgramStarter that records start requests instead of running programs. Each fixture makes a
 * temporary directory for the profile file, builds a Launcher over the view, the starter and that
 * profile, attaches it to the view, loads it and shows the main window. Tests click buttons by
 * object name or send keys, then check form visibility, the recorded requests, the errors
 * collected from the view, and the rectangle written to the profile. Every action is followed by
 * processEvents so that queued handling finishes before anything is checked.
 */
#include "QtLauncherView.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <filesystem>

#include "FakeProgramStarter.h"
#include "Module1.h"
#include "Texts.h"

// Fontconfig keeps caches for the life of the process that LeakSanitizer
// would report as leaks; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace startell {
namespace {

namespace fs = std::filesystem;

class QtLauncherSmoke : public ::testing::Test {
 protected:
  // The application is made once for the whole suite and never deleted, so it outlives every
  // fixture's widgets; argc and argv are static because QApplication keeps referring to them after
  // construction.
  static void SetUpTestSuite() {
    // The offscreen platform lets the suite run without a display; a platform already chosen in
    // the environment is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char arg0[] = "launcher_qt_smoke_test";
    static char* argv[] = {arg0, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
  }

  // Members are built in declaration order, so view_ and starter_ exist here; profile_ and
  // launcher_ are emplaced afterwards because the launcher holds references to all three. Attach,
  // then Load, then show is the same order main uses.
  QtLauncherSmoke() {
    std::string t = (fs::temp_directory_path() / "startell_qt_XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    profile_.emplace(dir_ / "Startell" / "Startell.ini");
    launcher_.emplace(view_, starter_, *profile_);
    view_.Attach(&*launcher_);
    // Reported errors are collected in errors_ so tests can compare them as text.
    view_.SetErrorSink([this](const std::string& e) { errors_.push_back(e); });
    launcher_->Load();
    view_.Main()->show();
    QCoreApplication::processEvents();
  }
  ~QtLauncherSmoke() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A missing button is recorded as a test failure but null is still returned; Click skips the
  // click in that case, and other callers assert on it.
  QPushButton* ButtonOf(QWidget* w, const char* name) {
    auto* b = w->findChild<QPushButton*>(QString::fromUtf8(name));
    EXPECT_NE(b, nullptr) << name;
    return b;
  }
  void Click(QWidget* w, const char* name) {
    if (QPushButton* b = ButtonOf(w, name)) b->click();
    QCoreApplication::processEvents();
  }
  QWidget* Info() { return view_.FormWindow(Form::frmInfo); }
  // A fresh Profile is read from the same file, so only what was actually written to disk is seen,
  // not the launcher's state in memory.
  Rect Saved() const {
    platform::settings::Profile saved(dir_ / "Startell" / "Startell.ini");
    EXPECT_TRUE(saved.Load());
    return ReadMainRect(saved);
  }
  QWidget* Runtime() { return view_.FormWindow(Form::frmRuntime); }
  // A key pressed and released as the keyboard delivers it: to the widget
  // with the focus in the window (an ignored key goes on to its parents).
  static void Press(QWidget* window, Qt::Key key) {
    // The widget with application focus is used only when it belongs to this window; otherwise the
    // window's own focus widget is used, and the window itself when nothing has focus.
    QWidget* target = QApplication::focusWidget();
    if (target == nullptr || target->window() != window) target = window->focusWidget();
    if (target == nullptr) target = window;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    QCoreApplication::processEvents();
  }

  fs::path dir_;
  QtLauncherView view_;
  FakeProgramStarter starter_;
  std::optional<platform::settings::Profile> profile_;
  // Declared after profile_, it is destroyed before the profile, the starter and the view that it
  // refers to.
  std::optional<Launcher> launcher_;
  std::vector<std::string> errors_;
};

TEST_F(QtLauncherSmoke, WindowsCarryTheirCaptionsAndTexts) {
  QWidget* m = view_.Main();
  EXPECT_EQ(m->windowTitle().toStdString(), texts::kMainCaption);
  EXPECT_EQ(Info()->windowTitle().toStdString(), texts::kInfoCaption);
  EXPECT_EQ(Runtime()->windowTitle().toStdString(), texts::kRuntimeCaption);
  struct Case {
    QWidget* window;
    const char* name;
    const char* text;
  } buttons[] = {
      {m, "Install", "Install Calvera"},      {m, "release", "Read Release Notes"},
      {m, "runtime", "Install Access Runtime"}, {m, "Quit", "Quit"},
      {Info(), "yesButton", "Yes"},           {Info(), "noButton", "No"},
      {Runtime(), "OKButton", "Install"},     {Runtime(), "CancelButton", "Cancel"},
  };
  for (const Case& c : buttons) {
    QPushButton* b = ButtonOf(c.window, c.name);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->text().toStdString(), c.text);
    // The font is checked only on the two confirmation windows, not on the main window.
    if (c.window != m) {
      EXPECT_EQ(b->font().family().toStdString(), "Tahoma") << c.name;
    }
  }
  EXPECT_EQ(m->findChild<QLabel*>("Version")->text().toStdString(), "Version 5.0.1");
  EXPECT_EQ(Info()->findChild<QLabel*>("Label1")->text().toStdString(), texts::kInfoText);
  EXPECT_EQ(Runtime()->findChild<QLabel*>("Label1")->text().toStdString(), texts::kRuntimeText);
  EXPECT_EQ(Info()->findChild<QLabel*>("Label1")->font().family().toStdString(), "Tahoma");
}

TEST_F(QtLauncherSmoke, OpensAtTheDefaultPlaceWithThePictureInView) {
  QWidget* m = view_.Main();
  // Twips are 1/1440 inch, so at 96 dpi the default width of 6500 twips is about 433 pixels.
  const double dpi = m->screen()->logicalDotsPerInchX();
  // Position and size are the window's outer rectangle.
  EXPECT_EQ(m->frameGeometry().width(), TwipsToPixels(6500, dpi));
  EXPECT_EQ(m->frameGeometry().x(), TwipsToPixels(1000, dpi));
  auto* image = m->findChild<QLabel*>("BackImage");
  ASSERT_NE(image, nullptr);
  EXPECT_FALSE(image->pixmap().isNull());
  // The picture must lie wholly inside its parent's area, not be clipped by it.
  EXPECT_TRUE(image->parentWidget()->rect().contains(image->geometry()));
}

TEST_F(QtLauncherSmoke, ButtonsDriveTheLauncher) {
  QWidget* m = view_.Main();
  Click(m, "Install");
  EXPECT_TRUE(Info()->isVisible());
  Click(Info(), "noButton");
  EXPECT_FALSE(Info()->isVisible());
  EXPECT_TRUE(starter_.requests.empty());

  // Once the release notes have been shown, Install no longer asks first: Info stays hidden, and
  // the product installer appears among the requests.
  Click(m, "release");
  Click(m, "Install");
  EXPECT_FALSE(Info()->isVisible());

  Click(m, "runtime");
  EXPECT_TRUE(Runtime()->isVisible());
  Click(Runtime(), "CancelButton");
  EXPECT_FALSE(Runtime()->isVisible());
  Click(m, "runtime");
  Click(Runtime(), "OKButton");
  EXPECT_FALSE(Runtime()->isVisible());
  // One request per started program, in click order; the No and Cancel buttons added none.
  EXPECT_EQ(starter_.requests, (std::vector<StartRequest>{ReleaseNotesRequest(),
                                                          ProductInstallerRequest(),
                                                          RuntimeInstallerRequest()}));
}

// Either confirmation window opens on its cancelling button: Enter, and
// Escape, close it without starting anything.  The action takes its own
// button (clicked, or given the focus first).
TEST_F(QtLauncherSmoke, ConfirmationWindowsCancelOnEscapeAndOnEnter) {
  struct Case {
    const char* opener;
    Form form;
    const char* cancel;
    const char* action;
  } cases[] = {
      {"Install", Form::frmInfo, "noButton", "yesButton"},
      {"runtime", Form::frmRuntime, "CancelButton", "OKButton"},
  };
  for (const Case& c : cases) {
    QWidget* w = view_.FormWindow(c.form);
    // Return and Enter are separate keys (main keyboard and keypad), and each must act on the
    // default cancelling button.
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
      SCOPED_TRACE(std::string(c.cancel) + " key " + std::to_string(key));
      Click(view_.Main(), c.opener);
      ASSERT_TRUE(w->isVisible());
      EXPECT_TRUE(ButtonOf(w, c.cancel)->isDefault());
      EXPECT_FALSE(ButtonOf(w, c.action)->isDefault());
      EXPECT_EQ(w->focusWidget(), ButtonOf(w, c.cancel));
      Press(w, key);
      EXPECT_FALSE(w->isVisible());
      // Closing by key must also clear the launcher's own record of open forms, not only hide the
      // window.
      EXPECT_TRUE(launcher_->OpenForms().empty());
    }
  }
  EXPECT_TRUE(starter_.requests.empty());

  Click(view_.Main(), "runtime");
  // With focus moved to the action button, Return activates that button instead of the default
  // one.
  ButtonOf(Runtime(), "OKButton")->setFocus();
  Press(Runtime(), Qt::Key_Return);
  EXPECT_FALSE(Runtime()->isVisible());
  EXPECT_EQ(starter_.requests, std::vector<StartRequest>{RuntimeInstallerRequest()});
}

TEST_F(QtLauncherSmoke, FailedStartIsReportedAndClosingSavesThePlace) {
  // The fake fails this command with this text, which must reach the error sink unchanged.
  starter_.failures[kReleaseNotesCommand] = "no release notes here";
  QWidget* m = view_.Main();
  Click(m, "release");
  EXPECT_EQ(errors_, std::vector<std::string>{"no release notes here"});
  Click(m, "Install");  // not read: asks first
  EXPECT_TRUE(Info()->isVisible());
  Click(m, "runtime");

  const double dpi = m->screen()->logicalDotsPerInchX();
  // Size and position are set on the widget; the outer frame rectangle is read only after events
  // settle, because that is what gets stored.
  m->resize(500, 400);
  m->move(30, 60);
  QCoreApplication::processEvents();
  const QRect outer = m->frameGeometry();
  // Closing the main window must also hide both open confirmation windows and write the place.
  m->close();
  QCoreApplication::processEvents();
  EXPECT_FALSE(Info()->isVisible());
  EXPECT_FALSE(Runtime()->isVisible());
  // Each edge of the frame rectangle is stored in twips at the screen's dpi.
  EXPECT_EQ(Saved(), (Rect{PixelsToTwips(outer.x(), dpi), PixelsToTwips(outer.y(), dpi),
                           PixelsToTwips(outer.width(), dpi), PixelsToTwips(outer.height(), dpi)}));
}

// The stored place is the window's outer rectangle, frame included, and it
// comes back as it was stored: run after run, the window neither grows by
// its frame nor creeps by pixel rounding.
TEST_F(QtLauncherSmoke, StoresTheOuterRectangleAndGivesItBackRunAfterRun) {
  QWidget* m = view_.Main();
  const double dpi = m->screen()->logicalDotsPerInchX();
  auto pixels = [dpi](const Rect& r) {
    return QRect(TwipsToPixels(r.left, dpi), TwipsToPixels(r.top, dpi),
                 TwipsToPixels(r.width, dpi), TwipsToPixels(r.height, dpi));
  };
  // The platform frames its windows, or this would show nothing.
  ASSERT_NE(m->frameGeometry().size(), m->size());
  // The first run opens at the default rectangle, with the frame counted in it.
  EXPECT_EQ(m->frameGeometry(), pixels(kDefaultMainRect));
  m->close();
  QCoreApplication::processEvents();
  EXPECT_EQ(Saved(), kDefaultMainRect);

  QRect userOuter;
  // Each run builds a new view, launcher and profile on the same file, as a restart of the program
  // would. Run 0 stores the user's place, and later runs must reopen and store exactly that place.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    QtLauncherView view;
    FakeProgramStarter starter;
    platform::settings::Profile profile(dir_ / "Startell" / "Startell.ini");
    Launcher launcher(view, starter, profile);
    view.Attach(&launcher);
    launcher.Load();
    view.Main()->show();
    QCoreApplication::processEvents();
    if (run == 0) {
      EXPECT_EQ(view.Main()->frameGeometry(), pixels(kDefaultMainRect));
      // The user moves and sizes the window.
      view.Main()->move(40, 50);
      view.Main()->resize(520, 380);
      QCoreApplication::processEvents();
      userOuter = view.Main()->frameGeometry();
    } else {
      EXPECT_EQ(view.Main()->frameGeometry(), userOuter);
    }
    view.Main()->close();
    QCoreApplication::processEvents();
    // Converting the stored twips back to pixels must give the same outer rectangle, with no drift
    // from one run to the next.
    EXPECT_EQ(pixels(Saved()), userOuter);
  }
}

// Writes pictures of the three windows when STARTELL_GRAB_DIR names a
// directory; otherwise does nothing.
TEST_F(QtLauncherSmoke, GrabsWindowsWhenAsked) {
  const QByteArray dir = qgetenv("STARTELL_GRAB_DIR");
  // Without the variable the test is reported as skipped, not passed.
  if (dir.isEmpty()) GTEST_SKIP() << "STARTELL_GRAB_DIR not set";
  Click(view_.Main(), "Install");
  Click(view_.Main(), "runtime");
  const QString d = QString::fromUtf8(dir);
  EXPECT_TRUE(view_.Main()->grab().save(d + "/frmMain.png"));
  EXPECT_TRUE(Info()->grab().save(d + "/frmInfo.png"));
  EXPECT_TRUE(Runtime()->grab().save(d + "/frmRuntime.png"));
}

}  // namespace
}  // namespace startell
