#pragma once

// Whole-file reads and process file-descriptor counts for tests.

#include <string>
#include <vector>

namespace talvox::testing {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

bool FileExists(const std::string& path);

// The text split at '\n'; a last line without '\n' counts, a final '\n'
// adds no empty line.
std::vector<std::string> Lines(const std::string& text);

// Descriptors open in this process now.
int OpenFdCount();

}  // namespace talvox::testing
