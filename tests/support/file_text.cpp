// Reads back what a program wrote into a temporary file.
#include "file_text.h"

std::string TextOfAndClose(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char chunk[512];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  std::fclose(file);
  return text;
}
