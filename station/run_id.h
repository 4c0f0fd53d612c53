// The id that ties an attempt's journal records together (its "started"
// and its "final" record), and tells it from every other attempt on any
// station: a random (version 4) UUID.
#pragma once

#include <string>

// "1b4e28ba-2fa1-41d2-883f-0016d3cca427": 122 random bits, lowercase.
std::string NewRunId();
