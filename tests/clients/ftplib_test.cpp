// Python's ftplib (Debian's python3) against the server: one whole session
// per login kind, passive and active; and the facts that mlsd() and MLST
// give for the tree of awkward names, over IPv4 and IPv6, from the disk and
// from the virtual file system; HASH of each of its files in each
// algorithm, against Python's hashlib.
#include <gtest/gtest.h>

#include <ctime>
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

class FtplibMlsd : public FamilySite {
 protected:
  // The tree's files as a Python dict: path -> (size, modify fact).
  static std::string Expected() {
    std::string d = "{";
    for (const TrickyFile& f : TrickyFiles()) {
      time_t t = static_cast<time_t>(f.mtime);
      struct tm tm;
      gmtime_r(&t, &tm);
      char stamp[32];
      strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
      d += "\"" + f.path + "\": (" + std::to_string(f.size) + ", \"" + stamp + "\"), ";
    }
    return d + "}";
  }
  // Runs a Python script that collects what it finds wrong in problems;
  // login(user, password, passive) gives a connected session, and EXPECTED
  // the tree's files.
  void Script(const std::string& name, const std::string& body) {
    WriteAll(Local() + "/" + name, "import ftplib, hashlib, sys\nHOST, PORT, TREE, ROOT = \"" +
                                       Host() + "\", " + std::to_string(Port()) + ", " +
                                       (Tree() ? "True" : "False") + ", \"" + Tricky() +
                                       "\"\nEXPECTED = " + Expected() + R"(
problems = []

def login(user, password, passive=True):
    f = ftplib.FTP()
    f.connect(HOST, PORT, timeout=20)
    f.login(user, password)
    f.set_pasv(passive)
    return f
)" + body + R"(
if problems:
    sys.exit("\n".join(problems))
)");
    std::string out;
    EXPECT_EQ(RunBounded("cd " + Local() + " && /usr/bin/python3 " + name, 120, &out), 0) << out;
  }
};

TEST_P(FtplibMlsd, FactsOfTheAwkwardTreeFollowTheDiskAndTheRights) {
  // demo walks the tree passively, anonymous actively; each checks every
  // fact it is given against the files and its own rights.
  Script("mlsd.py", R"(
FACTS = ["type", "size", "modify", "perm", "unique", "unix.mode", "unix.owner", "unix.group"]

def walk(f, top, may_write):
    seen, uniques = {}, set()
    def visit(d, rel):
        for name, facts in f.mlsd(d, facts=FACTS):
            if facts.get("type") in ("cdir", "pdir"):
                continue
            path = rel + name
            perm = facts.get("perm", "")
            if facts.get("unique") in uniques:
                problems.append("unique fact repeated: " + path)
            uniques.add(facts.get("unique"))
            if TREE and not all(k in facts for k in ("unix.mode", "unix.owner", "unix.group")):
                problems.append("no UNIX facts from the tree: %s %s" % (path, facts))
            if facts.get("type") == "dir":
                if "e" not in perm or "l" not in perm or ("c" in perm) != may_write:
                    problems.append("dir perm %r: %s" % (perm, path))
                visit(d + "/" + name, path + "/")
            else:
                seen[path] = (int(facts.get("size", -1)), facts.get("modify", "")[:14])
                if "r" not in perm or ("w" in perm) != may_write or ("d" in perm) != may_write:
                    problems.append("file perm %r: %s" % (perm, path))
    visit(top, "")
    if seen != EXPECTED:
        problems.append("listed %s, expected %s" % (seen, EXPECTED))

f = login("demo", "demo")
walk(f, "/pub/tricky", True)
reply = f.sendcmd("MLST /pub/tricky/café.txt")
lines = reply.split("\n")
if len(lines) != 3 or "size=300;" not in lines[1] or not lines[1].endswith(" /pub/tricky/café.txt"):
    problems.append("MLST: " + reply)
f.quit()
f = login("anonymous", "guest@example.com", passive=False)
walk(f, "/pub/tricky", False)
f.quit()
)");
  SentCommands sent = NewCommands();
  PrintFirstCommands(Label("ftplib mlsd"), sent);
  // ftplib asks PASV and PORT over IPv4, EPSV and EPRT over IPv6.
  const bool v6 = V6();
  EXPECT_TRUE(NoFallback(sent, {"OPTS", "MLSD", "MLST", v6 ? "EPSV" : "PASV", v6 ? "EPRT" : "PORT"},
                         {"LIST", "NLST", v6 ? "PASV" : "EPSV", v6 ? "PORT" : "EPRT"}));
}

TEST_P(FtplibMlsd, HashOfEveryAwkwardFileMatchesHashlib) {
  Script("hash.py", R"(
f = login("demo", "demo")
for algo, py in (("SHA-256", "sha256"), ("SHA-1", "sha1"), ("MD5", "md5")):
    f.sendcmd("OPTS HASH " + algo)
    for name in EXPECTED:
        data = open(ROOT + "/" + name, "rb").read()
        reply = f.sendcmd("HASH /pub/tricky/" + name)
        want = "213 %s 0-%d %s /pub/tricky/%s" % (algo, max(len(data) - 1, 0),
                                                 hashlib.new(py, data).hexdigest(), name)
        if reply != want:
            problems.append("got  %s\nwant %s" % (reply, want))
f.quit()
)");
  SentCommands sent = NewCommands();
  EXPECT_EQ(CountVerb(sent, "HASH"), 3 * static_cast<int>(TrickyFiles().size()));
  EXPECT_TRUE(NoFallback(sent, {"OPTS", "HASH"}, {"RETR"}));
}

INSTANTIATE_TEST_SUITE_P(Sites, FtplibMlsd, BothFamiliesAndTree(), SiteKindName);
