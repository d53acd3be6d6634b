// Drives a modal capture dialog from its own event loop: a timer polls every millisecond and runs the
// script's next step once its condition holds. Steps are found by object name, so the dialog's class
// need not be visible to the test.
#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

namespace captest {

inline QWidget* FindDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("CCaptureDlg") && w->isVisible()) return w;
  return nullptr;
}

inline QAbstractButton* FindButton(QWidget* dlg, const char* name) {
  return dlg->findChild<QAbstractButton*>(QString::fromLatin1(name));
}

inline int FramesShown(QWidget* dlg) { return dlg->property("framesShown").toInt(); }

struct Step {
  std::string name;
  std::function<bool(QWidget*)> ready;  // with the visible dialog
  std::function<void(QWidget*)> act;
};

class DialogDriver {
 public:
  explicit DialogDriver(std::vector<Step> steps) : steps_(std::move(steps)) {
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start();
  }
  ~DialogDriver() { timer_.stop(); }
  bool Done() const { return next_ == steps_.size(); }
  bool SawDialog() const { return sawDialog_; }
  std::string Pending() const { return Done() ? std::string() : steps_[next_].name; }

 private:
  void tick() {
    QWidget* dlg = FindDialog();
    if (!dlg || QApplication::activeModalWidget() != dlg) return;
    sawDialog_ = true;
    if (next_ < steps_.size() && steps_[next_].ready(dlg)) steps_[next_++].act(dlg);
  }
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  bool sawDialog_ = false;
  QTimer timer_;
};

inline bool Always(QWidget*) { return true; }
inline std::function<void(QWidget*)> Click(const char* name) {
  return [name](QWidget* d) { FindButton(d, name)->click(); };
}
inline std::function<bool(QWidget*)> FramesAtLeast(int n) {
  return [n](QWidget* d) { return FramesShown(d) >= n; };
}

}  // namespace captest
