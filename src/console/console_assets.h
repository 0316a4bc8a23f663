// The console front end built into the binary (generated at build time).
#pragma once
#include <cstddef>
#include <string_view>

struct ConsoleAsset {
  const char* path;         // "/index.html", "/assets/index-1a2b3c.js", ...
  const char* contentType;  // with charset for text
  const unsigned char* data;
  size_t size;
  const unsigned char* gzData;  // the same content gzip-compressed; null when not smaller
  size_t gzSize;
};

// The asset of a request path; null when there is none.
const ConsoleAsset* FindConsoleAsset(std::string_view path);
