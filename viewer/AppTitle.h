// The application's title: the caption of every message box of the viewer.
#pragma once
#include <string>

// UTF-8; "ゼルモーラ" until the main window sets another.
const std::string& AppTitle();
void SetAppTitle(std::string utf8);
