// Reading an input whole, as bytes, with a reason when that fails.
#pragma once

#include <string>

namespace q816inspect {

// Reads `path` ("-" is standard input) into `bytes`. On failure returns false
// and puts a short reason into `why` ("No such file or directory", "is a
// directory", …).
bool readWhole(const std::string& path, std::string& bytes, std::string& why);

}  // namespace q816inspect
