#pragma once
// Opens pages in the user's browser for the connection manager, and logs what
// could not be opened. Blocks for about 2 seconds a page after the first, so it
// is called on a worker thread.

#include <string>
#include <vector>

void OpenBrowser(const std::vector<std::wstring>& urls);
