// The examiner's commands on the live tree, each resolving its item by path.
#include "console/console_examiner.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "accounts/account.h"
#include "platform/text.h"
#include "vfs/vfs.h"

using nlohmann::json;

namespace {
// Answers the examiner's commands by walking the linked entries of the current tree. A command
// checks that there is a tree, takes VfsTreeLock, resolves its path and holds the lock until the
// reply is built, because the entry pointer is good only that long. ResolveItem, and the Select
// call that ends SetBits, SetComment and SetOwner, take the lock again, which works because the
// mutex is recursive. AccountLock is taken inside the tree lock, and new code must keep that
// order. A failure returns an empty object with a message, a success an empty message.
constexpr const char* kNotRunning = "Virtual file system is not running.";
constexpr const char* kUnresolved = "Internal Error. Failed to resolve item.";
// Counted in UTF-8 characters, so 125 characters of four bytes each are stored as 500 bytes.
constexpr size_t kCommentChars = 125;
using TreeGuard = std::lock_guard<std::recursive_mutex>;

// True also guarantees that m_pFile and m_Comment are not null; Select relies on this when it
// reads the text.
bool HasComment(const VfSysEntry* e) {
  return e->m_pFile && e->m_pFile->m_Comment && !e->m_pFile->m_Comment->empty();
}

// The first n characters of UTF-8 text (a character is a lead byte and its
// continuation bytes), without control characters.
std::string CommentText(const std::string& text) {
  std::string out;
  size_t chars = 0;
  for (unsigned char c : text) {
    // Skipped before counting, so control characters do not use up the limit.
    if (c < 0x20 || c == 0x7f) continue;
    bool lead = (c & 0xC0) != 0x80;
    // Compares the count before adding to it: the 125th lead byte sees 124 and passes, the 126th
    // sees 125 and ends the loop. Continuation bytes skip the test, so the last character is never
    // cut in half.
    if (lead && chars++ == kCommentChars) break;
    out += static_cast<char>(c);
  }
  return out;
}

json ItemJson(const VfSysEntry* e) {
  return {{"name", e->Name()},
          {"icon", ExaminerIcon(e, false)},
          {"iconOpen", ExaminerIcon(e, true)},
          {"children", e->m_pChild != nullptr},
          {"dir", e->IsDir()},
          {"link", e->IsLink()},
          {"shortcut", (e->m_Mode & VFS_SHORTCUT) != 0}};
}

ExaminerReply Fail(const char* text) {
  return {json::object(), text};
}
}  // namespace

// One write bit for owner, group or others is enough to count as writable. A closed directory with
// mode 0755 gives 4, or 5 with a comment; an open one gives 3 either way, as that test comes
// first. A file with mode 0444 and a comment gives 9.
int ExaminerIcon(const VfSysEntry* e, bool expanded) {
  bool write = (e->m_Mode & 0222) != 0;
  if (e->IsDir()) {
    if (expanded) return write ? 3 : 2;
    if (HasComment(e)) return write ? 5 : 1;
    return write ? 4 : 0;
  }
  if (HasComment(e)) return write ? 11 : 9;
  return write ? 10 : 8;
}

VfSysEntry* ResolveItem(CvfSys* tree, const ItemPath& path) {
  if (!tree) return nullptr;
  // Guards only the walk itself. A caller that uses the returned entry must already hold the lock,
  // since this guard ends with the return.
  TreeGuard g(VfsTreeLock());
  VfSysEntry* e = tree->Root();
  for (const std::string& name : path) {
    if (!e) return nullptr;
    // Entries pending deletion are passed over, so a newer entry of the same name further along
    // the level is still found.
    VfSysEntry* c = e->m_pChild;
    while (c && (c->Name() != name || (c->m_Mode & VFS_DELETE_PENDING))) c = c->m_pNext;
    e = c;
  }
  return e;
}

// An empty array is valid and names the root. When an element is not a string, out keeps the names
// read so far, so it must not be used after false.
bool ItemPathFromJson(const json& j, ItemPath& out) {
  if (!j.is_array() || j.size() > 256) return false;
  out.clear();
  for (auto& n : j) {
    if (!n.is_string()) return false;
    out.push_back(n.get<std::string>());
  }
  return true;
}

ExaminerReply CExaminer::Level(CvfSys* tree, const ItemPath& path) {
  if (!tree) return Fail(kNotRunning);
  TreeGuard g(VfsTreeLock());
  json items = json::array();
  VfSysEntry* e = ResolveItem(tree, path);
  if (!e) return Fail(kUnresolved);
  for (VfSysEntry* c = e->m_pChild; c; c = c->m_pNext)
    if (!(c->m_Mode & VFS_DELETE_PENDING)) items.push_back(ItemJson(c));
  return {{{"items", items}, {"self", ItemJson(e)}}, ""};
}

ExaminerReply CExaminer::Select(CvfSys* tree, const ItemPath& path) {
  if (!tree) return Fail(kNotRunning);
  TreeGuard g(VfsTreeLock());
  VfSysEntry* e = ResolveItem(tree, path);
  if (!e) return Fail(kUnresolved);
  json users = json::array(), classes = json::array();
  {
    // The inner block releases the account lock once the names are copied into the JSON lists.
    // Accounts marked m_Uncommitted are left out.
    AccountGuard a(AccountLock());
    for (CAccount* u = FirstAccount(UG_USER); u; u = u->m_pNext)
      if (!u->m_Uncommitted) users.push_back(u->m_Name);
    for (CAccount* c = FirstAccount(UG_CLASS); c; c = c->m_pNext)
      if (!c->m_Uncommitted) classes.push_back(c->m_Name);
  }
  // The root has no parent; its controls are disabled here to match SetBits and SetOwner, which
  // leave the root unchanged.
  bool child = e->m_pParent != nullptr;
  uint32_t type = e->m_pFile ? e->m_pFile->m_Type : 0;
  // The mode goes out as a plain number, so 0644 is sent as 420. An entry without an owner or
  // class name is shown as "Root" or "Sysadmin".
  return {{{"comment", HasComment(e) ? *e->m_pFile->m_Comment : std::string()},
           {"realPath", e->m_pFile ? RealPathOf(e) : std::string()},
           {"mode", e->m_Mode & 0777},
           {"dupe", (type & VFT_DUPE_EXCEPTION) != 0},
           {"free", (type & VFT_FREE_DOWNLOAD) != 0},
           {"owner", e->m_Owner ? *e->m_Owner : std::string("Root")},
           {"class", e->m_Class ? *e->m_Class : std::string("Sysadmin")},
           {"linkNote", e->IsLink() ? "This is a link." : ""},
           {"flushNote", (e->m_Mode & VFS_LEVEL_DIRTY) ? "Marked for Flush." : ""},
           {"enableBits", child},
           {"enableFlags", child && !e->IsDir()},
           {"item", ItemJson(e)},
           {"users", users},
           {"classes", classes}},
          ""};
}

ExaminerReply CExaminer::SetBits(CvfSys* tree, const ItemPath& path, int mode, bool dupe,
                                 bool freeDl) {
  if (!tree) return Fail(kNotRunning);
  TreeGuard g(VfsTreeLock());
  VfSysEntry* e = ResolveItem(tree, path);
  if (!e || !e->m_pFile) return Fail(kUnresolved);
  if (!e->m_pParent) return Select(tree, path);  // the root entry is not changed
  // The bits above 0777 hold state such as VFS_DELETE_PENDING and VFS_SHORTCUT and must survive;
  // bits outside 0777 in mode are dropped.
  e->m_Mode = (e->m_Mode & ~0777u) | (static_cast<uint32_t>(mode) & 0777u);
  if (!e->IsDir()) {
    // The flags sit in the file record, the permission bits in the entry: entries that share one
    // m_pFile share the flags but keep their own bits.
    uint32_t& t = e->m_pFile->m_Type;
    t = (t & ~(VFT_DUPE_EXCEPTION | VFT_FREE_DOWNLOAD)) |
        (dupe ? uint32_t{VFT_DUPE_EXCEPTION} : 0u) | (freeDl ? uint32_t{VFT_FREE_DOWNLOAD} : 0u);
  }
  tree->MarkChanged(e);
  return Select(tree, path);
}

ExaminerReply CExaminer::SetComment(CvfSys* tree, const ItemPath& path, const std::string& text) {
  if (!tree) return Fail(kNotRunning);
  TreeGuard g(VfsTreeLock());
  VfSysEntry* e = ResolveItem(tree, path);
  if (!e || !e->m_pFile) return Fail(kUnresolved);
  std::string c = CommentText(text);
  // Tested after cleaning, so a text of nothing but control characters also removes the comment.
  if (c.empty())
    e->m_pFile->m_Comment.reset();
  else
    e->m_pFile->m_Comment = std::make_unique<std::string>(c);
  tree->MarkChanged(e);
  return Select(tree, path);
}

ExaminerReply CExaminer::SetOwner(CvfSys* tree, const ItemPath& path, const std::string& name,
                                  bool klass) {
  if (!tree) return Fail(kNotRunning);
  TreeGuard g(VfsTreeLock());
  VfSysEntry* e = ResolveItem(tree, path);
  if (!e) return Fail(kUnresolved);
  if (!e->m_pParent) return Select(tree, path);
  CAccount* a = nullptr;
  {
    // Held over both lookup and use, because a points into the account list. An unknown name
    // changes nothing, and the reply then shows the old value without a message.
    AccountGuard ag(AccountLock());
    a = FindAccount(name, klass ? UG_CLASS : UG_USER, false);
    if (a) (klass ? e->m_Class : e->m_Owner) = tree->InternName(a->m_Name);
  }
  return Select(tree, path);
}

ExaminerReply CExaminer::CreateLink(CvfSys* tree, const ItemPath& source, const ItemPath& dir) {
  if (!tree) return Fail(kNotRunning);
  TreeGuard g(VfsTreeLock());
  VfSysEntry* s = ResolveItem(tree, source);
  VfSysEntry* d = ResolveItem(tree, dir);
  if (!s || !d || !s->m_pFile) return Fail(kUnresolved);
  if (!d->IsDir()) return Fail("You must link to a directory.");
  if (d->IsLink()) return Fail("You can not link to a link.");
  // One name means one entry in a level.
  for (VfSysEntry* c = d->m_pChild; c; c = c->m_pNext)
    if (!(c->m_Mode & VFS_DELETE_PENDING) && FoldEqual(c->Name(), s->Name()))
      return Fail("An entry of that name already exists in this directory.");
  // The root directory is passed to the tree as a null parent.
  VfSysEntry* link = tree->CreateLink(s, d == tree->Root() ? nullptr : d);
  return {{{"item", ItemJson(link)}}, ""};
}

ExaminerReply CExaminer::Unlink(CvfSys* tree, const ItemPath& path) {
  if (!tree) return Fail(kNotRunning);
  TreeGuard g(VfsTreeLock());
  VfSysEntry* e = ResolveItem(tree, path);
  if (!e || !e->m_pFile) return Fail(kUnresolved);
  // A count below 2 means that no other reference to the file record exists, so the entry is not
  // removed as a mere link.
  if (!e->IsLink() || e->m_pFile->m_nRefs < 2) return Fail("Unable to delete this link.");
  if (!VfsDelete(tree, nullptr, VirtualPathOf(e), e)) return Fail("Unable to delete this link.");
  return {{{"removed", true}}, ""};
}
