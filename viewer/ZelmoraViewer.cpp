// The viewer program's entry: the application, its main window and its dialogs.
#include <QApplication>
#include <exception>

#include "AppTitle.h"
#include "DlgFullScreen.h"
#include "DlgMakeParam.h"
#include "DlgMark.h"
#include "DlgOption.h"
#include "Main.h"
#include "VerDlg.h"
#include "platform/user/msgbox.h"
#include "platform/user/qt/qtservices.h"

int main(int argc, char** argv) {
  // The window is laid out in physical pixels: the detail view must be 640 x 480 of them.
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  QApplication app(argc, argv);
  plat::InstallQtServices();
  SetAppTitle("ゼルモーラ ビューア");
  try {
    Form1 = new TForm1();
    if (argc > 1) Form1->CommandLineFile = argv[1];
    MakeParamDlg = new TMakeParamDlg(Form1);
    OptionDlg = new TOptionDlg(Form1);
    VersionDlg = new TVersionDlg(Form1);
    MarkEditDlg = new TMarkEditDlg(Form1);
    FullScreenDlg = new TFullScreenDlg(Form1);
    Form1->show();
    app.exec();
  } catch (const std::exception& e) {
    plat::MsgBoxRequest r;
    r.caption = AppTitle();
    r.text = e.what();
    plat::MessageBoxes().Show(r);
  }
  delete Form1;  // its dialogs go with it
  plat::RemoveQtServices();
  return 0;
}
