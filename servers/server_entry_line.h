#pragma once
// Reading a stored server entry line as the client does: the format itself logs
// nothing, so its remarks and failures reach the client's log here, the one
// place that says what they mean.

#include <string_view>

#include "common/server_entry.h"

// Decodes the hex line and reads the entry. An older line without extended JSON
// logs a debug line; a corrupt one logs the JSON reader's detail, when there is
// one, and its ServerEntryCorrupt is passed on, as is the error of a line that
// is not hex. May be called from any thread.
ServerEntry ReadServerEntryLine(std::string_view hexLine);
