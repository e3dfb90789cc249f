/*
 * Builds the Qt front end of the launcher. It creates a main window with a picture stage, four
 * buttons and a footer, plus two non-modal confirmation windows. Attach wires every button and
 * close event to the Launcher's handlers. Until Attach runs, closing a window notifies no one.
 * Geometry crosses this boundary in twips: SetMainRect converts it to pixels and records the
 * placement, and MainRect converts the window's frame back. PlaceMain is repeated from geometry
 * events while the window manager's frame size is still unknown.
 */
#include "QtLauncherView.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QFont>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <cstdio>

#include "BackImage.h"
#include "Texts.h"

namespace startell {
namespace {

QString Q(const char* s) { return QString::fromUtf8(s); }

// Falls back to the primary screen when the widget is null or has no screen; the result can still
// be null, which the DPI helpers turn into 96.
QScreen* ScreenOf(const QWidget* w) {
  QScreen* s = w ? w->screen() : nullptr;
  return s ? s : QGuiApplication::primaryScreen();
}

double DpiX(const QWidget* w) {
  QScreen* s = ScreenOf(w);
  return s ? s->logicalDotsPerInchX() : 96.0;
}

double DpiY(const QWidget* w) {
  QScreen* s = ScreenOf(w);
  return s ? s->logicalDotsPerInchY() : 96.0;
}

// The area above the buttons that holds BackImage, placed by the area's
// size whenever it changes.
class Stage final : public QWidget {
 public:
  // The label is a Qt child of the stage and is deleted with it; its size is fixed at
  // kBackImageSize, so only its position changes later.
  explicit Stage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("stage"));
    setMinimumHeight(60);
    image_ = new QLabel(this);
    image_->setObjectName(QStringLiteral("BackImage"));
    image_->setPixmap(DrawBackImage());
    image_->resize(kBackImageSize);
  }

 protected:
  // Every resize re-centres the picture by the stage's new size, so the picture follows the window
  // rather than the screen.
  void resizeEvent(QResizeEvent*) override {
    const Point at = PlacePicture(Size{width(), height()},
                                  Size{image_->width(), image_->height()});
    image_->move(at.x, at.y);
  }

 private:
  QLabel* image_;
};

class MainWindow final : public QWidget {
 public:
  std::function<void()> onClose;
  // The window moved, changed size or was shown: its frame may be known now.
  std::function<void()> onGeometry;

 protected:
  void closeEvent(QCloseEvent* e) override {
    if (onClose) onClose();
    e->accept();
  }
  // The base handler runs first, so the new position or size is already in place when onGeometry
  // reads it; its result is returned unchanged.
  bool event(QEvent* e) override {
    const bool handled = QWidget::event(e);
    const QEvent::Type t = e->type();
    if ((t == QEvent::Move || t == QEvent::Resize || t == QEvent::Show) && onGeometry) onGeometry();
    return handled;
  }
};

QRect ToQRect(const Rect& r) { return QRect(r.left, r.top, r.width, r.height); }
Rect FromQRect(const QRect& r) { return Rect{r.x(), r.y(), r.width(), r.height()}; }

// What the window manager's frame adds to the window's inner size.
QSize FrameExtra(const QWidget& w) { return w.frameGeometry().size() - w.size(); }

// A confirmation window, not modal.  Its cancelling button is the default
// and has the focus when the window opens, so that Enter does not start the
// action by accident; Escape presses the cancelling button.  A button that
// has the focus takes Enter itself, as in any dialog.
class ConfirmWindow final : public QDialog {
 public:
  // Stays non-modal, so the main window keeps taking input while a confirmation is open.
  explicit ConfirmWindow(QWidget* parent) : QDialog(parent) { setModal(false); }
  std::function<void()> onClose;
  QPushButton* cancel = nullptr;

  void Open() {
    // Recorded before show(): only a window that was hidden gets its focus reset to the cancelling
    // button, while a reopened visible one keeps whatever the user focused.
    const bool wasShown = isVisible();
    show();
    raise();
    activateWindow();
    // Opened afresh, the window starts from its safe answer.
    if (!wasShown && cancel != nullptr) cancel->setFocus(Qt::ActiveWindowFocusReason);
  }

  // Escape.
  void reject() override {
    // Escape goes through the cancelling button's click, so the Launcher sees the same handler as
    // for a press. With no cancel button, Escape does nothing, because the dialog's default hiding
    // is replaced.
    if (cancel != nullptr) cancel->click();
  }

 protected:
  // Closing from the title bar reports through onClose before the window goes.
  void closeEvent(QCloseEvent* e) override {
    if (onClose) onClose();
    e->accept();
  }
};

QPushButton* Button(QWidget* parent, const char* name, const char* caption) {
  auto* b = new QPushButton(Q(caption), parent);
  b->setObjectName(Q(name));
  return b;
}

// A confirmation window: Label1 above two buttons, in Tahoma.
ConfirmWindow* MakeConfirm(QWidget* parent, const char* objectName, const char* caption,
                        const char* text, QPushButton** accept, const char* acceptName,
                        const char* acceptCaption, QPushButton** reject,
                        const char* rejectName, const char* rejectCaption) {
  // The two buttons are returned through accept and reject; the reject button also becomes the
  // default and the window's cancel.
  auto* w = new ConfirmWindow(parent);
  w->setObjectName(Q(objectName));
  w->setWindowTitle(Q(caption));
  QFont font(Q(texts::kConfirmFont));
  font.setStyleHint(QFont::SansSerif);
  auto* label = new QLabel(Q(text), w);
  label->setObjectName(QStringLiteral("Label1"));
  label->setWordWrap(true);
  label->setFont(font);
  *accept = Button(w, acceptName, acceptCaption);
  *reject = Button(w, rejectName, rejectCaption);
  (*accept)->setFont(font);
  (*reject)->setFont(font);
  (*reject)->setDefault(true);
  w->cancel = *reject;
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(*accept);
  buttons->addWidget(*reject);
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(16, 16, 16, 12);
  layout->setSpacing(14);
  layout->addWidget(label, 1);
  layout->addLayout(buttons);
  const int width = 400;
  // A width of 400 pixels. heightForWidth returns a negative value when the layout has no
  // height-for-width, and then the size hint's height is used.
  const int height = w->heightForWidth(width);
  w->resize(width, height > 0 ? height : w->sizeHint().height());
  return w;
}

}  // namespace

// The dialogs are Qt children of main, which is held by value, so they are deleted along with it.
// The button pointers do not own their buttons.
struct QtLauncherView::Windows {
  MainWindow main;
  // Where SetMainRect put the window, and the frame it allowed for: the
  // inner size is set again once the window manager's frame is known.
  PixelPlacement placed;
  QSize frameAllowed{0, 0};
  // True after a PlaceMain that saw no frame yet, so the next move, resize or show tries again.
  bool frameUnknown = false;
  ConfirmWindow* info = nullptr;
  ConfirmWindow* runtime = nullptr;
  QPushButton* install = nullptr;
  QPushButton* release = nullptr;
  QPushButton* runtimeButton = nullptr;
  QPushButton* quit = nullptr;
  QPushButton* yes = nullptr;
  QPushButton* no = nullptr;
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;
};

QtLauncherView::QtLauncherView() : w_(std::make_unique<Windows>()) {
  QWidget* m = &w_->main;
  m->setObjectName(QStringLiteral("frmMain"));
  m->setWindowTitle(Q(texts::kMainCaption));

  auto* stage = new Stage(m);
  w_->install = Button(m, "Install", texts::kInstall);
  w_->release = Button(m, "release", texts::kRelease);
  w_->runtimeButton = Button(m, "runtime", texts::kRuntime);
  w_->quit = Button(m, "Quit", texts::kQuit);
  auto* version = new QLabel(Q(texts::kVersion), m);
  version->setObjectName(QStringLiteral("Version"));
  auto* maker = new QLabel(Q(texts::kMaker), m);
  maker->setObjectName(QStringLiteral("maker"));
  maker->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  auto* grid = new QGridLayout;
  grid->addWidget(w_->install, 0, 0);
  grid->addWidget(w_->release, 0, 1);
  grid->addWidget(w_->runtimeButton, 1, 0);
  grid->addWidget(w_->quit, 1, 1);
  auto* footer = new QHBoxLayout;
  footer->addWidget(version);
  footer->addStretch();
  footer->addWidget(maker);
  auto* layout = new QVBoxLayout(m);
  layout->addWidget(stage, 1);
  layout->addLayout(grid);
  layout->addLayout(footer);

  w_->info = MakeConfirm(m, "frmInfo", texts::kInfoCaption, texts::kInfoText, &w_->yes,
                         "yesButton", texts::kYes, &w_->no, "noButton", texts::kNo);
  w_->runtime = MakeConfirm(m, "frmRuntime", texts::kRuntimeCaption, texts::kRuntimeText,
                            &w_->ok, "OKButton", texts::kRuntimeInstall, &w_->cancel,
                            "CancelButton", texts::kRuntimeCancel);
  // Re-places the window only while the frame is unknown and its size differs from the one allowed
  // for, so moves by the user are left alone.
  w_->main.onGeometry = [this] {
    if (w_->frameUnknown && FrameExtra(w_->main) != w_->frameAllowed) PlaceMain();
  };
}

// Example: placed pixels 433x433 with a frame adding 2x30 give an inner size of 431x403, moved to
// the placed top-left. expandedTo keeps the size at least 1x1 when the frame is larger than the
// placement.
void QtLauncherView::PlaceMain() {
  QWidget& m = w_->main;
  const QRect outer = ToQRect(w_->placed.pixels);
  const QSize extra = FrameExtra(m);
  // Once a frame is seen, the window is placed for good: later moves are
  // the user's.
  w_->frameAllowed = extra;
  w_->frameUnknown = extra.isNull();
  m.resize((outer.size() - extra).expandedTo(QSize(1, 1)));
  m.move(outer.topLeft());  // a top-level window's position is its frame's
}

QtLauncherView::~QtLauncherView() = default;

void QtLauncherView::Attach(Launcher* l) {
  // Each connection uses the button as its context, so it ends when the button is destroyed. l is
  // captured raw, so it must outlive every window here.
  auto on = [l](QPushButton* b, void (Launcher::*handler)()) {
    QObject::connect(b, &QPushButton::clicked, b, [l, handler] { (l->*handler)(); });
  };
  on(w_->install, &Launcher::OnInstall);
  on(w_->release, &Launcher::OnRelease);
  on(w_->runtimeButton, &Launcher::OnRuntime);
  on(w_->quit, &Launcher::OnQuit);
  on(w_->yes, &Launcher::OnYes);
  on(w_->no, &Launcher::OnNo);
  on(w_->ok, &Launcher::OnRuntimeInstall);
  on(w_->cancel, &Launcher::OnRuntimeCancel);
  // Unload returning false is reported only on stderr; the close still goes ahead.
  w_->main.onClose = [l] {
    if (!l->Unload())
      std::fprintf(stderr, "Startell: the window's position could not be saved\n");
  };
  w_->info->onClose = [l] { l->FormClosed(Form::frmInfo); };
  w_->runtime->onClose = [l] { l->FormClosed(Form::frmRuntime); };
}

QWidget* QtLauncherView::Main() const { return &w_->main; }

QWidget* QtLauncherView::FormWindow(Form form) const {
  // Any form other than frmInfo maps to the runtime window.
  return form == Form::frmInfo ? static_cast<QWidget*>(w_->info) : w_->runtime;
}

void QtLauncherView::SetErrorSink(std::function<void(const std::string&)> sink) {
  errorSink_ = std::move(sink);
}

Rect QtLauncherView::ScreenArea() const {
  // With no screen at all, an all-zero rectangle is returned. Otherwise the available area spans
  // every screen, and it is converted at the DPI of the main window's screen.
  QScreen* s = ScreenOf(&w_->main);
  if (!s) return {};
  const QRect a = s->availableVirtualGeometry();
  const double dx = DpiX(&w_->main), dy = DpiY(&w_->main);
  return Rect{PixelsToTwips(a.x(), dx), PixelsToTwips(a.y(), dy),
              PixelsToTwips(a.width(), dx), PixelsToTwips(a.height(), dy)};
}

Rect QtLauncherView::MainRect() const {
  const QWidget& m = w_->main;
  // The frame geometry is the outer rectangle, the same one PlaceMain positioned, so an untouched
  // window compares equal to placed.pixels and reads back its exact twips.
  return TwipsOfPixels(FromQRect(m.frameGeometry()), DpiX(&m), DpiY(&m), w_->placed);
}

void QtLauncherView::SetMainRect(const Rect& r) {
  QWidget& m = w_->main;
  // The placement is stored before PlaceMain, which reads it, and later geometry events also
  // re-apply this stored placement.
  w_->placed = PlaceInPixels(r, DpiX(&m), DpiY(&m));
  PlaceMain();
}

bool QtLauncherView::MainMinimised() const { return w_->main.isMinimized(); }

void QtLauncherView::ShowForm(Form form) {
  (form == Form::frmInfo ? w_->info : w_->runtime)->Open();
}

// hide() rather than close(): the Launcher asked for it, so no close event
// goes back to it.
void QtLauncherView::CloseForm(Form form) { FormWindow(form)->hide(); }

void QtLauncherView::EndProgram() {
  // close() raises the close event, so onClose and Unload run before quit() ends the event loop.
  w_->main.close();
  QCoreApplication::quit();
}

void QtLauncherView::ReportError(const std::string& text) {
  // An installed sink takes every error; only without one does a critical message box appear over
  // the main window.
  if (errorSink_) {
    errorSink_(text);
    return;
  }
  QMessageBox::critical(&w_->main, Q(texts::kMainCaption), QString::fromStdString(text));
}

}  // namespace startell
