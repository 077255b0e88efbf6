#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text that arrived from outside (a peer's message, a web service's answer) as
// it goes into a log line: control characters become '?', so that it cannot
// forge lines or garble a console, and it is cut to its first
// kLoggedTextBytes bytes (never inside a UTF-8 character) followed by
// "... (N bytes)" with its full length, so that a line is never longer than
// its fixed text and this. Text of kLoggedTextBytes bytes or fewer is kept whole.
constexpr size_t kLoggedTextBytes = 64;

std::string LoggedText(std::string_view text);
