// One application object for the whole program: the dialogs are widgets and the overlay draws text.
#include <gtest/gtest.h>

#include <QApplication>

namespace {
int g_argc = 1;
char g_name[] = "measure_tests";
char* g_argv[] = {g_name, nullptr};

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    app_ = new QApplication(g_argc, g_argv);
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  QApplication* app_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);
}  // namespace
