// Fuzzes the control connection's line cutter: the input is a byte stream
// cut into reads of fuzzed sizes (never more than the reader has room for),
// with lines taken after some reads and left waiting after others. The
// lines and over-long reports that come out must be those of a plain model:
// Telnet commands stripped from the whole stream, then cut at every CR LF,
// every piece longer than the longest line reported as over-long in its
// place. The buffer never holds more than its limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/line_reader.h"

namespace {

std::string StripTelnetModel(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c != 255) {
      out += in[i++];
      continue;
    }
    if (i + 1 >= in.size()) break;  // IAC at the very end
    auto d = static_cast<unsigned char>(in[i + 1]);
    if (d == 255) {
      out += '\xff';
      i += 2;
    } else if (d >= 251) {
      i += 3;
    } else if (d >= 240) {
      i += 2;
    } else {
      i += 1;  // the IAC alone
    }
  }
  return out;
}

// "L<line>" or "O" per result, in order; the unfinished rest in *rest.
std::vector<std::string> CutModel(const std::string& s, std::string* rest) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '\r' || s[i + 1] != '\n') continue;
    size_t len = i + 2 - start;
    out.push_back(len <= CLineReader::kMaxLineBytes ? "L" + s.substr(start, len) : "O");
    start = i + 2;
    ++i;
  }
  *rest = s.substr(start);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  CLineReader r0;
  CLineReader* reader = &r0;
  std::string stream;
  std::vector<std::string> got;
  std::string line;
  auto drain = [&] {
    for (;;) {
      CLineReader::Result r = reader->Next(line);
      if (r == CLineReader::kNone) break;
      got.push_back(r == CLineReader::kLine ? "L" + line : "O");
    }
  };
  while (fdp.remaining_bytes() > 0) {
    // A run of one byte repeated stands for long input cheaply.
    size_t want = fdp.ConsumeIntegralInRange<size_t>(1, 3 * CLineReader::kBufferSize);
    bool repeat = fdp.ConsumeBool();
    bool take = fdp.ConsumeBool();
    std::string piece;
    if (repeat) {
      piece.assign(want, static_cast<char>(fdp.ConsumeIntegral<uint8_t>()));
    } else {
      piece = fdp.ConsumeBytesAsString(want);
    }
    size_t off = 0;
    while (off < piece.size()) {
      size_t room = reader->Room();
      if (room == 0) {
        drain();
        room = reader->Room();
        if (room == 0) abort();  // a drained reader always has room
      }
      size_t n = std::min(room, piece.size() - off);
      memcpy(reader->Tail(), piece.data() + off, n);
      reader->Received(n);
      stream.append(piece, off, n);
      off += n;
      if (take) drain();
      if (reader->Pending() > CLineReader::kMaxLineBytes) abort();
    }
  }
  drain();
  std::string rest;
  std::vector<std::string> want = CutModel(StripTelnetModel(stream), &rest);
  if (got != want) abort();
  bool longRest = rest.size() >= CLineReader::kMaxLineBytes;
  if (reader->Dropping() != longRest) abort();
  if (!longRest && reader->Pending() != rest.size()) abort();
  return 0;
}
