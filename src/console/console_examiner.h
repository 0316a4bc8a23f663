// The examiner of the virtual file system: the tree level by level with its
// icons, one entry's values, and the operator's changes to the live tree
// (permission bits, the two type flags, comment, owner, class, links).
//
// Items are named by their path of display names from the root entry, never
// by pointers: every command resolves its path again under the tree lock, so
// an entry that a client removed meanwhile gives "Internal Error. Failed to
// resolve item." and the page drops the item, instead of a dangling pointer.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct VfSysEntry;
class CvfSys;

// An item's path: display names below the root entry; empty = the root.
using ItemPath = std::vector<std::string>;

// The icon index (0-11) of an entry for its state: directories by expanded
// state and comment, files by comment, each with or without a write bit.
int ExaminerIcon(const VfSysEntry* entry, bool expanded);
// The entry of path in tree, matched exactly name by name; null when gone.
VfSysEntry* ResolveItem(CvfSys* tree, const ItemPath& path);

struct ExaminerReply {
  nlohmann::json data;  // the command's result
  std::string message;  // a message box
};

// Every command takes the tree lock (and AccountLock after it where names
// are read) for its own run. tree is the current tree; none gives "Virtual
// file system is not running.".
class CExaminer {
 public:
  // The level below path: [{name, icon, iconOpen, children, dir, link, shortcut}].
  ExaminerReply Level(CvfSys* tree, const ItemPath& path);
  // The values of one entry (comment, real path, mode, flags, owner, class,
  // notes and enabling) and the owner and class name lists.
  ExaminerReply Select(CvfSys* tree, const ItemPath& path);
  // Sets the nine permission bits (mode & 0777) and the two flags; marks the level.
  ExaminerReply SetBits(CvfSys* tree, const ItemPath& path, int mode, bool dupe, bool freeDl);
  // The first 125 characters of text (control characters removed) become
  // the comment; empty removes it. Marks the level.
  ExaminerReply SetComment(CvfSys* tree, const ItemPath& path, const std::string& text);
  // A name of the user list (owner) or class list (klass); other text is
  // not applied. Does not mark the level.
  ExaminerReply SetOwner(CvfSys* tree, const ItemPath& path, const std::string& name, bool klass);
  // A link to source in the directory dir, named like the source.
  ExaminerReply CreateLink(CvfSys* tree, const ItemPath& source, const ItemPath& dir);
  ExaminerReply Unlink(CvfSys* tree, const ItemPath& path);
};

// Reads an item path from JSON (an array of strings); false otherwise.
bool ItemPathFromJson(const nlohmann::json& j, ItemPath& out);
