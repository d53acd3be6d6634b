/*
 * Shows a dialog without a window: counts it, runs FormShow, then lets onShow or OK give the
 * result.
 */
#include "fakes.h"

namespace zeltest {

int FakeMarkDlg::ShowModal() {
  ++shows;
  FormShow();
  if (onShow) return onShow(*this);
  OKBtnClick();
  return ModalResult == mrOk ? mrOk : mrCancel;
}

int FakeParamDlg::ShowModal() {
  ++shows;
  FormShow();
  if (onShow) return onShow(*this);
  OKBtnClick();
  return ModalResult == mrOk ? mrOk : mrCancel;
}

}  // namespace zeltest
