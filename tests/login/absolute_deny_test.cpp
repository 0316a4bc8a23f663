// The default record's absolute deny: a peer it names is reset at accept
// time without a byte, while other peers are greeted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "login_fixture.h"

namespace {

class AbsoluteDeny : public LoginFixture {
 protected:
  std::string AccountsJson() override {
    return R"({"defaults": [{"name": "System", "deny": "127.0.0.2", "absolute": true}]})";
  }
};

// Connects from the given loopback source address and reads until the peer
// closes or 2 s pass; returns the bytes read, -1 for a reset.
int BytesBeforeClose(const char* source, int port, std::string& got) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    close(fd);
    return -2;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -2;
  }
  int result = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      result = errno == ECONNRESET ? -1 : -3;
      break;
    }
    if (n == 0) break;
    got.append(buf, n);
    result += static_cast<int>(n);
    if (got.find("Please enter your user name.") != std::string::npos) break;
  }
  close(fd);
  return result;
}

TEST_F(AbsoluteDeny, DeniedPeerIsResetWithoutAByteOthersAreGreeted) {
  std::string denied, allowed;
  EXPECT_EQ(BytesBeforeClose("127.0.0.2", server->Port(), denied), -1);
  EXPECT_EQ(denied, "");
  EXPECT_GT(BytesBeforeClose("127.0.0.1", server->Port(), allowed), 0);
  EXPECT_EQ(allowed.rfind("220-", 0), 0u) << allowed;
  server->FlushLog();
  EXPECT_NE(site.Read("LogFile.txt").find("IP Address is defined as ABSOLUTE DENY. Access denied."),
            std::string::npos);
}

}  // namespace
