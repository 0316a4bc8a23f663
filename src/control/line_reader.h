// CLineReader: the receive buffer of a control connection. Received bytes
// go in; complete command lines (ended by CR LF) come out in order. Telnet
// commands are taken out of the byte stream on the way in (IAC IAC stands
// for one 0xFF byte; IAC WILL/WONT/DO/DONT and their option byte, and IAC
// with any other command byte, are dropped; an IAC before a byte that is no
// Telnet command is dropped alone), so the Synch that classic clients send
// in front of ABOR does not reach the verb. A line that grows to
// kMaxLineBytes without CR LF is dropped whole, up to and including its
// CR LF however many reads it spans, and reported once when it ends; the
// buffer never grows.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class CLineReader {
 public:
  // Capacity of the buffer and the longest line kept (CR LF included).
  static constexpr size_t kBufferSize = 8192;
  static constexpr size_t kMaxLineBytes = 8188;

  enum Result { kNone, kLine, kOverlong };

  // Where the next received bytes go, and how many may go there. Room() is
  // 0 only while complete lines fill the buffer and wait to be taken.
  char* Tail() { return m_Buf + m_Len; }
  size_t Room() const { return m_Len < kMaxLineBytes ? kMaxLineBytes - m_Len : 0; }
  // Takes n bytes just written at Tail(): strips Telnet commands, and while
  // an over-long line is being dropped, drops bytes up to its CR LF.
  void Received(size_t n);
  // The next complete line with its CR LF into line (kLine); kOverlong once
  // for each over-long line whose end has arrived (it comes in its place in
  // the order of lines); kNone when no complete line is buffered. A buffer
  // full of one unfinished line starts dropping it.
  Result Next(std::string& line);
  // Calls visit with each complete line held (CR LF included), in order,
  // until it returns true; true when it did. The lines stay held.
  bool AnyLine(const std::function<bool(std::string_view)>& visit) const;
  // Drops everything held (lines and the unfinished rest).
  void Discard() {
    m_Len = 0;
    m_Dropping = m_DropCR = m_Ended = false;
  }
  // Bytes of an unfinished line held (not counting a line being dropped).
  size_t Pending() const { return m_Len; }
  // Every byte held, complete lines and the unfinished one.
  std::string_view Held() const { return {m_Buf, m_Len}; }
  // An over-long line is being dropped and its CR LF has not arrived yet.
  bool Dropping() const { return m_Dropping; }

 private:
  // Removes Telnet commands from the n bytes at p in place; returns the
  // count left.
  size_t StripTelnet(char* p, size_t n);

  char m_Buf[kBufferSize];
  size_t m_Len = 0;
  int m_Telnet = 0;         // 0 data, 1 after IAC, 2 after IAC WILL/WONT/DO/DONT
  bool m_Dropping = false;  // inside an over-long line
  bool m_DropCR = false;    // the last byte dropped was CR
  bool m_Ended = false;     // an over-long line ended and is not reported yet
};
