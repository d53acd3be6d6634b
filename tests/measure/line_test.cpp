// The measuring line on the sample stack: drawing, grabbing, the length in micrometres, the scale
// field, calibration, and the line's place on the image across view changes.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "AppTitle.h"
#include "measure_fixture.h"

namespace {
using namespace zeltest;

class Line : public MeasureFixture {};

TEST_F(Line, LengthInViewPixelsAndMicrometresAtTwoZooms) {
  OpenSample();
  ZoomTo(1000);
  pEnv->umPerPix = 0.5;
  Draw(100, 100, 103, 104);
  auto& f = *form_;
  EXPECT_EQ(f.FLineShown, 1);
  EXPECT_EQ(f.FLineDrag, ldNone);
  EXPECT_DOUBLE_EQ(f.FLineLenPix, 5);
  EXPECT_DOUBLE_EQ(f.FLineLenUm, 2.5);
  EXPECT_EQ(f.measured, "距離 = 2.5 um");
  EXPECT_EQ(f.cursorHidden, std::vector<bool>{true});
  EXPECT_EQ(f.mouseReleases, 1);
  QImage pic(640, 480, QImage::Format_RGB32);
  {
    QPainter p(&pic);
    EXPECT_EQ(f.DrawOverlay(p), 0);
  }
  EXPECT_EQ(f.FLineLabel, " 2.5um ");

  // The same image pixels at x2: twice the view length, the same micrometres.
  const double img[4] = {f.FLineImage[0], f.FLineImage[1], f.FLineImage[2], f.FLineImage[3]};
  ZoomTo(2000);
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(f.FLineImage[i], img[i]);
  f.umPerPixEditChange("0.5");
  EXPECT_DOUBLE_EQ(f.FLineLenPix, 10);
  EXPECT_EQ(f.measured, "距離 = 2.5 um");
}

TEST_F(Line, GrabbingTheStartTheEndAndTheMidpoint) {
  OpenSample();
  ZoomTo(1000);
  auto& f = *form_;
  Draw(100, 100, 200, 150);
  f.cursorHidden.clear();
  // The grabbed start becomes the moving end; the old end stays.
  Press(mbLeft, 0, 109, 100);
  EXPECT_EQ(f.FLineDrag, ldEndPoint);
  EXPECT_EQ(f.cursorHidden, std::vector<bool>{true});
  const double a[4] = {200, 150, 109, 100};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(f.FLineView[i], a[i]) << i;
  Move(120, 90);
  Release(120, 90);
  EXPECT_DOUBLE_EQ(f.FLineView[2], 120);
  EXPECT_DOUBLE_EQ(f.FLineView[3], 90);

  // The end point: it follows the mouse, and the image coordinates follow it.
  Press(mbLeft, 0, 128, 95);
  Move(300, 200);
  EXPECT_DOUBLE_EQ(f.FLineImage[2], 300.0 * 1000 / f.FZoom + f.FSrcLeft);
  EXPECT_DOUBLE_EQ(f.FLineImage[3], 200.0 * 1000 / f.FZoom + f.FSrcTop);
  Release(300, 200);

  // The midpoint of (200,150)-(300,200) is (250,175): the whole line moves so that it lands on the press.
  f.cursorHidden.clear();
  Press(mbLeft, 0, 255, 178);
  EXPECT_EQ(f.FLineDrag, ldWholeLine);
  EXPECT_TRUE(f.cursorHidden.empty());  // the cursor stays visible
  const double b[4] = {205, 153, 305, 203};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(f.FLineView[i], b[i]) << i;
  const double lenBefore = f.FLineLenPix;
  Move(260, 180);
  EXPECT_DOUBLE_EQ(f.FLineView[0], 210);
  EXPECT_DOUBLE_EQ(f.FLineView[1], 155);
  EXPECT_DOUBLE_EQ(f.FLineLenPix, lenBefore);
  Release(260, 180);
  EXPECT_EQ(f.FLineDrag, ldNone);

  // A press on none of the three zooms in.
  Press(mbLeft, 0, 30, 400);
  EXPECT_EQ(f.FZoom, 2000);
  EXPECT_EQ(f.FLineDrag, ldNone);
}

TEST_F(Line, PressJustOutsideTheGrabSquareZoomsInstead) {
  OpenSample();
  ZoomTo(1000);
  Draw(100, 100, 300, 300);
  Press(mbLeft, 0, 90, 100);  // trunc(10.5) = 10: not the start point
  EXPECT_EQ(form_->FZoom, 2000);
  EXPECT_EQ(form_->FLineDrag, ldNone);
}

TEST_F(Line, AClickWithoutADragLeavesNoLineAndAsksNothing) {
  OpenSample();
  form_->FCalibrating = 1;
  Press(mbLeft, ssShift, 50, 60);
  EXPECT_EQ(form_->FLineShown, 1);
  Release(50, 60);
  EXPECT_EQ(form_->FLineShown, 0);
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_EQ(form_->calibrateRuns, 0);
  EXPECT_EQ(form_->FCalibrating, 1);
  // A release with no drag on does not repaint.
  const int paints = form_->detailPaints;
  Release(50, 60);
  EXPECT_EQ(form_->detailPaints, paints);
  EXPECT_EQ(form_->mouseReleases, 2);
}

TEST_F(Line, CalibrationSetsTheScaleFromTheGauge) {
  OpenSample();
  ZoomTo(2000);
  auto& f = *form_;
  Draw(100, 100, 160, 180);  // 100 view pixels, 50 image pixels
  f.FCalibrating = 1;
  // No: nothing changes and the mode stays on.
  boxes_.answers = {plat::MsgResult::No};
  Press(mbLeft, 0, 160, 180);
  Release(160, 180);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].caption, AppTitle());
  EXPECT_EQ(boxes_.shown[0].text, "この長さでキャリブレーションしますか ?");
  EXPECT_EQ(boxes_.shown[0].buttons, plat::MsgButtons::YesNo);
  EXPECT_EQ(f.calibrateRuns, 0);
  // Yes, then Cancel in the dialog: still nothing.
  boxes_.answers = {plat::MsgResult::Yes};
  f.calibrateAnswers = {false};
  Press(mbLeft, 0, 160, 180);
  Release(160, 180);
  EXPECT_EQ(f.calibrateRuns, 1);
  EXPECT_DOUBLE_EQ(pEnv->umPerPix, 1.0);
  EXPECT_EQ(f.FCalibrating, 1);
  // Yes and OK with a 10 um gauge: 10 / 100 x 2000 x 0.001 = 0.2, and the mode ends. Moving the whole
  // line asks as well.
  boxes_.answers = {plat::MsgResult::Yes};
  f.calibrateAnswers = {true};
  f.gaugeOnOk = 10;
  Press(mbLeft, 0, 130, 140);
  EXPECT_EQ(f.FLineDrag, ldWholeLine);
  Move(140, 150);
  Release(140, 150);
  EXPECT_EQ(boxes_.shown.size(), 3u);
  EXPECT_DOUBLE_EQ(pEnv->umPerPix, 0.2);
  EXPECT_EQ(f.scaleText, "0.2");
  EXPECT_EQ(f.FCalibrating, 0);
  EXPECT_EQ(f.measured, "距離 = 10 um");  // 50 image pixels at 0.2 um
}

TEST_F(Line, DrawingTheLineInCalibrationModeAsksAtOnce) {
  OpenSample();
  ZoomTo(2000);
  auto& f = *form_;
  f.FCalibrating = 1;
  boxes_.answers = {plat::MsgResult::Yes};
  f.calibrateAnswers = {true};
  f.gaugeOnOk = 10;
  Draw(100, 100, 106, 108);  // 10 view pixels at x2
  EXPECT_EQ(f.calibrateRuns, 1);
  EXPECT_DOUBLE_EQ(pEnv->umPerPix, 2);  // 10 / 10 x 2000 x 0.001
  EXPECT_EQ(f.scaleText, "2");
  EXPECT_EQ(f.FCalibrating, 0);
}

TEST_F(Line, ScaleFieldTextThatIsNotANumberGivesZero) {
  OpenSample();
  ZoomTo(1000);
  Draw(0, 0, 30, 40);
  auto& f = *form_;
  struct Row {
    const char* text;
    double scale;
    const char* label;
  } rows[] = {{"0.25", 0.25, "距離 = 12.5 um"}, {"", 0, "距離 = 0 um"}, {"1.2.3", 0, "距離 = 0 um"},
              {"0.333", 0.333, "距離 = 16.65 um"}};
  for (const Row& r : rows) {
    const int paints = f.detailPaints;
    f.umPerPixEditChange(r.text);
    EXPECT_DOUBLE_EQ(pEnv->umPerPix, r.scale) << r.text;
    EXPECT_EQ(f.measured, r.label) << r.text;
    EXPECT_EQ(f.detailPaints, paints + 1);
  }
  EXPECT_EQ(f.umPerPixEditKeyPress('a'), '\0');
  EXPECT_EQ(f.umPerPixEditKeyPress('7'), '7');
}

TEST_F(Line, StaysOnTheImageAcrossPanningAndAnotherStack) {
  OpenSample();
  ZoomTo(1000);
  auto& f = *form_;
  Draw(100, 100, 200, 100);
  const double img[4] = {f.FLineImage[0], f.FLineImage[1], f.FLineImage[2], f.FLineImage[3]};
  f.PaintBoxSmallMouseMove(nullptr, 0, 700, 500);  // pans to image point (700, 500)
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(f.FLineImage[i], img[i], 1e-9);
  EXPECT_DOUBLE_EQ(f.FLineView[0], img[0] - f.FSrcLeft);
  EXPECT_DOUBLE_EQ(f.FLineView[1], img[1] - f.FSrcTop);
  // Closing and opening again keeps it at the same image coordinates.
  f.CloseImageSet();
  ASSERT_EQ(f.OpenParamFile(StackFile().c_str()), 0);
  EXPECT_EQ(f.FLineShown, 1);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(f.FLineImage[i], img[i], 1e-9);
  // A hidden line is not converted.
  f.FLineShown = 0;
  const double view0 = f.FLineView[0];
  f.PaintBoxSmallMouseMove(nullptr, 0, 400, 300);
  EXPECT_DOUBLE_EQ(f.FLineView[0], view0);
}

TEST_F(Line, AShortLineIsShownButNotDrawnUntilItIsATenthOfAPixel) {
  OpenSample();
  ZoomTo(4000);
  auto& f = *form_;
  Draw(320, 240, 321, 240);
  ZoomTo(250);
  QImage pic(640, 480, QImage::Format_RGB32);
  pic.fill(Qt::black);
  const QImage before = pic;
  {
    QPainter p(&pic);
    f.DrawOverlay(p);
  }
  EXPECT_DOUBLE_EQ(f.FLineLenPix, 0.0625);
  EXPECT_EQ(f.FLineShown, 1);
  EXPECT_EQ(pic, before);
  ZoomTo(500);
  {
    QPainter p(&pic);
    f.DrawOverlay(p);
  }
  EXPECT_DOUBLE_EQ(f.FLineLenPix, 0.125);
  EXPECT_NE(pic, before);
}

TEST_F(Line, OverlayColoursAndLengthBox) {
  OpenSample();
  ZoomTo(1000);
  auto& f = *form_;
  pEnv->umPerPix = 1;
  Draw(100, 200, 300, 200);
  for (int calibrating : {0, 1}) {
    f.FCalibrating = calibrating;
    QImage pic(640, 480, QImage::Format_RGB32);
    pic.fill(Qt::black);
    {
      QPainter p(&pic);
      f.DrawOverlay(p);
    }
    EXPECT_EQ(pic.pixelColor(200, 200), calibrating ? QColor(0, 0, 255) : QColor(255, 0, 0));
    EXPECT_EQ(pic.pixelColor(100, 191), pic.pixelColor(200, 200));  // the start's 20-pixel tick
    EXPECT_EQ(pic.pixelColor(150, 197), pic.pixelColor(200, 200));  // a quarter point's tick
    EXPECT_EQ(pic.pixelColor(150, 192), QColor(0, 0, 0));           // which is only 10 pixels long
    // The grey box right of and above the end point.
    EXPECT_EQ(pic.pixelColor(305, 195), QColor(128, 128, 128));
    EXPECT_EQ(f.FLineLabel, " 200um ");
  }
}

TEST_F(Line, NoInputWhileLoadingOrWithoutAView) {
  auto& f = *form_;
  f.FormCreate();
  Press(mbLeft, ssShift, 10, 10);
  EXPECT_EQ(f.FLineShown, 0);
  ASSERT_EQ(f.OpenParamFile(StackFile().c_str()), 0);
  f.FBusy = 1;
  Press(mbLeft, ssShift, 10, 10);
  EXPECT_EQ(f.FLineShown, 0);
  f.FBusy = 0;
}

}  // namespace
