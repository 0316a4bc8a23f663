// Python's ftplib (Debian's python3) against the server: one whole session
// per login kind, passive and active.
#include <gtest/gtest.h>

#include <filesystem>

#include "client_site.h"

namespace fs = std::filesystem;

class FtplibTest : public ClientSite {
 protected:
  // Runs a Python script with f connected (time-outs on every socket).
  int Py(const std::string& body, std::string& out) {
    std::string script =
        "import ftplib, io, sys\n"
        "f = ftplib.FTP()\n"
        "f.connect(\"127.0.0.1\", " +
        std::to_string(Port()) + ", timeout=20)\n" + body;
    WriteAll(Local() + "/session.py", script);
    return RunBounded("cd " + Local() + " && /usr/bin/python3 session.py", 120, &out);
  }
  std::string Pasv() const { return Passive() ? "f.set_pasv(True)\n" : "f.set_pasv(False)\n"; }
};

TEST_P(FtplibTest, AnonymousSessionListsWalksAndDownloads) {
  std::string out;
  ASSERT_EQ(Py("f.login(\"anonymous\", \"guest@example.com\")\n" + Pasv() + R"(
assert f.pwd() == "/", f.pwd()
f.cwd("pub")
names = f.nlst()
assert "README.txt" in names and "docs" in names, names
lines = []
f.retrlines("LIST", lines.append)
assert any(l.endswith(" down.bin") and l.startswith("-") for l in lines), lines
f.cwd("docs")
f.cwd("deeper")
assert f.pwd() == "/pub/docs/deeper", f.pwd()
assert f.nlst() == ["b.txt"], f.nlst()
f.cwd("/pub")
data = io.BytesIO()
f.retrbinary("RETR down.bin", data.write)
open("down.bin", "wb").write(data.getvalue())
try:
    f.storbinary("STOR /incoming/no.txt", io.BytesIO(b"no"))
    sys.exit("anonymous upload accepted")
except ftplib.error_perm:
    pass
f.quit()
)",
               out),
            0)
      << out;
  EXPECT_TRUE(SameBytes(Local() + "/down.bin", DownBytes()));
}

TEST_P(FtplibTest, PasswordSessionTransfersResumesAndManages) {
  const std::string up = Pattern(180000, 3);
  WriteAll(Local() + "/up.bin", up);
  std::string out;
  ASSERT_EQ(Py("f.login(\"demo\", \"demo\")\n" + Pasv() + R"(
f.cwd("/incoming")
with open("up.bin", "rb") as src:
    f.storbinary("STOR up.bin", src)
assert f.size("up.bin") == 180000
back = io.BytesIO()
f.retrbinary("RETR up.bin", back.write)
assert back.getvalue() == open("up.bin", "rb").read(), "upload differs"
# Resumed download: REST then RETR.
rest = io.BytesIO()
f.retrbinary("RETR /pub/down.bin", rest.write, rest=123456)
open("down.rest", "wb").write(rest.getvalue())
# Resumed upload: the first part, then REST + STOR of the rest.
data = open("up.bin", "rb").read()
f.storbinary("STOR part.bin", io.BytesIO(data[:50000]))
f.storbinary("STOR part.bin", io.BytesIO(data[50000:]), rest=50000)
f.mkd("made")
f.storbinary("STOR made/inside.bin", io.BytesIO(b"inside"))
assert f.nlst("made") in (["inside.bin"], ["made/inside.bin"]), f.nlst("made")
f.delete("made/inside.bin")
f.rmd("made")
f.rename("up.bin", "renamed.bin")
assert "renamed.bin" in f.nlst() and "up.bin" not in f.nlst(), f.nlst()
f.delete("renamed.bin")
who = f.sendcmd("SITE WHO")
assert "demo" in who, who
f.quit()
)",
               out),
            0)
      << out;
  EXPECT_TRUE(SameBytes(Local() + "/down.rest", DownBytes().substr(123456)));
  EXPECT_TRUE(SameBytes(Served() + "/incoming/part.bin", up));
  EXPECT_FALSE(fs::exists(Served() + "/incoming/made"));
  EXPECT_FALSE(fs::exists(Served() + "/incoming/up.bin"));
  EXPECT_FALSE(fs::exists(Served() + "/incoming/renamed.bin"));
}

INSTANTIATE_TEST_SUITE_P(Modes, FtplibTest, ::testing::Values(true, false), ModeName);
