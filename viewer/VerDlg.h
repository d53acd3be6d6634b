// Unit VerDlg: the version dialog.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

// The maker's web page that Label6 shows and opens.
constexpr char kMakerWebAddress[] = "https://www.zelmora.example.jp/";

class TVersionDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TVersionDlg(QWidget* owner = nullptr);

  QLabel* Image1 = nullptr;
  QLabel* Label7 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label6 = nullptr;
  QPushButton* OKBtn = nullptr;

  // Opens the web page with the system's default handler; a failure is not reported.
  void Label6Click();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
};

extern TVersionDlg* VersionDlg;
